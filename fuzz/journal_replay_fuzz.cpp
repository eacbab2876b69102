// Damaged journals through the replay. A store with one commit and the kept
// journal of a second (the contents of the stored-format sample) is made
// once; every input edits a copy of the journal (the first byte: bit 0 cuts
// the journal at the first edit's offset, bit 1 makes its checksums agree
// with the damage; then 4-byte edits, a 24-bit offset and a byte to XOR
// there), puts it beside the first commit's main file, and runs the checker
// (which must never crash) and, on a store it calls sound, a read-only open
// that reads the tree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/files.h"
#include "store/tools/check.h"
#include "tests/store/data/format_sample.h"
#include "tests/support/journal_mutation.h"
#include "tvr/blob.h"
#include "tvr/store/btree.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/store.h"
#include "tvr/uuid.h"

namespace {

namespace fs = std::filesystem;

struct Template {
  std::string path;
  std::vector<uint8_t> main, journal;
  std::FILE* sink = nullptr;
};

namespace fsm = tvr::format_sample;

Template& Get() {
  static Template t = [] {
    Template x;
    const std::string dir = tvr::fuzz::ScratchFolder("tvr_journal_fuzz");
    const std::string tpath = dir + "/t.db";
    {
      tvr::store::Store s;
      for (const char* w : {"tiny-store", "no-async-commit", "no-log", "keep-journal"}) s.Configure(w);
      if (s.Init(tpath.c_str(), 0, 12, 0) != 0) std::abort();
      if (!fsm::Fill(s, 0, fsm::kFirstRows, 0, fsm::kFirstTerms)) std::abort();
      if (s.Commit(0).status != 1) std::abort();
      x.main = tvr::fuzz::ReadFileBytes(tpath);
      if (!fsm::Fill(s, fsm::kFirstRows, fsm::kRows, fsm::kFirstTerms, fsm::kTerms)) std::abort();
      if (s.Commit(0).status != 1) std::abort();
    }
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".journal") x.journal = tvr::fuzz::ReadFileBytes(e.path().string());
    if (x.journal.empty() || fs::exists(tpath + ".1")) std::abort();
    x.path = dir + "/s.db";
    x.sink = std::fopen("/dev/null", "w");
    return x;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Template& t = Get();
  bool cut_at_first = false, fix = false;
  size_t at = 0;
  if (size % 4 != 0) {
    cut_at_first = data[0] & 1;
    fix = data[0] & 2;
    at = 1;
  }
  std::vector<tvr::testing::JournalEdit> edits;
  for (; at + 4 <= size; at += 4)
    edits.push_back({data[at] | (data[at + 1] << 8) | (static_cast<size_t>(data[at + 2]) << 16), data[at + 3]});
  const size_t cut = cut_at_first && !edits.empty() ? edits[0].offset % t.journal.size() : SIZE_MAX;
  tvr::fuzz::WriteFileBytes(t.path, t.main.data(), t.main.size());
  const std::vector<uint8_t> journal = tvr::testing::DamagedJournal(t.journal, edits, cut, fix);
  tvr::fuzz::WriteFileBytes(t.path + ".journal", journal.data(), journal.size());
  // The open path trusts what the checker vouches for: a store it calls
  // sound must open and read back.
  if (tvr::store::CheckStore(t.path.c_str(), t.sink ? t.sink : stderr) == tvr::store::CheckStatus::Sound) {
    tvr::store::Store s;
    for (const char* w : {"read-only", "no-log"}) s.Configure(w);
    if (s.Init(t.path.c_str(), 0, 0, 0) == 0) {
      tvr::btree::BaseBTree tree;
      tree._steal(s.OpenBtree(8, 16, fsm::TreeId()), 8, 16);
      if (tree.IsInit()) tree.Check();
    }
  }
  return 0;
}
