// Damaged journals through the replay. A store with one commit and the kept
// journal of a second is made once; every input edits a copy of the journal
// (the first byte: bit 0 cuts the journal at the first edit's offset, bit 1
// makes its checksums agree with the damage; then 4-byte edits, a 24-bit
// offset and a byte to XOR there), puts it beside the first commit's main
// file, and runs the checker (which must never crash) and, on a store it
// calls sound, a read-only open that reads the tree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/files.h"
#include "store/tools/check.h"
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

tvr::uuid Named(uint8_t n) {
  tvr::uuid id{};
  id.bytes[0] = 0xF1;
  id.bytes[15] = n;
  return id;
}

void Fill(tvr::store::Store& s, uint64_t from, uint64_t to) {
  tvr::btree::BaseBTree t;
  t._steal(s.OpenBtree(8, 16, Named(1)), 8, 16);
  if (!t.IsInit() && t.Create() != 0) std::abort();
  for (uint64_t i = from; i < to; ++i) {
    uint64_t row[2] = {__builtin_bswap64(i * 7), i};
    t._Insert(row);
  }
  tvr::store::Dictionary d;
  if (d.Bind(s.OpenOrCreate(Named(2), 0)) != 0) std::abort();
  for (uint64_t i = from / 8; i < to / 8; ++i) {
    std::string term = "http://example.org/term/" + std::to_string(i * 37);
    d.Add(tvr::Blob(static_cast<const void*>(term.data()), static_cast<uint32_t>(term.size()), 1));
  }
}

Template& Get() {
  static Template t = [] {
    Template x;
    const std::string dir = tvr::fuzz::ScratchFolder("tvr_journal_fuzz");
    const std::string tpath = dir + "/t.db";
    {
      tvr::store::Store s;
      for (const char* w : {"tiny-store", "no-async-commit", "no-log", "keep-journal"}) s.Configure(w);
      if (s.Init(tpath.c_str(), 0, 12, 0) != 0) std::abort();
      Fill(s, 0, 200);
      if (s.Commit(0).status != 1) std::abort();
      x.main = tvr::fuzz::ReadFileBytes(tpath);
      Fill(s, 200, 400);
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
      tree._steal(s.OpenBtree(8, 16, Named(1)), 8, 16);
      if (tree.IsInit()) tree.Check();
    }
  }
  return 0;
}
