// "format" creates an empty store of a given size; "drop" deletes a store.
// Both look at what the path holds before the store engine opens it: the
// engine formats a file it does not recognise as empty, and opening a store
// creates its text log.
#include "tools/store_commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/platform/file_map.h"
#include "base/platform/files.h"
#include "tvr/cmd.h"
#include "tvr/report.h"
#include "tvr/store/media_header.h"
#include "tvr/store/store.h"

namespace tvr::tools {

namespace pf = tvr::platform;

namespace {

const char* const kFormatUsage =
    "-- usage: format [--log2-chunk-size nn] store-path size[Ki|Mi|Gi]\n-- exit status: 0 formatted, 1 any error";

// The leading number as a 32-bit long conversion reads it; `overflow` is set
// when it does not fit. end receives the first character after it.
int64_t Leading32(const char* text, const char** end, bool* overflow) {
  char* e = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &e, 10);
  *end = e;
  bool over = errno == ERANGE || v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min();
  if (overflow) *overflow = over;
  if (over) return v < 0 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  return v;
}

// What the first 4 KiB of a regular file say it is.
enum class Content { Store, Blank, Other };

// `chunk_size`: the chunk size a new store would get (the engine formats an
// all-zero file only when it is a whole number of chunks of at least 256 KiB).
Content ContentOf(const char* path, uint64_t chunk_size) {
  uint64_t size = 0;
  if (!pf::PathSize(path, size)) return Content::Other;
  if (size == 0) return Content::Blank;
  alignas(8) uint8_t head[store::MediaHeader::HEADER_SIZE] = {};
  int fd = pf::FileOpen(path, pf::OpenMode::Read);
  uint64_t got = 0;
  bool read = fd >= 0 && pf::FileReadAt(fd, 0, head, sizeof head, got) && got == sizeof head;
  pf::FileClose(fd);
  if (!read) return Content::Other;
  if (reinterpret_cast<const store::MediaHeader*>(head)->Validate(nullptr)) return Content::Store;
  bool zero = std::all_of(head, head + sizeof head, [](uint8_t b) { return b == 0; });
  if (zero && size % chunk_size == 0 && size >= store::MediaLimits::TINY_MIN_SIZE) return Content::Blank;
  return Content::Other;
}

// The bytes a store of this chunk size can hold: at most 128 files of 2 GiB,
// and no more chunks than the largest free-chunk bitmap (2,047 pages) counts.
uint64_t MaxStoreBytes(uint32_t log2_chunk) {
  const uint64_t files = uint64_t{store::MediaLimits::MEDIA_COUNT} * store::MediaLimits::MAX_SIZE;
  const uint64_t bitmap = (uint64_t{2047} * store::MediaHeader::GROUP_CHUNKS) << log2_chunk;
  return std::min(files, bitmap);
}

// The names a store at `path` may create: the main file, its extensions, its
// journal and its log.
std::vector<std::string> StoreFileNames(const std::string& path) {
  std::vector<std::string> names{path, path + ".journal", path + ".log"};
  for (uint32_t i = 1; i < store::MediaLimits::MEDIA_COUNT; ++i) names.push_back(path + "." + std::to_string(i));
  return names;
}

}  // namespace

uint64_t ParseSize(const char* text) {
  if (!text) return 0;
  const char* rest = nullptr;
  bool overflow = false;
  int64_t n = Leading32(text, &rest, &overflow);
  if (n < 0 || overflow) return 0;  // a size is neither negative nor beyond 32 bits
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
        const char* rest = nullptr;
        bool overflow = false;
        int64_t n = Leading32(a, &rest, &overflow);
        if (overflow)
          err << "** size does not fit 32 bits: " << a << endl;
        else if (n < 0)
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
  const uint32_t log2 = log2_chunk ? static_cast<uint32_t>(log2_chunk) : 12;
  const uint64_t limit = MaxStoreBytes(log2);
  if (size > limit) {
    err << "** size above what a store can hold (" << static_cast<unsigned long long>(limit)
        << " bytes): " << size_text << endl;
    return 1;
  }
  // An existing file must be a store (opened, grown to the size) or one the
  // store formats as new; anything else is left alone, and no log is made.
  pf::PathKind kind = pf::KindOfPath(path, true);
  if (kind != pf::PathKind::Missing &&
      (kind != pf::PathKind::Regular || ContentOf(path, uint64_t{1} << log2) == Content::Other)) {
    err << "** format of: " << path << " failed: it holds something that is not a store" << endl;
    return 1;
  }
  const std::string base = path;
  std::vector<std::string> created;
  for (const std::string& name : StoreFileNames(base))
    if (pf::KindOfPath(name.c_str(), false) == pf::PathKind::Missing) created.push_back(name);

  err << "formating size: " << _HumanReadableSize(static_cast<double>(size), "iB") << endl;
  err.flush();
  bool ok;
  {
    store::Store s;
    s.Configure("no-async-commit");
    ok = s.Init(path, size, static_cast<uint8_t>(log2_chunk), 0) == 0;
    if (ok) ok = s.Commit(0).status == 1;
    store::Statistics st;
    s.GetStatistics(st);
    err << "store size is : " << _HumanReadableSize(static_cast<double>(ok ? st.capacity : 0), "iB") << endl;
  }
  if (!ok) {
    // Whatever this attempt created goes; what was there before stays.
    for (const std::string& name : created)
      if (pf::KindOfPath(name.c_str(), false) == pf::PathKind::Regular) pf::FileRemove(name.c_str());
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
  // Nothing is opened before its kind is known (a FIFO would block), and a
  // link is not followed: the store's other files are named after the path
  // of its main file, which the link does not give.
  switch (pf::KindOfPath(path, false)) {
    case pf::PathKind::Missing:
      err << "** cannot drop store " << path << " master media does not exists" << endl;
      return 1;
    case pf::PathKind::SymbolicLink:
      err << "** cannot drop store " << path << ": it is a symbolic link; drop the store by the path of its file"
          << endl;
      return 1;
    case pf::PathKind::Regular:
      break;
    default:
      err << "** cannot drop store " << path << ": it is not a regular file" << endl;
      return 1;
  }
  if (ContentOf(path, store::MediaHeader::HEADER_SIZE) != Content::Store) {
    err << "** cannot drop store " << path << ": it has no valid store header" << endl;
    return 1;
  }
  store::Store s;
  s.Configure("no-async-commit");
  s.Configure("no-log");
  if (s.Init(path, 0, 0, 0) != 0 || s.DropStore() < 0) {
    err << "** cannot drop store " << path << endl;
    return 1;
  }
  const std::string log = std::string(path) + ".log";
  if (pf::KindOfPath(log.c_str(), false) == pf::PathKind::Regular && !pf::FileRemove(log.c_str())) {
    err << "** cannot remove file " << log.c_str() << endl;
    return 1;
  }
  return 0;
}

namespace {
const Cmd g_format("format", "store-path size[MG]      # format an empty store of specified size", FormatMain);
const Cmd g_drop("drop", "store-path               # drop an existing store", DropMain);
}  // namespace

}  // namespace tvr::tools
