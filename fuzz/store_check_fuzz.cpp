// Mutated store files through the checker's maintenance open. A small store
// (data spaces, a B-tree, a dictionary, an AM-tree matrix) is made once; every input is a list
// of 4-byte edits applied to a copy of its main file: a 24-bit offset and a
// byte to XOR there. A first byte with bit 0 set also cuts the file at the
// offset of the first edit. The checker must report, never crash; a store
// it calls sound must open and read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/files.h"
#include "store/tools/check.h"
#include "tvr/adjacencyMatrix/matrix.h"
#include "tvr/blob.h"
#include "tvr/igraph.h"
#include "tvr/store/btree.h"
#include "tvr/store/data_space.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/store.h"
#include "tvr/uuid.h"

namespace {

namespace fs = std::filesystem;

// Counts what a scan reports, up to a bound a sound matrix stays below.
class Cells final : public tvr::IFindCallback {
 public:
  bool OnTriple(const uint64_t*, void*) override { return ++n < 100000; }
  uint64_t n = 0;
};

struct Template {
  std::string dir;
  std::string path;
  std::vector<uint8_t> bytes;
  std::FILE* sink = nullptr;
};

tvr::uuid Named(uint8_t n) {
  tvr::uuid id{};
  id.bytes[0] = 0xF0;
  id.bytes[15] = n;
  return id;
}

Template& Get() {
  static Template t = [] {
    Template x;
    x.dir = tvr::fuzz::ScratchFolder("tvr_check_fuzz");
    x.path = x.dir + "/s.db";
    {
      tvr::store::Store s;
      s.Configure("tiny-store");
      s.Configure("no-async-commit");
      s.Configure("no-log");
      if (s.Init(x.path.c_str(), 0, 0, 0) != 0) std::abort();
      tvr::store::DataSpace ds = s.OpenOrCreate(Named(1), 10 * 4096);
      ds.SetSize(9 * 4096 + 100);
      tvr::btree::BaseBTree t;
      t._steal(s.NewBtree(8, 16), 8, 16);
      t.Create();
      for (uint64_t i = 0; i < 400; ++i) {
        uint64_t row[2] = {__builtin_bswap64(i * 7), i};
        t._Insert(row);
      }
      tvr::store::Dictionary d;
      if (d.Bind(s.OpenOrCreate(Named(2), 0)) != 0) std::abort();
      for (int i = 0; i < 40; ++i) {
        std::string term = "http://example.org/term/" + std::to_string(i * 37);
        d.Add(tvr::Blob(static_cast<const void*>(term.data()), static_cast<uint32_t>(term.size()), 1));
      }
      tvr::IAdjacencyMatrix* m = tvr::OpenOrCreateAM(s, 3);
      if (!m) std::abort();
      for (uint32_t i = 0; i < 600; ++i) m->Set(i * 7 % 211, i * 11 % 199);
      m->Release();
      s.Commit(0);
    }
    if (fs::exists(x.path + ".1")) std::abort();  // the template must fit the main file
    x.bytes = tvr::fuzz::ReadFileBytes(x.path);
    x.sink = std::fopen("/dev/null", "w");
    return x;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Template& t = Get();
  std::vector<uint8_t> file = t.bytes;
  const size_t n = file.size();
  size_t cut = n;
  size_t at = 0;
  if (size % 4 == 1 || size % 4 == 3) {
    if (data[0] & 1) cut = 0;  // set from the first edit below
    at = 1;
  }
  for (; at + 4 <= size; at += 4) {
    size_t off = (data[at] | (data[at + 1] << 8) | (static_cast<size_t>(data[at + 2]) << 16)) % n;
    if (cut == 0) cut = off;
    file[off] ^= data[at + 3];
  }
  if (cut == 0) cut = n;
  tvr::fuzz::WriteFileBytes(t.path, file.data(), cut);
  // The open path trusts what the checker vouches for: a store it calls
  // sound must open read-only and read back.
  if (tvr::store::CheckStore(t.path.c_str(), t.sink ? t.sink : stderr) != tvr::store::CheckStatus::Sound) return 0;
  tvr::store::Store s;
  for (const char* w : {"read-only", "no-log"}) s.Configure(w);
  if (s.Init(t.path.c_str(), 0, 0, 0) != 0) return 0;
  tvr::btree::BaseBTree tree;
  tree._steal(s.OpenBtree(8, 16, Named(1)), 8, 16);
  if (tree.IsInit()) tree.Check();
  // The matrix reads back through every scan. (Its cells are not compared:
  // coordinated edits, a word's bit and its rank byte, are sound to any
  // check of a format without checksums.)
  tvr::IAdjacencyMatrix* m = tvr::OpenOrCreateAM(s, 3);
  if (m) {
    Cells all;
    m->Match(tvr::Pattern{}, &all, nullptr, 3);
    m->Match(tvr::Pattern{14, 0, 0}, &all, nullptr, 3);
    m->Match(tvr::Pattern{0, 0, 22}, &all, nullptr, 3);
    m->Match(tvr::Pattern{14, 0, 22}, &all, nullptr, 3);
    (void)m->Count();
    m->Release();
  }
  tvr::store::Dictionary d;
  if (d.Bind(s.Open(Named(2))) == 0) {
    for (uint32_t id = 1; id <= d.MaxId() && id <= 64; ++id) {
      tvr::Blob out;
      d.Extract(id, out);
    }
  }
  return 0;
}
