#include "base/limited_message.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace tvr {

namespace {

struct Counts {
  std::mutex lock;
  std::map<std::string, uint64_t> repeats;  // cause -> lines held back
  std::map<std::string, bool> printed;      // causes printed since the last report
};

// Never destroyed: lines may come from other objects' destructors at exit.
Counts& TheCounts() {
  static Counts* counts = [] {
    auto* c = new Counts;
    std::atexit([] { ReportRepeatedMessages(stderr); });
    return c;
  }();
  return *counts;
}

std::atomic<bool> g_limit{false};
constexpr size_t kLongestLine = 1000;

}  // namespace

void LimitRepeatedMessages(bool on) { g_limit.store(on); }

void LimitedMessage(const char* cause, const std::string& text) {
  if (!g_limit.load(std::memory_order_relaxed)) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    return;
  }
  Counts& c = TheCounts();
  {
    std::lock_guard<std::mutex> g(c.lock);
    bool& seen = c.printed[cause];
    if (seen) {
      ++c.repeats[cause];
      return;
    }
    seen = true;
    // Under the lock: the first lines of two causes never interleave. A
    // line quoting a term is cut: a term may be megabytes long.
    if (text.size() > kLongestLine) {
      std::fwrite(text.data(), 1, kLongestLine, stderr);
      std::fputs("...\n", stderr);
    } else {
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
    std::fflush(stderr);
  }
}

void LimitedMessagef(const char* cause, const char* format, ...) {
  char small[512];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    LimitedMessage(cause, std::string(small, static_cast<size_t>(n)));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  va_start(ap, format);
  std::vsnprintf(big.data(), big.size(), format, ap);
  va_end(ap);
  LimitedMessage(cause, std::string(big.data(), static_cast<size_t>(n)));
}

uint32_t ReportRepeatedMessages(std::FILE* to) {
  Counts& c = TheCounts();
  std::lock_guard<std::mutex> g(c.lock);
  uint32_t lines = 0;
  for (const auto& [cause, n] : c.repeats) {
    if (n == 0) continue;
    std::fprintf(to, "** %s: %llu more like it\n", cause.c_str(), static_cast<unsigned long long>(n));
    ++lines;
  }
  c.repeats.clear();
  c.printed.clear();
  std::fflush(to);
  return lines;
}

}  // namespace tvr
