// Opening, creating, growing, closing and dropping stores; the text log and
// the store's crash handler.
#include "store/media/media.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/limited_message.h"
#include "base/platform/file_map.h"
#include "base/platform/platform.h"
#include "store/commit/dirty.h"
#include "store/commit/journal.h"
#include "tvr/crash.h"
#include "tvr/result.h"

namespace tvr::store {

namespace pf = tvr::platform;

namespace {

// Null until SetRootDirectoryFactory is called; stores then open without a root directory.
std::atomic<RootDirectoryFactory> g_root_factory{nullptr};

// File 0 has the bare path and the extensions add their number: "db" gives db, db.1, db.2.
// Mapping, growth and DropStore all rely on this one rule.
std::string FileName(const std::string& path, uint32_t i) {
  if (i == 0) return path;
  return path + "." + std::to_string(i);
}

// hd is a zeroed heap block, not the mapped header, so a change to it does not reach the file by
// itself. aligned_alloc wants a multiple of 4096, which holds because chunk sizes are powers of
// two from 4096 up. _CloseFiles releases it with std::free.
MediaHeader* AllocHeader(uint32_t chunk_size) {
  void* p = std::aligned_alloc(4096, chunk_size);
  if (p) std::memset(p, 0, chunk_size);
  return static_cast<MediaHeader*>(p);
}

// What Open makes of the main file's first 4096 bytes. Only New and Store go on; the other two are
// refused before anything is mapped.
enum class FileKind { New, Store, Foreign, BadVersion };

}  // namespace

void SetRootDirectoryFactory(RootDirectoryFactory factory) { g_root_factory.store(factory); }

Media::Media() {
  ParseOption("read-write");
  m_options |= OPT_ASYNC_COMMIT;
}

// _CloseFiles also covers a store that never finished opening. Running it again after Close does
// no harm, because it resets what it releases.
Media::~Media() {
  if (m_open) Close();
  _CloseFiles();
}

// The new count comes from fetch_sub itself, not from a second read of m_cRef, so just one thread
// sees 0 and deletes. After a return of 0 the object is gone.
uint32_t Media::Release() {
  uint32_t n = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) delete this;
  return n;
}

void Media::Log(const char* fmt, ...) {
  std::FILE* out = LogTarget();
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out, fmt, ap);
  va_end(ap);
}

// The message goes to the log file, when one is open, and to stderr. vfprintf uses up the va_list,
// so it is started afresh for the second output.
void Media::LogError(const char* fmt, ...) {
  va_list ap;
  if (m_log) {
    va_start(ap, fmt);
    std::vfprintf(m_log, fmt, ap);
    va_end(ap);
  }
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

// Applies one word on top of the current state, so the order of the words matters. A null or
// unknown word returns E_FAIL and changes nothing.
int32_t Media::ParseOption(const char* word) {
  if (!word) return E_FAIL;
  std::string w(word);
  if (w == "read-write") {
    m_mode = MODE_READ_WRITE;
    m_options |= OPT_READ_WRITE;
  } else if (w == "read-only" || w == "copy-on-write") {
    // Both words give the same mode: its private mapping already keeps changes in memory.
    m_mode = MODE_READ_ONLY;
    m_options &= static_cast<uint8_t>(~OPT_READ_WRITE);
    m_options |= OPT_READ_ONLY | OPT_NO_FLUSH | OPT_NO_JOURNAL;
  } else if (w == "volatile") {
    m_mode = MODE_VOLATILE;
    m_options |= OPT_NO_JOURNAL | OPT_NO_LOG | OPT_NO_FLUSH;
  } else if (w == "use-write") {
    m_mode = MODE_USE_WRITE;
  } else if (w == "direct-write") {
    if (m_mode == MODE_READ_ONLY) return E_FAIL;
  } else if (w == "tiny-store") {
    m_options |= OPT_TINY;
  } else if (w == "no-flush-buffer") {
    m_options |= OPT_NO_FLUSH;
  } else if (w == "no-async-commit") {
    m_options &= static_cast<uint8_t>(~OPT_ASYNC_COMMIT);
  } else if (w == "keep-journal") {
    m_options2 |= OPT2_KEEP_JOURNAL;
  } else if (w == "no-journal") {
    // Has no effect while asynchronous commit is on, which is the constructor's default, and still
    // returns S_OK_. "no-async-commit" has to come first; "force-no-journal" sets the bit in
    // either case.
    if (!(m_options & OPT_ASYNC_COMMIT)) m_options |= OPT_NO_JOURNAL;
  } else if (w == "force-no-journal") {
    m_options |= OPT_NO_JOURNAL;
    std::fprintf(stderr, "option:force-no-journal\n");
  } else if (w == "no-log") {
    m_options |= OPT_NO_LOG;
  } else if (w == "dirty-page-profiler") {
    m_options |= OPT_PROFILER;
  } else {
    return E_FAIL;
  }
  return S_OK_;
}

uint32_t Media::_MapFlags() const {
  switch (m_mode) {
    case MODE_READ_ONLY: return MappedFile::READ_ONLY;
    case MODE_USE_WRITE: return MappedFile::USE_WRITE;
    case MODE_VOLATILE: return MappedFile::ANONYMOUS;
    default: return MappedFile::READ_WRITE;
  }
}

// Maps one store file into its slot, replacing what the slot held, and returns the view or null
// after a message. A size above MAX_SIZE crashes instead, so callers test sizes that come from a
// file or a header first.
uint8_t* Media::MapFile(uint32_t file_number, uint64_t size, uint32_t map_flags) {
  if (size > MAX_SIZE) Crash(__FILE__, __LINE__, "extension_size <= 2 * GB");
  std::string name = FileName(m_path, file_number);
  MappedFile& f = m_files[file_number];
  if (!f.mapFile(name.c_str(), size, 0, map_flags)) {
    if (map_flags & MappedFile::ANONYMOUS) {
      LimitedMessagef("cannot allocate media", "** cannot allocate media %s\n", name.c_str());
    } else {
      // A full disk fails every growth the same way: one message per cause.
      LimitedMessagef("cannot map media",
                      "** cannot map media %s %s\n-- Check access rights, disk usage, existing folder or concurrent "
                      "access.\n",
                      name.c_str(), f.isOpened() ? "opened" : "open failed");
      if (f.lockRefused())
        std::fprintf(stderr, "** %s is in use: another process or store holds it for writing\n", name.c_str());
    }
    return nullptr;
  }
  if (m_log) Log("-- mapping %d %p: %llu\n", file_number, static_cast<void*>(f.base_memory()),
                 static_cast<unsigned long long>(size));
  return f.base_memory();
}

// Works from the header and the views instead of the chunk table. Unlike the table, whose slot 0
// is null, it gives chunk 0 its address at the start of the main file. Null means that no file
// covers the chunk or that its view is missing or too short.
uint8_t* Media::FileAddress(uint32_t chunk) const {
  if (!hd) return nullptr;
  int32_t i = FileOf(*hd, chunk);
  if (i < 0 || !m_files[i].isValid()) return nullptr;
  // With 4096-byte chunks, chunk 2000 in a file of base 1024 lies 976 chunks in, at byte
  // 3,997,696.
  uint64_t off = uint64_t{chunk - hd->extension[i].extension_base} * m_chunk_size;
  if (off + m_chunk_size > m_files[i].size()) return nullptr;
  return m_files[i].base_memory() + off;
}

// Binary search that relies on entries sorted by base, which BuildChunkTable checks and
// _AddExtension keeps. With entries (base 0, size 1024) and (base 1024, size 4096), chunk 2000
// meets mid = 1 and matches because 976 < 4096; chunk 5120 matches neither and gives -1.
int32_t Media::FileOf(const MediaHeader& h, uint32_t chunk) {
  // A count beyond the array, as a damaged header may hold, must not lead the search outside it.
  uint32_t n = std::min(h.extension_count, MediaHeader::EXTENSION_COUNT);
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    const ExtensionEntry& e = h.extension[mid];
    if (chunk < e.extension_base) {
      hi = mid;
    } else if (chunk - e.extension_base >= e.extension_size) {
      lo = mid + 1;
    } else {
      return static_cast<int32_t>(mid);
    }
  }
  return -1;
}

// Checks the header's list of files, maps those that are not mapped yet and fills the table with
// chunk addresses. On false, whatever was mapped so far stays for _CloseFiles.
bool Media::BuildChunkTable() {
  if (m_chunk_size % 4096 != 0 || !hd) return false;
  std::string why;
  // The table is sized for max_block, not for the present max_chunk, so growth only fills further
  // slots and the table never has to move under its readers. A max_block of 1000 takes 1001 slots
  // of 8 bytes.
  uint64_t need = uint64_t{hd->max_block} + 1;
  if (!m_chunks || m_chunks_capacity < need) {
    if (m_chunks) pf::Unmap(m_chunks, m_chunks_capacity * sizeof(uint64_t));
    m_chunks = static_cast<std::atomic<uint64_t>*>(pf::MapAnonymous(need * sizeof(uint64_t)));
    m_chunks_capacity = m_chunks ? need : 0;
    if (!m_chunks) {
      std::fprintf(stderr, "** cannot allocate the chunk table of %s\n", m_path.c_str());
      return false;
    }
  }
  uint64_t sum = 0;
  uint32_t n = hd->extension_count;
  if (n < 1 || n > EXTENSION_COUNT) return false;
  bool vol = m_mode == MODE_VOLATILE;
  for (uint32_t i = 0; i < n; ++i) {
    const ExtensionEntry& e = hd->extension[i];
    // Files must follow each other without gap or overlap: sizes 1024 and 4096 need bases 0 and
    // 1024, and their sum 5120 must equal max_chunk.
    if (e.extension_base != sum) return false;
    sum += e.extension_size;
    if (sum > hd->max_chunk) return false;
    uint64_t bytes = uint64_t{e.extension_size} * m_chunk_size;
    if (bytes > MAX_SIZE) return false;
    std::string name = FileName(m_path, i);
    if (!vol && m_mode != MODE_READ_ONLY && i > 0 && m_new_files.test(i) == false) {
      // An existing store's files must all be there: mapping a missing or
      // short file for writing would create or grow it.
      uint64_t fsize = 0;
      if (!pf::PathSize(name.c_str(), fsize) || fsize < bytes) {
        LogError("** store file %s is missing or shorter than its header says (%llu bytes)\n", name.c_str(),
            static_cast<unsigned long long>(bytes));
        return false;
      }
    }
    MappedFile& f = m_files[i];
    // An extension's short view is dropped and mapped again at full length below. File 0 was
    // mapped by the open itself, so a short view there ends the attempt.
    if (f.isValid() && f.size() < bytes) {
      if (i == 0) {
        Log("** store file %s is shorter than its header says (%llu bytes)\n", name.c_str(),
            static_cast<unsigned long long>(bytes));
        return false;
      }
      f.unmapFile();
    }
    if (!f.isValid()) {
      if (i == 0) return false;
      if (!MapFile(i, bytes, _MapFlags() | (vol ? 0u : uint32_t{MappedFile::GROW}))) return false;
    }
  }
  if (sum != hd->max_chunk) return false;
  // The table is reserved for the largest store, but only its first
  // max_chunk slots are written: one call makes those pages present.
  pf::PrepareForWrite(m_chunks, uint64_t{hd->max_chunk} * sizeof(uint64_t));
  // Slots are filled only after all files are mapped and the total has been checked. The release
  // store lets a thread that acquires an address also see what was written before it.
  for (uint32_t i = 0; i < n; ++i) {
    const ExtensionEntry& e = hd->extension[i];
    uint8_t* view = m_files[i].base_memory();
    for (uint32_t c = 0; c < e.extension_size; ++c)
      m_chunks[e.extension_base + c].store(reinterpret_cast<uint64_t>(view + uint64_t{c} * m_chunk_size),
                                           std::memory_order_release);
  }
  // Chunk 0 is the header and is worked on through hd; the null slot makes 0 an invalid chunk
  // number for users of the table.
  m_chunks[0].store(0);
  m_chunk_count = hd->max_chunk;
  return true;
}

// Publishes the chunks of one added file. The caller must have written the entry and raised
// max_chunk first, because the old m_chunk_count plus this file's size is compared with it.
void Media::MapExtension(uint32_t file_number) {
  const ExtensionEntry& e = hd->extension[file_number];
  uint8_t* view = m_files[file_number].base_memory();
  if (!view) {
    std::fprintf(stderr, "** cannot map media %s.%d %s\n", m_path.c_str(), file_number, "open failed");
    Crash(__FILE__, __LINE__, "m_files[i].isValid()");
  }
  if (uint64_t{e.extension_base} + e.extension_size > m_chunks_capacity)
    Crash(__FILE__, __LINE__, "max_chunk <= max_block");
  for (uint32_t c = 0; c < e.extension_size; ++c)
    m_chunks[e.extension_base + c].store(reinterpret_cast<uint64_t>(view + uint64_t{c} * m_chunk_size),
                                         std::memory_order_release);
  if (m_chunk_count + e.extension_size != hd->max_chunk) Crash(__FILE__, __LINE__, "new_count == old_count + extension_size");
  // Raised after the slots are filled, so that a chunk number below the count has its address in
  // place.
  m_chunk_count = hd->max_chunk;
  m_chunks[0].store(0);
}

// Under the bitmap, chunk-table and dirty-log locks.
// The new file has the next extension size, grown by fours until it holds
// `bytes` (at most 2 GiB). A request for one file (`exact`, the debugger's
// growth) follows the same rule: stored sizes stay in the geometric series.
int32_t Media::_AddExtension(uint64_t bytes, bool exact) {
  (void)exact;
  // From 4 MiB, a request of 20 MiB takes the size through 16 to 64 MiB. The member itself is
  // raised, so later files start from the larger size too.
  while (m_next_extension_size < bytes && m_next_extension_size < MAX_SIZE)
    m_next_extension_size = std::min(m_next_extension_size * 4, MAX_SIZE);
  uint64_t size = m_next_extension_size;
  uint32_t i = hd->extension_count;
  if (i >= EXTENSION_COUNT) {
    Log("** cannot allocate extension %s.%d: the store has %u files\n", m_path.c_str(), i, i);
    return E_FAIL;
  }
  // The entry after the last file must still be empty; a size there means that the count and the
  // entries disagree.
  if (hd->extension[i].extension_size) Crash(__FILE__, __LINE__, "!hd->extension[i].extension_size");
  uint64_t k = size / m_chunk_size;
  // Chunks the header can still take in. The comparison keeps the unsigned difference from
  // wrapping when the limit is already reached.
  const uint64_t room = hd->max_block > hd->total_chunks ? uint64_t{hd->max_block} - hd->total_chunks : 0;
  if (k > room) {
    // The bitmap describes fewer chunks than the series asks for: the last
    // file takes what remains, when that is a file an open accepts and it
    // holds what was asked.
    const uint64_t wanted = (bytes + m_chunk_size - 1) / m_chunk_size;
    // With 4096-byte chunks a 64 MiB step is 16,384 chunks. If room is 5,000 and 10 MiB (2,560
    // chunks) are asked, the file gets 5,000 chunks, provided that is at least TINY_MIN_SIZE.
    if (room * m_chunk_size < TINY_MIN_SIZE || room < wanted) {
      Log("** cannot allocate extension %s.%d max_block=%d\n", m_path.c_str(), i, hd->max_block);
      return E_FAIL;
    }
    k = room;
    size = k * m_chunk_size;
  }
  uint32_t flags = _MapFlags();
  if (m_mode == MODE_READ_ONLY) {
    // Nothing of a read-only store reaches a file: grow in memory.
    flags = MappedFile::ANONYMOUS;
  } else if (flags != MappedFile::ANONYMOUS) {
    // The header does not name this file, so nothing in it is live: start
    // from a fresh, zero-filled file.
    m_files[i].unmapFile();
    std::string name = FileName(m_path, i);
    if (pf::FileExists(name.c_str())) pf::FileRemove(name.c_str());
    flags |= MappedFile::GROW;
  } else {
    m_files[i].unmapFile();
  }
  // hd is changed only after the mapping has succeeded, so a failure here leaves the header
  // describing the files it had.
  if (!MapFile(i, size, flags)) {
    // The disk (or a file-size limit) said no: the next tries would only
    // repeat the same file creation and the same answer.
    if (flags != MappedFile::ANONYMOUS) m_growth_failed_ns = pf::MonotonicNs();
    return E_FAIL;
  }
  m_growth_failed_ns = 0;
  m_next_extension_size = std::min(m_next_extension_size * 4, MAX_SIZE);
  // The order counts: the base is total_chunks before this file is added, and max_chunk must be
  // raised before MapExtension compares it with the table. With 1,024 chunks and k = 4,096, the
  // file gets base 1,024 and total_chunks becomes 5,120.
  hd->extension_count += 1;
  hd->extension[i].extension_base = hd->total_chunks;
  hd->extension[i].extension_size = static_cast<uint32_t>(k);
  hd->total_chunks += static_cast<uint32_t>(k);
  hd->max_chunk += static_cast<uint32_t>(k);
  if (hd->max_chunk > hd->max_block) Crash(__FILE__, __LINE__, "hd->max_chunk <= hd->max_block");
  MapExtension(i);
  // BuildChunkTable does not demand that a file marked here already exists at full length.
  m_new_files.set(i);
  return S_OK_;
}

namespace {
// How long a failed growth is taken as the answer for the next ones.
constexpr uint64_t kGrowthRetryNs = 1000000000;
}  // namespace

// Sets chunks aside by raising allocated_chunks, adding files until they fit. No chunk number is
// chosen yet; AllocChunk does that afterwards. On failure allocated_chunks is unchanged, though
// files added in earlier passes stay.
int32_t Media::ReserveChunks(uint32_t count) {
  if (!hd) return E_FAIL;
  platform::ExclusiveGuard bitmap(m_bitmap_lock);
  int32_t rc = S_OK_;
  for (;;) {
    if (uint64_t{count} <= uint64_t{hd->total_chunks} - hd->allocated_chunks) {
      hd->allocated_chunks += count;
      break;
    }
    const uint64_t now = pf::MonotonicNs();
    // For one second after a failed growth, requests that do not fit fail at once instead of
    // trying the disk again. 0 means that no failure is on record.
    if (m_growth_failed_ns != 0 && now - m_growth_failed_ns < kGrowthRetryNs) {
      rc = E_FAIL;
      break;
    }
    // Bitmap, chunk table, dirty log: the order of _LockAll, which must be the same everywhere or
    // two threads can deadlock. These two are released after each pass, while the bitmap lock
    // stays held.
    platform::ExclusiveGuard chunks(m_chunk_lock);
    platform::ExclusiveGuard dirty(m_dirty_lock);
    // The unsigned difference may wrap below zero, but adding `count` brings it back, since the
    // test above found too little room: 1,000 allocated of 1,024 with 100 asked gives 76 missing
    // chunks.
    uint64_t need = (uint64_t{hd->allocated_chunks} - hd->total_chunks + count) * m_chunk_size;
    rc = _AddExtension(need, false);
    if (rc != S_OK_) break;
  }
  return rc;
}

// Adds one file but reserves nothing in it, so allocated_chunks stays as it is. It does not look
// at m_growth_failed_ns and therefore tries even right after a failed growth.
int32_t Media::ExpandMedia(uint64_t bytes) {
  if (!hd) return E_FAIL;
  platform::ExclusiveGuard bitmap(m_bitmap_lock);
  platform::ExclusiveGuard chunks(m_chunk_lock);
  platform::ExclusiveGuard dirty(m_dirty_lock);
  int32_t rc = _AddExtension(bytes, true);
  return rc;
}

uint32_t Media::AllocChunk() {
  // The bitmap chunks it sets must be writable.
  WriteScope scope(this);
  if (!scope) return 0;
  // The bitmap lock is free between this call and the next guard, but the raised count keeps other
  // threads from claiming the last free chunk meanwhile.
  if (ReserveChunks(1) != S_OK_) return 0;
  platform::ExclusiveGuard bitmap(m_bitmap_lock);
  uint32_t handle = 0, remaining = 1;
  MediaHeader::AllocateChunks(*this, &handle, 1, remaining);
  bitmap.Unlock();
  // The reservation promised a free chunk, so finding none means that the count and the bitmap
  // disagree.
  if (!(handle && !remaining)) Crash(__FILE__, __LINE__, "handle && !iodelta");
  return handle;
}

int32_t Media::FreePage(uint32_t chunk) {
  // Chunk 0 holds the header. With free_map_extension = 2, chunks 1 and 2 are refused below as
  // well, and 3 is the lowest that can be freed.
  if (chunk == 0 || !hd || chunk >= m_chunk_count) return E_FAIL;
  // The free map (chunks 1..F) is never freed: zeroing it would lose the
  // allocation state of the whole store.
  if (chunk <= hd->free_map_extension) return E_FAIL;
  WriteScope scope(this);
  // This comes before the bitmap is touched: when the scope or the page is refused, the chunk
  // simply stays allocated.
  if (!scope || !DirtifyPage(chunk, true)) return E_FAIL;
  platform::ExclusiveGuard bitmap(m_bitmap_lock);
  MediaHeader::FreeChunk(*this, chunk);
  return S_OK_;
}

// Settles the chunk size, judges the main file by its first 4096 bytes, maps it, copies its header
// into hd and leaves the rest to _OpenCommon. A Media serves one store at a time: a second call
// without a Close in between fails.
int32_t Media::Open(const char* path, uint64_t size, uint8_t log2_arg, uint64_t max_size) {
  if (m_open || hd) return E_FAIL;
  // 0 stands for 12, and smaller values are raised to it: 0, 9 and 12 all give 4096-byte chunks.
  uint32_t log2 = log2_arg == 0 ? 12 : std::max<uint32_t>(log2_arg, 12);
  if (log2 > MAX_LOG2_CHUNK) {
    std::fprintf(stderr, "** log2_chunk %u is not supported (at most %u)\n", log2, MAX_LOG2_CHUNK);
    return E_FAIL;
  }
  if (max_size != 0) {
    std::fprintf(stderr, "** a maximum store size is not supported\n");
    return E_FAIL;
  }
  m_log2_chunk = log2;
  m_chunk_size = uint32_t{1} << log2;
  bool vol = m_mode == MODE_VOLATILE;
  uint64_t first = (m_options & OPT_TINY) ? TINY_MIN_SIZE : vol ? VOLATILE_SIZE : m_next_extension_size;
  uint64_t wanted = std::max(size, first);
  m_path = path ? path : "";
  if (!vol && m_path.empty()) return E_FAIL;

  // The main file holds at most MAX_SIZE; anything asked beyond that is left to ReserveChunks at
  // the end.
  uint64_t main_size = std::min(wanted, MAX_SIZE);
  FileKind kind = FileKind::New;
  alignas(8) uint8_t head[4096] = {};
  uint64_t fsize = 0;
  bool adjusted = false;
  // An existing file of length 0 counts as new: fsize stays 0 and no header is read.
  if (!vol && pf::FileExists(m_path.c_str())) {
    if (!pf::PathSize(m_path.c_str(), fsize)) {
      std::fprintf(stderr, "** cannot open store %s: not a regular file\n", m_path.c_str());
      return E_FAIL;
    }
  }
  if (!vol && fsize > 0) {
    // An existing file is mapped at the length it has, whatever `size` asks.
    main_size = fsize;
    int fd = pf::FileOpen(m_path.c_str(), pf::OpenMode::Read);
    uint64_t got = 0;
    if (fd < 0 || !pf::FileReadAt(fd, 0, head, sizeof head, got)) {
      pf::FileClose(fd);
      std::fprintf(stderr, "** cannot open store %s %llu\n", m_path.c_str(), static_cast<unsigned long long>(fsize));
      return E_FAIL;
    }
    pf::FileClose(fd);
    const MediaHeader* ph = reinterpret_cast<const MediaHeader*>(head);
    // A zeroed head lets a preallocated file be formatted, if its length is a multiple of the
    // chunk size and at least TINY_MIN_SIZE. Other files without the magic number are Foreign and
    // refused, so a mistyped path does not overwrite unrelated data.
    bool zero = std::all_of(head, head + sizeof head, [](uint8_t b) { return b == 0; });
    if (fsize >= 4096 && ph->magic == MediaHeader::MAGIC) {
      kind = ph->version != MediaHeader::VERSION ? FileKind::BadVersion : FileKind::Store;
    } else if (fsize >= 4096 && zero && fsize % m_chunk_size == 0 && fsize >= TINY_MIN_SIZE) {
      kind = FileKind::New;
    } else {
      kind = FileKind::Foreign;
    }
    // Asked for log2 12, a store whose header says 14 opens with 16,384-byte chunks, if
    // MAX_LOG2_CHUNK allows that.
    if (kind == FileKind::Store && ph->Check() && ph->log2_chunk != log2 && ph->log2_chunk <= MAX_LOG2_CHUNK) {
      // The header wins over the asked chunk size.
      m_log2_chunk = ph->log2_chunk;
      m_chunk_size = ph->chunk_size;
      adjusted = true;
    }
  }
  if (kind == FileKind::Store || kind == FileKind::New || kind == FileKind::BadVersion || kind == FileKind::Foreign) {
    // The log is opened before the file is accepted, so that the refusals below reach it too. Line
    // buffering hands each message on as soon as its line ends.
    if (!vol && !(m_options & OPT_NO_LOG)) {
      std::string lp = m_path + ".log";
      m_log = std::fopen(lp.c_str(), "a");
      if (m_log) std::setvbuf(m_log, nullptr, _IOLBF, 512);
    }
  }
  const MediaHeader* ph = reinterpret_cast<const MediaHeader*>(head);
  if (adjusted) Log("-- adjusting log2_chunk store (header:%u) != (init:%u).\n", m_log2_chunk, log2);
  if (kind == FileKind::BadVersion) {
    LogError("-- unsupported store version %d.\n", ph->version);
    _CloseFiles();
    return E_FAIL;
  }
  if (kind == FileKind::Foreign) {
    LogError("-- store header is not understandable magic=%x version=%d log2_chunk=%u chunk_size=%u.\n", ph->magic,
        ph->version, ph->log2_chunk, ph->chunk_size);
    _CloseFiles();
    return E_FAIL;
  }
  if (kind == FileKind::Store) {
    // A valid store is as large as its header says; refuse a truncated file
    // before anything is mapped (a short mapping raises SIGBUS on access).
    uint64_t expect = uint64_t{ph->extension[0].extension_size} * ph->chunk_size;
    if (ph->Check() && (expect > fsize || expect < ph->chunk_size)) {
      LogError("** store file %s is %llu bytes, its header says %llu\n", m_path.c_str(),
          static_cast<unsigned long long>(fsize), static_cast<unsigned long long>(expect));
      _CloseFiles();
      return E_FAIL;
    }
  }
  // A whole chunk is copied from the start of the view into hd, so a shorter file cannot be used.
  if (main_size > MAX_SIZE || main_size < m_chunk_size) {
    Log("** cannot open store %s %llu\n", m_path.c_str(), static_cast<unsigned long long>(main_size));
    _CloseFiles();
    return E_FAIL;
  }
  if (!MapFile(0, main_size, _MapFlags() | (vol ? 0u : uint32_t{MappedFile::GROW}))) {
    LogError("** cannot open store %s %llu\n", m_path.c_str(), static_cast<unsigned long long>(main_size));
    _CloseFiles();
    return E_FAIL;
  }
  if (kind == FileKind::New) m_new_files.set(0);
  hd = AllocHeader(m_chunk_size);
  if (!hd) {
    _CloseFiles();
    return E_FAIL;
  }
  std::memcpy(hd, m_files[0].base_memory(), m_chunk_size);
  // No cleanup is needed here: _OpenCommon has released everything when it fails.
  if (_OpenCommon(false) != S_OK_) return E_FAIL;
  m_open = true;
  uint64_t have = uint64_t{hd->total_chunks} * m_chunk_size;
  if (size <= have) return S_OK_;
  // Rounded up: 10,000 bytes short with 4096-byte chunks is (10,000 + 4,095) / 4,096 = 3 chunks.
  uint64_t missing = (size - have + m_chunk_size - 1) / m_chunk_size;
  // ReserveChunks is wanted for its growth alone. Putting the old count back frees the reserved
  // chunks again, while files it added stay.
  uint32_t before = hd->allocated_chunks;
  int32_t rc = missing > 0xFFFFFFFFull ? E_FAIL : ReserveChunks(static_cast<uint32_t>(missing));
  platform::ExclusiveGuard bitmap(m_bitmap_lock);
  hd->allocated_chunks = before;
  return rc;
}

// Journal, header checks, chunk table, root directory: the part that the
// normal and the maintenance open share. On failure everything is released.
int32_t Media::_OpenCommon(bool maintenance) {
  auto fail = [&]() {
    _CloseFiles();
    return E_FAIL;
  };
  bool vol = m_mode == MODE_VOLATILE;
  bool applied = false;
  if (!vol) {
    // The journal comes before the header checks because a replay may change the header.
    // MODE_APPLY runs only when MODE_STRUCTURE has answered REPLAY_VALID; any other answer leaves
    // the store as it stands.
    uint32_t r = Journal::Replay(*this, Journal::MODE_STRUCTURE);
    if (r == Journal::REPLAY_VALID) {
      Log("-- a valid journal has been found\n");
      if (Journal::Replay(*this, Journal::MODE_APPLY) != Journal::REPLAY_VALID) {
        Log("** journal application has failed.\n");
        return fail();
      }
      Log("-- journal application has succeeded.\n");
      applied = true;
      // A read-only open leaves the journal in place: its replay lives in private memory, and the
      // next writable open needs the journal again.
      bool writable = m_mode == MODE_READ_WRITE || m_mode == MODE_USE_WRITE;
      if (writable && !maintenance) {
        // The replayed pages must be durable before the journal goes.
        bool ok = true;
        // sync() stands before `ok`, so the remaining files are still synced after one has failed.
        for (uint32_t i = 0; i < hd->extension_count; ++i) ok = m_files[i].sync() && ok;
        if (!ok || !Journal::Finish(*this, hd->journal_sequence)) {
          Log("** cannot make the replayed store %s durable\n", m_path.c_str());
          return fail();
        }
      }
      if (!hd->Check()) {
        LogError("-- store header is not understandable magic=%x version=%d log2_chunk=%u chunk_size=%u.\n",
                 hd->magic, hd->version, hd->log2_chunk, hd->chunk_size);
        return fail();
      }
    }
  }
  std::string why;
  bool formatted = false;
  if (!applied) {
    // Magic 0 marks a fresh file. A maintenance open never formats; it sends such a file to the
    // checks below.
    if (hd->magic == 0 && !maintenance) {
      formatted = true;
      // Below two chunks a store that is not tiny has no room for its free
      // map beside the header (an existing zero-filled file of big chunks).
      if (!(m_options & OPT_TINY) && (m_files[0].size() >> m_log2_chunk) < 2) {
        LogError("** store file %s of %llu bytes is too small for a store of %u-byte chunks\n", m_path.c_str(),
                 static_cast<unsigned long long>(m_files[0].size()), m_chunk_size);
        return fail();
      }
      MediaHeader::Init(*this, m_files[0].size(), static_cast<uint8_t>(m_log2_chunk), 0);
      RootDirectoryFactory f = g_root_factory.load();
      if (f) {
        m_root_directory = f(*this);
        // Create is for a new store, while Bind further down runs on every open that has a
        // directory. A null directory is accepted.
        if (m_root_directory && m_root_directory->Create(*this) < 0) return fail();
      }
    } else {
      if (!hd->Check()) {
        LogError("-- store header is not understandable magic=%x version=%d log2_chunk=%u chunk_size=%u.\n",
                 hd->magic, hd->version, hd->log2_chunk, hd->chunk_size);
        return fail();
      }
      if (!hd->Validate(&why)) {
        LogError("** store header of %s is inconsistent: %s\n", m_path.c_str(), why.c_str());
        return fail();
      }
      if (!BuildChunkTable()) {
        Log("** cannot build the chunk table of %s\n", m_path.c_str());
        return fail();
      }
    }
  } else if (!hd->Validate(&why)) {
    Log("** store header of %s is inconsistent: %s\n", m_path.c_str(), why.c_str());
    return fail();
  }
  // The view and hd were sized before the replay, so a replayed header with another chunk size
  // cannot be used with them.
  if (hd->chunk_size != m_chunk_size || hd->log2_chunk != m_log2_chunk) {
    LogError("-- store header is not understandable magic=%x version=%d log2_chunk=%u chunk_size=%u.\n", hd->magic,
             hd->version, hd->log2_chunk, hd->chunk_size);
    return fail();
  }
  if (!m_root_directory) {
    RootDirectoryFactory f = g_root_factory.load();
    if (f) m_root_directory = f(*this);
  }
  if (m_root_directory && m_root_directory->Bind(*this) < 0) return fail();
  // The formatted store is its own first commit: a rollback before any
  // other commit returns to it, and a process killed now leaves a sound,
  // empty store.
  if (formatted && !Journal::CommitFormat(*this)) {
    LogError("** cannot write the new store %s\n", m_path.c_str());
    return fail();
  }
  _ResetExtensionSize();
  return S_OK_;
}

int32_t Media::OpenReadOnly(const char* path) {
  if (m_open || hd || !path) return E_FAIL;
  uint64_t fsize = 0;
  if (!pf::PathSize(path, fsize) || fsize == 0) return E_FAIL;
  m_path = path;
  m_options |= OPT_READ_ONLY | OPT_NO_JOURNAL | OPT_NO_FLUSH;
  // Private mappings: a journal replayed here stays in memory.
  m_mode = MODE_READ_ONLY;
  alignas(8) uint8_t head[4096] = {};
  uint64_t got = 0;
  int fd = pf::FileOpen(path, pf::OpenMode::Read);
  if (fd < 0 || !pf::FileReadAt(fd, 0, head, sizeof head, got)) {
    pf::FileClose(fd);
    return E_FAIL;
  }
  pf::FileClose(fd);
  const MediaHeader* ph = reinterpret_cast<const MediaHeader*>(head);
  // A head that fails Check does not end the open yet. 4096 is assumed for now, since _OpenCommon
  // may replay a journal before it judges the header.
  m_log2_chunk = 12;
  m_chunk_size = 4096;
  if (got >= 4096 && ph->Check() && ph->log2_chunk <= MAX_LOG2_CHUNK) {
    m_log2_chunk = ph->log2_chunk;
    m_chunk_size = ph->chunk_size;
  }
  if (fsize > MAX_SIZE || fsize < m_chunk_size) {
    std::fprintf(stderr, "-- store header is not understandable magic=%x version=%d log2_chunk=%u chunk_size=%u.\n",
                 ph->magic, ph->version, ph->log2_chunk, ph->chunk_size);
    return E_FAIL;
  }
  if (!MapFile(0, fsize, _MapFlags())) return E_FAIL;
  hd = AllocHeader(m_chunk_size);
  if (!hd) {
    _CloseFiles();
    return E_FAIL;
  }
  std::memcpy(hd, m_files[0].base_memory(), m_chunk_size);
  if (_OpenCommon(true) != S_OK_) return E_FAIL;
  m_open = true;
  return S_OK_;
}

// Continues the series from the last file: after 16 MiB comes 64 MiB, after 1 GiB the cap of 2
// GiB. extension_count must be at least 1, or the index wraps.
void Media::_ResetExtensionSize() {
  uint64_t last = uint64_t{hd->extension[hd->extension_count - 1].extension_size} * m_chunk_size;
  m_next_extension_size = std::min(4 * last, MAX_SIZE);
}

// The store's fixed lock order, outermost first. Code that needs several of these locks must take
// them in this order, as ReserveChunks and ExpandMedia do with the last three.
void Media::_LockAll() {
  m_root_lock.LockExclusive();
  m_inode_lock.LockExclusive();
  m_bitmap_lock.LockExclusive();
  m_chunk_lock.LockExclusive();
  m_dirty_lock.LockExclusive();
}

void Media::_UnlockAll() {
  m_dirty_lock.UnlockExclusive();
  m_chunk_lock.UnlockExclusive();
  m_bitmap_lock.UnlockExclusive();
  m_inode_lock.UnlockExclusive();
  m_root_lock.UnlockExclusive();
}

// Releases whatever an open has acquired, complete or not. Once the files are unmapped, the
// addresses in m_chunks and chunk pointers still held elsewhere are dead.
void Media::_CloseFiles() {
  for (uint32_t i = MEDIA_COUNT; i-- > 0;) m_files[i].unmapFile();
  if (m_chunks) pf::Unmap(m_chunks, m_chunks_capacity * sizeof(uint64_t));
  m_chunks = nullptr;
  m_chunks_capacity = 0;
  m_chunk_count = 0;
  std::free(hd);
  hd = nullptr;
  if (m_log) std::fclose(m_log);
  m_log = nullptr;
  LogChunk::FreeList(m_head);
  m_head = m_tail = nullptr;
  LogChunk::FreeList(m_retained);
  m_retained = nullptr;
  // Closing: no reader is left.
  {
    std::lock_guard<std::mutex> g(m_retire_lock);
    for (RetiredLog& r : m_retired) LogChunk::FreeList(r.log);
    m_retired.clear();
    m_retired_count.store(0);
  }
  // Only a failed open still has its directory here: Close and DropStore close and delete it
  // earlier, while the store is mapped.
  if (m_root_directory) {
    delete m_root_directory;
    m_root_directory = nullptr;
  }
}

void Media::Close() {
  if (!m_open) return;
  Log("-- prepare store close %s\n", m_path.c_str());
  // Closing would unmap pages that a running transaction still uses, so this crashes instead of
  // returning an error.
  if (m_active_transaction.load() != 0 || m_transaction_state.load() != 0)
    Crash(__FILE__, __LINE__, "m_active_transaction == 0 && m_transaction_state == None");
  platform::ExclusiveGuard commit(m_commit_lock);
  WaitPendingCommit();
  WaitPendingCommit();
  commit.Unlock();
  // The directory's Close receives the Media while header, table and views still exist, so it has
  // to come before _CloseFiles.
  if (m_root_directory) {
    m_root_directory->Close(*this);
    delete m_root_directory;
    m_root_directory = nullptr;
  }
  _LockAll();
  // What is still in the dirty log at this point is dropped, not committed.
  LogChunk::FreeList(m_head);
  m_head = m_tail = nullptr;
  m_dirty_count = 0;
  Log("-- closing store %s\n", m_path.c_str());
  m_open = false;
  _UnlockAll();
  _CloseFiles();
}

int32_t Media::DropStore() {
  // Only the holder of the last reference may drop the store, because the files vanish beneath any
  // other user.
  if (m_cRef.load() != 1 || !(m_options & OPT_READ_WRITE) || !m_open) return E_FAIL;
  platform::ExclusiveGuard commit(m_commit_lock);
  WaitPendingCommit();
  commit.Unlock();
  // Kept now, because _CloseFiles frees hd.
  uint32_t n = hd ? hd->extension_count : 1;
  if (m_root_directory) {
    m_root_directory->Close(*this);
    delete m_root_directory;
    m_root_directory = nullptr;
  }
  platform::ExclusiveGuard chunks(m_chunk_lock);
  platform::ExclusiveGuard dirty(m_dirty_lock);
  LogChunk::FreeList(m_head);
  m_head = m_tail = nullptr;
  m_dirty_count = 0;
  dirty.Unlock();
  chunks.Unlock();
  // The files the header names, and those this store made since (a growth
  // rolled back): nothing else that merely has a similar name.
  std::bitset<MEDIA_COUNT> ours;
  // Must be read before _CloseFiles unmaps the views. With 2 files in the header and file 2 still
  // mapped from a growth rolled back, bits 0, 1 and 2 are set.
  for (uint32_t i = 0; i < MEDIA_COUNT; ++i) ours.set(i, i < n || m_files[i].isValid());
  m_open = false;
  _CloseFiles();
  if (m_mode == MODE_VOLATILE) return S_OK_;
  bool ok = true;
  std::string jn = m_path + ".journal";
  // A file that cannot be removed is reported and the others are still tried; the result is then
  // E_FAIL. The main file goes last, and the text log is not removed.
  if (pf::FileExists(jn.c_str()) && !pf::FileRemove(jn.c_str())) {
    std::fprintf(stderr, "** cannot remove file %s\n", jn.c_str());
    ok = false;
  }
  // Only the files the header names: a "%s.N" beyond them is not this store's.
  for (uint32_t i = 1; i < MEDIA_COUNT; ++i) {
    std::string name = FileName(m_path, i);
    if (!ours.test(i) || !pf::FileExists(name.c_str())) continue;
    if (!pf::FileRemove(name.c_str())) {
      std::fprintf(stderr, "** cannot remove file %s\n", name.c_str());
      ok = false;
    }
  }
  if (!pf::FileRemove(m_path.c_str())) {
    std::fprintf(stderr, "** cannot remove file %s\n", m_path.c_str());
    return E_FAIL;
  }
  return ok ? S_OK_ : E_FAIL;
}

// The shards are locked one after another, so while other threads add or remove descriptors the
// sum may match no single moment.
size_t Media::DescriptorCount() {
  size_t n = 0;
  for (DescriptorShard& shard : m_descriptors) {
    platform::SharedGuard descriptors(shard.lock);
    n += shard.map.size();
  }
  return n;
}

void Media::Crash(const char* source, int line, const char* expression) {
  std::FILE* out = LogTarget();
  std::fprintf(out, "\n** assertion failed: %s at %s:%d\n", expression, source, line);
  if (!m_path.empty()) std::fprintf(out, "** crashing while handling %s hd=%p\n", m_path.c_str(), static_cast<void*>(hd));
  std::fprintf(out, "** store hd=%p is corrupted\n", static_cast<void*>(hd));
  if (hd) {
    std::fprintf(out, "** mark store as not usable anymore (to prevent any commit)\n");
    std::fprintf(out, "-- store header is magic=%x version=%d log2_chunk=%u chunk_size=%u.\n", hd->magic, hd->version,
                 hd->log2_chunk, hd->chunk_size);
    // Only the heap copy is marked here, not the header in the mapped file.
    hd->magic = MediaHeader::SICK_MAGIC;
    std::fprintf(out, "-- store header is now sick magic=%x version=%d log2_chunk=%u chunk_size=%u.\n", hd->magic,
                 hd->version, hd->log2_chunk, hd->chunk_size);
    std::fprintf(out, "-- trying to unload any %d mappedFile to prevent more damage.\n", hd->extension_count);
    // From here on, a thread that touches a chunk faults instead of changing a file. The rest of
    // the report can use only memory outside the views, such as hd and the dirty log.
    for (uint32_t i = MEDIA_COUNT; i-- > 0;) m_files[i].unmapFile();
    uint32_t slots = 0;
    for (LogChunk* c = m_head; c; c = c->next) slots += c->count;
    if (m_head) std::fprintf(out, "-- uncommited log contains %d chunks\n", slots);
    if (m_root_directory) m_root_directory->ReportOpenDescriptors(*this, out);
  }
  std::fflush(out);
  tvr::crash(source, line, expression);
}

// The transaction lock admits one writer or several readers. The added reference keeps the Media
// alive until LeaveTransaction, which must get the same `write` value to release the right kind of
// lock.
void Media::EnterTransaction(bool write) {
  AddRef();
  if (write) {
    m_transaction_lock.LockExclusive();
  } else {
    m_transaction_lock.LockShared();
  }
  std::unique_lock<std::mutex> g(m_transaction_state_lock);
  if (!write) {
    // A reader waits for admitted write operations to end: their pages must
    // stay writable until they are done (see BeginWrite).
    m_readers_waiting.fetch_add(1);
    // BeginWrite refuses new operations while m_readers_waiting is above 0, so the admitted ones
    // run out. The wait gives up the state lock while it sleeps, which EndWrite needs for its
    // wake-up.
    m_write_ops_done.wait(g, [this] { return m_write_ops.load() == 0; });
  }
  // Only the first transaction sets the state. With two readers the count goes to 1, then 2, and
  // the state stays Read until the last one leaves.
  if (m_active_transaction.fetch_add(1) == 0)
    m_transaction_state.store(static_cast<uint32_t>(write ? TransactionState::Write : TransactionState::Read));
  if (!write) m_readers_waiting.fetch_sub(1);
}

void Media::LeaveTransaction(bool write) {
  {
    std::lock_guard<std::mutex> g(m_transaction_state_lock);
    // The state is cleared before the transaction lock is let go. The other way round, a writer
    // could enter while the count is still 1 and run its whole transaction with the state at Read.
    if (m_active_transaction.fetch_sub(1) == 1) m_transaction_state.store(0);
  }
  if (write) {
    m_transaction_lock.UnlockExclusive();
  } else {
    m_transaction_lock.UnlockShared();
  }
  // Comes last because it may delete this Media.
  Release();
}

// The count goes up before the readers are looked at, and a reader raises
// its waiting count before it reads the count of operations: of two racing
// threads at least one sees the other. A reader sets the Read state before
// it lowers its waiting count, so the waiting count is read first: seen at
// 0 after the reader went in, the state already reads Read.
bool Media::BeginWrite() {
  m_write_ops.fetch_add(1);
  const bool waiting = m_readers_waiting.load() != 0;
  // Only readers, waiting or inside, refuse an operation; a Write transaction does not.
  if (waiting || m_transaction_state.load() == static_cast<uint32_t>(TransactionState::Read)) {
    // EndWrite also wakes a reader that saw this short-lived increment and went to sleep; a bare
    // decrement could leave it waiting.
    EndWrite();
    return false;
  }
  return true;
}

void Media::EndWrite() {
  // Only the operation that brings the count to 0 wakes readers. Taking the lock closes the gap
  // between a reader's test of the count and its sleep, where a notification would be lost.
  if (m_write_ops.fetch_sub(1) == 1 && m_readers_waiting.load() != 0) {
    std::lock_guard<std::mutex> g(m_transaction_state_lock);
    m_write_ops_done.notify_all();
  }
}

namespace {
// The thread's innermost scope; m_outer links to the enclosing ones, which may belong to other
// stores.
thread_local const WriteScope* t_write_scope = nullptr;
}  // namespace

// A scope inside an admitted one on the same Media does not ask again. BeginWrite would refuse it
// as soon as a reader waits, and the outer operation, for which that reader is waiting, would fail
// half-way.
WriteScope::WriteScope(Media* m) : m_media(m), m_outer(t_write_scope) {
  t_write_scope = this;
  if (!m) return;
  for (const WriteScope* s = m_outer; s; s = s->m_outer)
    if (s->m_media == m && s->m_ok) return;
  m_ok = m->BeginWrite();
  m_counted = m_ok;
}

// Gives back only what this scope counted, so a nested scope leaves the outer admission standing.
// Scopes must end in reverse order on the thread that opened them, or the chain would point to a
// dead scope.
WriteScope::~WriteScope() {
  if (m_counted) m_media->EndWrite();
  t_write_scope = m_outer;
}

}  // namespace tvr::store
