// Arbitrary input, cut into lines as the importer cuts them, is read term by
// term to the end of every line. Run with -close_fd_mask=2 to silence the
// reader's escape messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/ntriples_term.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void ReadLine(const uint8_t* p, size_t n) {
  // Exactly sized, so the sanitizer sees any read past the NUL.
  std::vector<char> buf(n + 1);
  if (n > 0) std::memcpy(buf.data(), p, n);
  buf[n] = '\0';
  char* const begin = buf.data();
  char* const end = begin + std::strlen(begin);
  char* cursor = begin;
  tvr::tools::TermSlot slot;
  for (int i = 0; i < 4096 && *cursor != '\0'; ++i) {
    char* before = cursor;
    tvr::tools::ParseNTriplesTerm(slot, cursor);
    Check(cursor >= begin && cursor <= end);
    Check(cursor > before || *cursor == '\0');
    Check(!slot.blob.owned);
    if (slot.blob.data != nullptr) {
      char* d = reinterpret_cast<char*>(slot.blob.data);
      Check(d >= begin && d + slot.blob.size <= end);
      Check(slot.blob.size < tvr::tools::MAX_NTRIPLES_TERM);
    } else {
      Check(slot.blob.size == 0);
    }
  }
  Check(*cursor == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t start = 0;
  while (start <= size) {
    const void* nl = size > start ? std::memchr(data + start, '\n', size - start) : nullptr;
    size_t stop = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - data) : size;
    size_t len = stop - start;
    if (len > 0 && data[start + len - 1] == '\r') --len;
    ReadLine(data + start, len);
    start = stop + 1;
  }
  return 0;
}
