#include "tvr/uuid.h"

#include <atomic>

#include "base/le.h"
#include "base/platform/platform.h"
#include "tvr/report.h"

namespace tvr {

namespace {

// Random bits from the kernel rather than a time-seeded generator: two
// processes that share a pid within one second must still differ. Drawn
// again in a forked child, which would otherwise repeat its parent's
// identifiers (same value, same counter, same second).
uint64_t FreshProcessValue(uint32_t pid) {
  uint32_t random = 0;
  if (!platform::RandomBytes(&random, sizeof random)) {
    // No kernel randomness: the monotonic clock still separates processes
    // that reuse a pid.
    uint64_t t = platform::MonotonicNs();
    random = static_cast<uint32_t>(t ^ (t >> 32));
  }
  return (static_cast<uint64_t>(pid) << 32) | random;
}

std::atomic<uint64_t> s_process_value{0};
std::atomic<uint32_t> s_process_pid{0};

uint64_t ProcessValue() {
  const uint32_t pid = platform::ProcessId();
  if (s_process_pid.load(std::memory_order_acquire) != pid) {
    s_process_value.store(FreshProcessValue(pid), std::memory_order_relaxed);
    s_process_pid.store(pid, std::memory_order_release);
  }
  return s_process_value.load(std::memory_order_relaxed);
}

std::atomic<uint32_t> s_counter{0};

const char kHex[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// KVB_WQX_TMP is read on the first call only and kept for the life of the
// process; the fallbacks are read on every call.
std::string TempDirectoryForNames() {
  static const std::string kept = [] {
    const char* v = platform::GetEnv("KVB_WQX_TMP");
    return std::string(v ? v : "");
  }();
  if (!kept.empty()) return kept;
  for (const char* fallback : {"TEMP", "TMPDIR"}) {
    const char* v = platform::GetEnv(fallback);
    if (v && *v) return v;
  }
  return "/tmp";
}

}  // namespace

void uuid::gen() {
  uint64_t process = ProcessValue();
  uint32_t counter = s_counter.fetch_add(1);
  uint32_t time = static_cast<uint32_t>(platform::UnixTime());
  le::Store64(bytes, process);
  le::Store32(bytes + 8, counter);
  le::Store32(bytes + 12, time);
}

std::string uuid::print() const {
  std::string s;
  s.reserve(35);
  for (int i = 0; i < 16; ++i) {
    s += kHex[bytes[i] & 0xF];
    s += kHex[bytes[i] >> 4];
    if (i == 4 || i == 8 || i == 12) s += '_';
  }
  return s;
}

bool uuid::set_from_text(const char* text, char sep) {
  const char* p = text;
  for (int i = 0; i < 16; ++i) {
    if (*p == '\0') return true;
    int digits[2];
    for (int& d : digits) {
      while (*p != '\0' && *p == sep) ++p;
      if (*p == '\0') return false;
      d = HexValue(*p);
      if (d < 0) return false;
      ++p;
    }
    bytes[i] = static_cast<uint8_t>(digits[0] * 16 + digits[1]);
  }
  return true;
}

Report& operator<<(Report& r, const uuid& id) {
  char text[33];
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kHex[id.bytes[i] >> 4];
    text[2 * i + 1] = kHex[id.bytes[i] & 0xF];
  }
  text[32] = '\0';
  return r.Write(text);
}

std::string genUniqueFileName(const char* prefix, const char* suffix, bool in_temp) {
  std::string name;
  if (in_temp) {
    name = TempDirectoryForNames();
    name += '/';
  }
  uuid id;
  id.gen();
  name += prefix ? prefix : "";
  name += '.';
  name += id.print();
  name += '.';
  name += suffix ? suffix : "";
  return name;
}

}  // namespace tvr
