/*
 * Runs one debugger command on a dictionary's data space and prints the findings on standard
 * error. The master and trie commands bind a local Dictionary or Trie to the space first and
 * return false if that fails; the blob dump reads raw bytes from the space itself. Command words
 * pass through the small helpers at the top, which signal a missing word with null and a malformed
 * number with false.
 */
#include "store/tools/dictionary_inspect.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/dictionary/trie.h"
#include "store/dictionary/trie_internal.h"
#include "store/tools/trie_diag.h"
#include "tvr/store/dictionary.h"

namespace tvr::store::inspect {

namespace {

// A decimal word; false when it is not one.
bool number(const std::string& w, uint64_t& out) {
  // Nineteen digits always fit, as 9999999999999999999 is below 2^64, so the sum below cannot
  // wrap. On failure out keeps its old value, which lets a caller preset a default.
  if (w.empty() || w.size() > 19) return false;
  uint64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// The result points into words and is null for an index outside it, so it must not outlive that
// vector.
const std::string* word(const Words& words, int i) {
  return i >= 0 && static_cast<size_t>(i) < words.size() ? &words[static_cast<size_t>(i)] : nullptr;
}

void put(const std::string& s) { std::fputs(s.c_str(), stderr); }

}  // namespace

bool MasterCheck(const SpacePtr& ds, uint32_t inode) {
  Dictionary d;
  if (d.Bind(ds) != 0) {
    put("** cannot bind inode #" + std::to_string(inode) + "\n");
    return false;
  }
  uint32_t max = d.MaxId(), errors = 0;
  for (uint32_t id = 1; id <= max && errors <= 1000; id += 2) {
    Blob term;
    // A term has to survive the round trip from id to term and back to the same id. The loop gives
    // up after the 1001st failure, which bounds the output for a badly damaged dictionary.
    if (d.Extract(id, term) != 0 || d.Locate(term) != id) {
      ++errors;
      std::string out = "corrupted id " + std::to_string(id) + " " + trie::BlobForm(term.data, term.size, term.type) + "\n";
      d.inspect(id, out);
      put(out);
    }
  }
  put("checking is done 1.." + std::to_string(max) + " containing " + std::to_string(errors) + " errors\n");
  return errors == 0;
}

bool MasterDump(const SpacePtr& ds, const Words& words, int f) {
  Dictionary d;
  if (d.Bind(ds) != 0) {
    put("** cannot bind\n");
    return false;
  }
  uint64_t from = 1, to = d.MaxId();
  // A word that is not a number leaves the default standing. With a MaxId of 50, the words 40 and
  // 900 list ids 40 to 50.
  if (const std::string* w = word(words, f + 1)) number(*w, from);
  if (const std::string* w = word(words, f + 2)) number(*w, to);
  if (to > d.MaxId()) to = d.MaxId();
  std::string out;
  for (uint64_t id = from ? from : 1; id <= to; ++id) {
    Blob term;
    // The first id that cannot be extracted ends the listing, and the terms gathered before it are
    // still printed.
    if (d.Extract(static_cast<uint32_t>(id), term) != 0) break;
    out += std::to_string(id) + " " + trie::BlobForm(term.data, term.size, term.type) + "\n";
  }
  put(out);
  return true;
}

bool MasterAnalyse(const SpacePtr& ds, uint32_t inode) {
  Dictionary d;
  if (d.Bind(ds) != 0) {
    put("** cannot bind inode #" + std::to_string(inode) + "\n");
    return false;
  }
  d.analyse();
  d.analyseBlobSize();
  return true;
}

bool TrieCheck(const SpacePtr& ds, uint32_t) {
  trie::Trie t;
  if (t.Bind(ds) != 0) return false;
  return t.check() >= 0;
}

bool TrieDump(const SpacePtr& ds, const Words& words, int f) {
  trie::Trie t;
  if (t.Bind(ds) != 0) return false;
  const std::string* typeWord = word(words, f + 1);
  if (!typeWord) {
    // Without words to look for, the whole trie is dumped.
    trie::dump(t);
    return false;
  }
  uint64_t type = 0;
  if (!number(*typeWord, type)) {
    put("** give a type number and the words to look for\n");
    return false;
  }
  for (int i = f + 2; static_cast<size_t>(i) < words.size(); ++i) {
    const std::string& w = words[static_cast<size_t>(i)];
    put("Looking for " + std::to_string(type) + " " +
        trie::BlobForm(reinterpret_cast<const uint8_t*>(w.data()), static_cast<uint32_t>(w.size()),
                       static_cast<uint32_t>(type)) +
        "\n");
    // Without a dictionary a hashed leaf is reported, not compared.
    t.SearchWithTrace(Blob(static_cast<const void*>(w.data()), static_cast<uint32_t>(w.size()),
                           static_cast<uint32_t>(type)),
                      nullptr);
  }
  return true;
}

bool TrieAnalyse(const SpacePtr& ds, uint32_t) {
  trie::Trie t;
  if (t.Bind(ds) != 0) return false;
  trie::analyse(t);
  return true;
}

bool BlobCheck(const SpacePtr&, uint32_t) {
  put("cannot check blob use related master\n");
  return true;
}

bool BlobDump(const SpacePtr& ds, const Words& words, int) {
  const std::string* sw = word(words, 3);
  uint64_t start = 0;
  if (!sw || !number(*sw, start)) return false;
  // Without a second word 16 bytes are shown. That word is an exclusive end, or a length when it
  // starts with a plus: "100 132" and "100 +32" both cover bytes 100 to 131.
  uint64_t end = start + 16;
  if (const std::string* ew = word(words, 4)) {
    uint64_t v = 0;
    if (!ew->empty() && (*ew)[0] == '+') {
      if (!number(ew->substr(1), v)) return false;
      end = start + v;
    } else {
      if (!number(*ew, v)) return false;
      end = v;
    }
  }
  // This also catches a start plus length that wrapped past 2^64, because the wrapped sum is
  // smaller than start.
  if (end < start) {
    put("** end " + std::to_string(end) + " is below start " + std::to_string(start) + "\n");
    return false;
  }
  // Typed offsets are clamped to the data space.
  uint64_t size = ds ? ds->Size() : 0;
  // A null space counts as size 0, which pulls both ends to 0 and keeps the copy below from
  // touching ds.
  if (start > size) start = size;
  if (end > size) end = size;
  // At most 1 MiB is shown, so the length also fits the 32-bit casts below.
  if (end - start > 0x100000) end = start + 0x100000;
  Blob bytes;
  bytes.Reserve(static_cast<uint32_t>(end - start));
  if (end > start && ds->CopyTo(start, bytes) != 0) return false;
  put(std::to_string(start) + ":" + trie::BlobForm(bytes.data, static_cast<uint32_t>(end - start)) + "\n");
  return true;
}

bool BlobAnalyse(const SpacePtr&, uint32_t) {
  put("cannot analyse blob use related master\n");
  return true;
}

}  // namespace tvr::store::inspect
