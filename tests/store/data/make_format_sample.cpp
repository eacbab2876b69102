// Writes the stored-format sample into a folder:
//   make_format_sample tests/store/data
// format.db (a tiny store of 4 KiB chunks: a B-tree, a term dictionary, a
// plain data space) and format.db.journal (the journal of a second commit
// that stopped part way through writing its pages into the store, its header
// already there), from the contents of format_sample.h. Run it only to replace the sample on purpose.
#include <cstdio>
#include <filesystem>
#include <string>

#include "store/data/format_sample.h"
#include "support/commit_failure.h"
#include "tvr/blob.h"
#include "tvr/store/btree.h"
#include "tvr/store/data_space.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/store.h"

namespace fs = std::filesystem;
namespace fsm = tvr::format_sample;

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "** make_format_sample: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: make_format_sample <folder>");
  const std::string path = (fs::path(argv[1]) / "format.db").string();
  for (const char* suffix : {"", ".journal", ".log", ".1"}) fs::remove(path + suffix);
  tvr::store::Store s;
  for (const char* w : {"tiny-store", "no-async-commit", "no-log"}) s.Configure(w);
  if (s.Init(path.c_str(), 0, 12, 0) != 0) return Fail("cannot create the store");
  if (!fsm::Fill(s, 0, fsm::kFirstRows, 0, fsm::kFirstTerms)) return Fail("cannot fill the first commit");
  {
    tvr::store::DataSpace bytes = s.OpenOrCreate(fsm::BytesId(), fsm::kBytes);
    if (bytes.IsNull() || bytes.SetSize(fsm::kBytes) != 0) return Fail("cannot make the data space");
    for (uint64_t o = 0; o < fsm::kBytes; ++o) {
      uint8_t* p = bytes.GetW(o);
      if (!p) return Fail("cannot write the data space");
      *p = fsm::ByteAt(o);
    }
  }
  if (s.Commit(0).status != 1) return Fail("the first commit failed");
  if (!fsm::Fill(s, fsm::kFirstRows, fsm::kRows, fsm::kFirstTerms, fsm::kTerms)) return Fail("cannot fill the second commit");
  // The second commit writes its journal and stops there, as a crash would.
  tvr::store::TestStore ts(s.media());
  s = tvr::store::Store();
  ts.CommitFailure();
  if (fs::exists(path + ".1")) return Fail("the sample outgrew its main file");
  if (!fs::exists(path + ".journal")) return Fail("no journal was left");
  std::printf("-- %s (%llu bytes) and its journal (%llu bytes)\n", path.c_str(),
              static_cast<unsigned long long>(fs::file_size(path)),
              static_cast<unsigned long long>(fs::file_size(path + ".journal")));
  return 0;
}
