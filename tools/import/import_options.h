// The settings of one "import" run, shared with the plax converter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tvr/report.h"

namespace tvr::tools {

struct ImportOptions {
  ImportOptions() = default;
  ~ImportOptions();
  ImportOptions(const ImportOptions&) = delete;
  ImportOptions& operator=(const ImportOptions&) = delete;

  uint64_t min_dirty_size = 41943040;  // kept; nothing reads it
  uint32_t flags = 0x2000;             // EMPLACE_ASYNCHRONOUS
  uint64_t BUFLEN = 8388608;           // the line buffer, bytes
  uint64_t max = uint64_t{1} << 40;    // records per file
  uint64_t skip = 0;                   // lines skipped at the start of a file
  uint32_t exit_code = 0;
  bool check = false;
  FILE* metrics = nullptr;  // owned; closed with the options
  std::vector<std::string> configure;
  std::string store_path;
  Report report{stderr};
};

// The largest line buffer --set=BUFLEN accepts, in MiB.
constexpr uint64_t MAX_BUFLEN_MIB = 4096;

// Parses a whole decimal number (an optional sign, then digits, nothing
// else); false when the text is not one or does not fit.
bool ParseWholeNumber(const char* text, int64_t& out);

}  // namespace tvr::tools
