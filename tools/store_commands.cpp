// "format" creates an empty store of a given size; "drop" deletes a store.
#include "tools/store_commands.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tvr/cmd.h"
#include "tvr/io.h"
#include "tvr/report.h"
#include "tvr/store/store.h"

namespace tvr::tools {

namespace {

const char* const kFormatUsage = "-- usage: format [--log2-chunk-size nn] store-path size[Ki|Mi|Gi]";

// The leading number as a 32-bit long conversion gives it (clamped on
// overflow); end receives the first character after it.
int64_t Leading32(const char* text, const char** end) {
  char* e = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &e, 10);
  *end = e;
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return v;
}

bool IsNegative(const char* text) {
  const char* end = nullptr;
  return text && Leading32(text, &end) < 0;
}

}  // namespace

uint64_t ParseSize(const char* text) {
  if (!text) return 0;
  const char* rest = nullptr;
  int64_t n = Leading32(text, &rest);
  if (n < 0) return 0;  // a size cannot be negative
  int shift;
  if (std::strcmp(rest, "K") == 0 || std::strcmp(rest, "Ki") == 0) {
    shift = 10;
  } else if (std::strcmp(rest, "M") == 0 || std::strcmp(rest, "Mi") == 0) {
    shift = 20;
  } else if (std::strcmp(rest, "G") == 0 || std::strcmp(rest, "Gi") == 0) {
    shift = 30;
  } else {
    return 0;
  }
  return static_cast<uint64_t>(n) << shift;
}

int FormatMain(int argc, const char** argv) {
  Report err(stderr);
  if (argc <= 1) {
    err << kFormatUsage << endl;
    return 1;
  }
  int log2_chunk = 0;
  const char* path = nullptr;
  const char* size_text = nullptr;
  uint64_t size = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i] ? argv[i] : "";
    if (std::strcmp(a, "--log2-chunk-size") == 0) {
      if (i + 1 >= argc || !argv[i + 1]) {
        err << kFormatUsage << endl;
        return 1;
      }
      log2_chunk = std::atoi(argv[++i]);
      if (log2_chunk < 12 || log2_chunk > 18) {
        err << "** incorrect --log2-chunk-size: " << log2_chunk << endl;
        return 1;
      }
    } else if (!path) {
      path = a;
    } else if (!size_text) {
      size_text = a;
      size = ParseSize(a);
      if (size == 0) {
        if (IsNegative(a))
          err << "** size must not be negative: " << a << endl;
        else
          err << "** unknown size or unit: " << a << endl;
        return 1;
      }
    } else {
      err << kFormatUsage << endl;
      return 1;
    }
  }
  if (!path) {
    err << kFormatUsage << endl;
    return 1;
  }
  err << "formating size: " << _HumanReadableSize(static_cast<double>(size), "iB") << endl;
  err.flush();
  store::Store s;
  int32_t rc = s.Init(path, size, static_cast<uint8_t>(log2_chunk), 0);
  s.Commit(0);
  store::Statistics st;
  s.GetStatistics(st);
  err << "store size is : " << _HumanReadableSize(static_cast<double>(st.capacity), "iB") << endl;
  if (rc != 0) {
    err << "** format of: " << path << " failed." << endl;
    return 1;
  }
  return 0;
}

int DropMain(int argc, const char** argv) {
  Report err(stderr);
  if (argc != 2 || !argv[1]) {
    err << "** expecting store name" << endl;
    return 1;
  }
  const char* path = argv[1];
  Reader* r = open(path);
  if (!r) {
    err << "** cannot drop store " << path << " master media does not exists" << endl;
    return 1;
  }
  r->AddRef();
  r->Release();
  store::Store s;
  if (s.Init(path, 0, 0, 0) != 0 || s.DropStore() < 0) {
    err << "** cannot drop store " << path << endl;
    return 1;
  }
  return 0;
}

namespace {
const Cmd g_format("format", "store-path size[MG]      # format an empty store of specified size", FormatMain);
const Cmd g_drop("drop", "store-path               # drop an existing store", DropMain);
}  // namespace

}  // namespace tvr::tools
