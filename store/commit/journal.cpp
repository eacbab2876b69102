// The journal: writing it, applying pages to the mapped files, replaying it
// when a store opens, and removing or keeping it.
#include <lz4.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/le.h"
#include "base/platform/file_map.h"
#include "store/commit/commit_fault.h"
#include "store/commit/dirty.h"
#include "store/commit/journal.h"
#include "store/media/log2.h"
#include "tvr/crash.h"
#include "tvr/result.h"

namespace tvr::store {

namespace pf = tvr::platform;

namespace Journal {

namespace {

// Sequential writes through a 128 KiB buffer.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : m_fd(fd), m_buf(0x20000) {}
  // Copies into the buffer and writes it out only when it is full and more bytes are left, so up
  // to 0x20000 bytes can stay behind until Flush is called. Putting 300000 bytes into an empty
  // buffer takes 131072, 131072 and then 37856, with two flushes on the way.
  bool Put(const void* data, uint64_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      if (m_used == m_buf.size() && !Flush()) return false;
      uint64_t take = std::min<uint64_t>(n, m_buf.size() - m_used);
      std::memcpy(m_buf.data() + m_used, p, take);
      m_used += take;
      p += take;
      n -= take;
    }
    return m_ok;
  }
  // A failed write is remembered in m_ok, which never goes back to true, so the last Flush also
  // reports failures of earlier ones. Nothing flushes on destruction.
  bool Flush() {
    if (m_used && !pf::FileWrite(m_fd, m_buf.data(), m_used)) m_ok = false;
    m_used = 0;
    return m_ok;
  }

 private:
  int m_fd;
  std::vector<uint8_t> m_buf;
  uint64_t m_used = 0;
  bool m_ok = true;
};

// The lower limit keeps a chunk a whole number of 4096-byte pages, which WriteChunk relies on.
// 4096 & 4095 is 0 and passes; 6144 & 6143 is 4096 and fails.
bool IsPowerOfTwoChunk(uint32_t cs) {
  return cs >= 4096 && cs <= (1u << Media::MAX_LOG2_CHUNK) && (cs & (cs - 1)) == 0;
}

// Writes a whole chunk into its place in the store files of header `hd`.
bool WriteChunk(Media& m, const MediaHeader& hd, uint32_t chunk, const uint8_t* data, uint32_t size, bool use_write,
                bool no_flush, std::bitset<Media::MEDIA_COUNT>* touched, bool only_changed) {
  // The file is looked up in the header passed in, not in m.hd: a commit job writes under its own
  // header while m.hd has already been replaced by a fresh copy.
  int32_t i = Media::FileOf(hd, chunk);
  if (i < 0) return false;
  MappedFile& f = m.m_files[i];
  // The offset counts from the file's first chunk: with base 100 and 65536-byte chunks, chunk 103
  // lies at 3 * 65536 = 196608.
  uint64_t off = uint64_t{chunk - hd.extension[i].extension_base} * size;
  if (!f.isValid() || off + size > f.size()) return false;
  uint8_t* target = f.base_memory() + off;
  uint32_t pages = size / 4096;
  // Positioned writes reach the page cache that the shared view shows, and
  // cost no page faults; private views (read-only stores) and anonymous
  // memory are written in place.
  bool via_file = f.hasFile() && m.m_mode != Media::MODE_READ_ONLY;
  // Written through the file, the chunk is compared through the file too:
  // reading it through the view would map every written page into the
  // process, so that a commit's memory grew by all it wrote.
  thread_local std::vector<uint8_t> back;
  const bool read_back = via_file || use_write;
  if (read_back && back.size() < size) back.resize(size);
  // A one-page chunk is written whole: reading it first to skip an unchanged
  // page would cost the call the write costs.
  const uint8_t* old = target;
  // A null `old` means there is nothing to compare with, either because the chunk has one page or
  // because the read failed; the mask then selects every page.
  if (read_back && only_changed) old = pages > 1 && f.readAt(off, back.data(), size) ? back.data() : nullptr;
  // One bit for each 4096-byte page, the lowest for the first.
  uint64_t mask = !only_changed ? ~uint64_t{0} : old ? pf::ChangedPages(data, old, size) : ~uint64_t{0};
  for (uint32_t p = 0; p < pages;) {
    if (!(mask >> p & 1)) {
      ++p;
      continue;
    }
    // Neighbouring changed pages go out as one write. With pages 1, 2 and 4 changed, the first run
    // has at = 4096 and len = 8192, the second at = 16384 and len = 4096.
    uint32_t q = p;
    while (q < pages && (mask >> q & 1)) ++q;
    uint64_t at = uint64_t{p} * 4096, len = uint64_t{q - p} * 4096;
    if (via_file || use_write) {
      if (!f.writeAt(off + at, data + at, len)) return false;
    } else {
      std::memcpy(target + at, data + at, len);
      pf::FileOpPoint();
    }
    if (!no_flush && !use_write && !MappedFile::flush(target + at, len)) return false;
    p = q;
  }
  // The whole chunk is read back, pages that were skipped included, so a wrong comparison or a
  // write that did not stick fails here instead of passing as written.
  if (read_back && (!f.readAt(off, back.data(), size) || std::memcmp(back.data(), data, size) != 0)) return false;
  // Marked even when no page had changed. The callers sync the files marked here, so a failed
  // chunk returns before this point.
  if (touched) touched->set(static_cast<size_t>(i));
  return true;
}

}  // namespace

std::string FileName(const Media& m) { return m.m_path + ".journal"; }

// The number is padded to eight digits: sequence 7 gives "-00000007.journal" after the store's
// path.
std::string KeptFileName(const Media& m, uint32_t sequence) {
  char num[16];
  std::snprintf(num, sizeof num, "%08u", sequence);
  return m.m_path + "-" + num + ".journal";
}

// zlib takes a 32-bit length, so longer data is fed in steps of at most 1 GiB; carrying `a` along
// gives the same sum as a single call. Callers start from 0, not from Adler-32's usual 1, and
// writer and reader must agree on that.
uint32_t Checksum(uint32_t adler, const void* data, uint64_t length) {
  const Bytef* p = static_cast<const Bytef*>(data);
  uLong a = adler;
  while (length > 0) {
    uInt n = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
    a = adler32(a, p, n);
    p += n;
    length -= n;
  }
  return static_cast<uint32_t>(a);
}

// Covers page numbers, then the unpacked data, then the flags, for the first `count` slots only.
// ReadRecord repeats this order, so the two must change together.
uint32_t RecordChecksum(const LogChunk& log) {
  uint32_t a = Checksum(0, log.page, uint64_t{4} * log.count);
  a = Checksum(a, log.data, uint64_t{log.count} * log.chunk_size);
  return Checksum(a, log.flag, log.count);
}

// Lays out a 32-byte head (four words and the store id), the header image of one chunk, the
// records and a 12-byte trailer. Replay computes its offsets from these sizes.
bool Write(JournalContext& ctx, LogChunk* log) {
  Media& m = *ctx.m;
  std::string name = FileName(m);
  // Asked before the open, which creates the file: only a new name needs its directory synced at
  // the end.
  bool existed = pf::FileExists(name.c_str());
  int fd = pf::FileOpen(name.c_str(), pf::OpenMode::CreateTruncate);
  if (fd < 0) {
    m.Log("** cannot create journal %s\n", name.c_str());
    return false;
  }
  uint32_t cs = ctx.hd->chunk_size;
  BufferedFile out(fd);
  uint32_t head[4] = {MAGIC, cs, 0, Checksum(0, ctx.hd, cs)};
  bool ok = out.Put(head, sizeof head) && out.Put(ctx.hd->id, 16) && out.Put(ctx.hd, cs);
  std::vector<uint8_t> packed;
  for (LogChunk* c = log; c && ok; c = c->next) {
    // ReadRecord refuses a count of 0, so an empty record would make the whole journal corrupt.
    if (c->count == 0) continue;
    uint64_t raw = uint64_t{c->count} * c->chunk_size;
    int bound = LZ4_compressBound(static_cast<int>(raw));
    packed.resize(static_cast<size_t>(bound > 0 ? bound : 0));
    int n = bound > 0 ? LZ4_compress_default(reinterpret_cast<const char*>(c->data),
                                             reinterpret_cast<char*>(packed.data()), static_cast<int>(raw), bound)
                      : 0;
    // A packed size of 0 marks a record stored raw, used when LZ4 fails or saves nothing. For 32
    // slots of 4096 bytes, raw is 131072, and a packed result of that size or more is dropped.
    uint32_t csize = (n > 0 && static_cast<uint64_t>(n) < raw) ? static_cast<uint32_t>(n) : 0;
    uint32_t rh[3] = {c->count, RecordChecksum(*c), csize};
    // Slots with flag 0 are written too, so that slot s of the data still belongs to page[s] and
    // flag[s].
    ok = out.Put(rh, sizeof rh) && out.Put(c->page, uint64_t{4} * c->count) && out.Put(c->flag, c->count) &&
         (csize ? out.Put(packed.data(), csize) : out.Put(c->data, raw));
  }
  // As long as a record header, so Replay can read either with the same 12-byte read and tell them
  // apart by the first word.
  uint32_t trailer[3] = {TRAILER, 0, 0};
  ok = ok && out.Put(trailer, sizeof trailer) && out.Flush();
  // The journal is durable before any page of the store is touched.
  ok = ok && pf::FileSync(fd);
  pf::FileClose(fd);
  if (ok && !existed) ok = pf::DirectorySyncFor(name.c_str());
  if (!ok) m.Log("** cannot write journal %s\n", name.c_str());
  return ok;
}

// Writes one chunk to its file, then points the chunk table from the log copy back to the mapped
// file. After a failed write the table keeps pointing at the log copy.
bool ApplyPage(JournalContext& ctx, uint32_t chunk, const uint8_t* data, uint32_t size, bool from_log) {
  Media& m = *ctx.m;
  if (size != ctx.hd->chunk_size) m.Crash(__FILE__, __LINE__, "chunk_size == hd->chunk_size");
  int32_t i = Media::FileOf(*ctx.hd, chunk);
  if (i < 0) return false;
  uint64_t off = uint64_t{chunk - ctx.hd->extension[i].extension_base} * size;
  MappedFile& f = ctx.files[i];
  if (!f.isValid() || off + size > f.size()) return false;
  uint8_t* target = f.base_memory() + off;
  if (from_log && (m.m_options & Media::OPT_PROFILER) && pf::ChangedPages(data, target, size) == 0)
    m.Log("-- %u unchanged page\n", chunk);
  if (!WriteChunk(m, *ctx.hd, chunk, data, size, ctx.use_write != 0, ctx.no_flush != 0, &ctx.touched, true))
    return false;
  if (chunk != 0) {
    // An inline commit runs inside Media::Commit between _LockAll and _UnlockAll and sets
    // table_locked; only a job on a pool thread takes the lock here.
    if (!ctx.table_locked) m.m_chunk_lock.LockExclusive();
    // PrepareCommit left the bare slot address in the table, without the low dirty bit. If the
    // chunk was dirtied again since, the entry is a newer slot with that bit set, the exchange
    // fails and the newer copy stays in use.
    uint64_t expected = reinterpret_cast<uint64_t>(data);
    if (chunk < m.m_chunk_count)
      m.m_chunks[chunk].compare_exchange_strong(expected, reinterpret_cast<uint64_t>(target));
    if (!ctx.table_locked) m.m_chunk_lock.UnlockExclusive();
  }
  return true;
}

// The order is what makes a crash recoverable: new files, journal, header, chunks, sync, and only
// then removal of the journal. An E_FAIL return leaves the journal in place, and CommitJob::Run
// then marks the store unusable.
int32_t Commit(JournalContext& ctx, LogChunk* log) {
  Media& m = *ctx.m;
  uint32_t cs = ctx.hd->chunk_size;
  // New files are durable before a header that names them.
  if (ctx.new_files.any()) {
    bool ok = true;
    // `ok` stands last so that the remaining files are still synced after one has failed.
    for (uint32_t i = 0; i < Media::MEDIA_COUNT; ++i)
      if (ctx.new_files.test(i)) ok = ctx.files[i].sync() && ok;
    if (m.m_mode != Media::MODE_VOLATILE) ok = pf::DirectorySyncFor(m.m_path.c_str()) && ok;
    if (!ok) {
      m.Log("** cannot make the new files of %s durable\n", m.m_path.c_str());
      return E_FAIL;
    }
  }
  bool journal = !(m.m_options & Media::OPT_NO_JOURNAL);
  if (!journal) {
    if (m.HasLog()) m.Log("-- commit without journal\n");
  } else if (!Write(ctx, log)) {
    return E_FAIL;
  }
  if (ctx.fault) return ctx.fault->Apply(ctx, log);
  // With a journal, a crash from here on may leave the new header over old chunks; the journal,
  // already durable, holds those chunks for Replay.
  if (!ApplyPage(ctx, 0, reinterpret_cast<const uint8_t*>(ctx.hd), cs, false)) {
    m.Log("** cannot write the header of %s\n", m.m_path.c_str());
    return E_FAIL;
  }
  for (LogChunk* c = log; c; c = c->next) {
    for (uint32_t s = 0; s < c->count; ++s) {
      // Flag 0 marks a slot that lost the race in DirtifyPage; its copy was never entered in the
      // chunk table and must not reach the file.
      if (!c->flag[s]) continue;
      if (!ApplyPage(ctx, c->page[s], c->Slot(s), cs, true)) {
        m.Log("** cannot write chunk %u of %s\n", c->page[s], m.m_path.c_str());
        return E_FAIL;
      }
    }
  }
  // Every file written is durable before the journal goes.
  bool ok = true;
  for (uint32_t i = 0; i < Media::MEDIA_COUNT; ++i)
    if (ctx.touched.test(i)) ok = ctx.files[i].sync() && ok;
  if (!ok) {
    m.Log("** cannot make the store %s durable\n", m.m_path.c_str());
    return E_FAIL;
  }
  // The commit is durable either way; a journal that stays is stale from
  // the next commit on (the sequence advances), but it is said.
  if (journal && !Finish(m, ctx.hd->journal_sequence))
    std::fprintf(stderr, "** commit#%u of %s: the journal could not be removed\n", m.m_commit_number,
                 m.m_path.c_str());
  return 0;
}

// Writes the dirty log and the header straight into the files, without a journal. The header goes
// last, after the chunks are synced, so it never reaches its file ahead of the chunks it
// describes.
bool CommitFormat(Media& m) {
  const uint32_t cs = m.m_chunk_size;
  const bool use_write = m.m_mode == Media::MODE_USE_WRITE;
  const bool no_flush = (m.m_options & Media::OPT_NO_FLUSH) != 0;
  std::bitset<Media::MEDIA_COUNT> touched;
  for (LogChunk* c = m.m_head; c; c = c->next) {
    for (uint32_t s = 0; s < c->count; ++s) {
      if (!c->flag[s]) continue;
      const uint32_t page = c->page[s];
      if (!WriteChunk(m, *m.hd, page, c->Slot(s), cs, use_write, no_flush, &touched, false)) return false;
      // A plain store, unlike the exchange in ApplyPage, and the log is freed below without
      // RetireLog: no other thread may be writing or reading these chunks meanwhile.
      m.m_chunks[page].store(reinterpret_cast<uint64_t>(m.FileAddress(page)), std::memory_order_release);
    }
  }
  LogChunk::FreeList(m.m_head);
  m.m_head = m.m_tail = nullptr;
  m.m_dirty_count = 0;
  bool ok = true;
  for (uint32_t i = 0; i < Media::MEDIA_COUNT; ++i)
    if (touched.test(i)) ok = m.m_files[i].sync() && ok;
  if (!ok) return false;
  if (!WriteChunk(m, *m.hd, 0, reinterpret_cast<const uint8_t*>(m.hd), cs, use_write, no_flush, nullptr, false))
    return false;
  if (!m.m_files[0].sync()) return false;
  if (m.m_mode != Media::MODE_VOLATILE && !pf::DirectorySyncFor(m.m_path.c_str())) return false;
  // Only the main file's mark is cleared; other new files stay marked, and the next commit syncs
  // them.
  m.m_new_files.reset(0);
  return true;
}

// Takes the journal away from the name Replay opens, by deleting it or by renaming it when
// journals are kept.
bool Finish(Media& m, uint32_t sequence) {
  std::string name = FileName(m);
  if (m.m_options2 & Media::OPT2_KEEP_JOURNAL) {
    // Media::Commit has already raised the sequence, so the kept file bears the number from before
    // the commit: 8 gives 00000007, and 0 stays 0 instead of wrapping.
    std::string kept = KeptFileName(m, sequence ? sequence - 1 : 0);
    if (!pf::FileRename(name.c_str(), kept.c_str())) {
      m.Log("** cannot rename journal %s to %s\n", name.c_str(), kept.c_str());
      return false;
    }
    return true;
  }
  if (!pf::FileRemove(name.c_str())) {
    m.Log("** cannot remove journal %s\n", name.c_str());
    return false;
  }
  return true;
}

namespace {

// Reused from record to record, so bytes and entries beyond the current record's sizes may be left
// over from an earlier one.
struct RecordBuffers {
  std::vector<uint8_t> packed;
  std::vector<uint8_t> data;
  uint32_t page[LOGGING_CHUNK];
  uint8_t flag[LOGGING_CHUNK];
  uint32_t count = 0;
};

// Reads and verifies the record at `offset`; its length in `length`.
uint32_t ReadRecord(int fd, uint64_t offset, uint64_t end, const uint32_t rh[3], uint32_t cs, uint32_t max_chunk,
                    RecordBuffers& b, uint64_t& length) {
  uint32_t count = rh[0];
  // Checked before any read, since the page and flag arrays hold LOGGING_CHUNK entries.
  if (count == 0 || count > LOGGING_CHUNK) return RECORD_BAD_COUNT;
  b.count = count;
  uint64_t pos = offset + 12;
  uint64_t got = 0;
  // `end` is where the trailer starts, so no part of a record may reach into it.
  if (pos + uint64_t{4} * count > end || !pf::FileReadAt(fd, pos, b.page, uint64_t{4} * count, got) ||
      got != uint64_t{4} * count)
    return RECORD_SHORT_PAGES;
  pos += uint64_t{4} * count;
  if (pos + count > end || !pf::FileReadAt(fd, pos, b.flag, count, got) || got != count) return RECORD_SHORT_FLAGS;
  pos += count;
  uint64_t raw = uint64_t{count} * cs;
  b.data.resize(raw);
  uint32_t csize = rh[2];
  if (csize) {
    int bound = LZ4_compressBound(static_cast<int>(raw));
    // Bounding the packed size before the resize keeps a damaged length from causing a huge
    // allocation.
    if (bound <= 0 || csize > static_cast<uint32_t>(bound)) return RECORD_BAD_COMPRESSED;
    if (pos + csize > end) return RECORD_SHORT_COMPRESSED;
    b.packed.resize(csize);
    if (!pf::FileReadAt(fd, pos, b.packed.data(), csize, got) || got != csize) return RECORD_SHORT_COMPRESSED;
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(b.packed.data()), reinterpret_cast<char*>(b.data.data()),
                                static_cast<int>(csize), static_cast<int>(raw));
    // A shorter result would leave old bytes in the rest of the reused buffer, so only the exact
    // size is accepted.
    if (n < 0 || static_cast<uint64_t>(n) != raw) return RECORD_BAD_COMPRESSED;
    pos += csize;
  } else {
    if (pos + raw > end || !pf::FileReadAt(fd, pos, b.data.data(), raw, got) || got != raw) return RECORD_SHORT_RAW;
    pos += raw;
  }
  for (uint32_t s = 0; s < count; ++s) {
    // Page 0 is refused because the header travels as the image after the head, not in a record.
    if (b.page[s] == 0 || b.page[s] >= max_chunk || b.flag[s] > 1) return RECORD_BAD_PAGE;
  }
  uint32_t a = Checksum(0, b.page, uint64_t{4} * count);
  a = Checksum(a, b.data.data(), raw);
  a = Checksum(a, b.flag, count);
  if (a != rh[1]) return RECORD_BAD_CHECKSUM;
  // Set only on success. Two raw slots of 4096 bytes give 12 + 8 + 2 + 8192 = 8214.
  length = pos - offset;
  return RECORD_OK;
}

}  // namespace

// MODE_STRUCTURE only verifies the journal, MODE_DEEP also compares it with the store and counts
// differences, and MODE_APPLY writes them. The journal file itself stays in place whatever the
// result.
uint32_t Replay(Media& m, uint32_t mode) {
  std::string name = FileName(m);
  int fd = pf::FileOpen(name.c_str(), pf::OpenMode::Read);
  if (fd < 0) return REPLAY_NONE;
  std::FILE* out = m.LogTarget();
  bool corrupt = false;
  uint32_t records = 0, ops = 0, changes = 0;
  uint64_t jsize = 0;
  pf::FileSizeOf(fd, jsize);
  uint8_t head[32];
  uint64_t got = 0;
  uint32_t cs = 0;
  std::vector<uint8_t> image_buf;
  MediaHeader* image = nullptr;
  // With a damaged store header there is no id or sequence to compare with, so those tests are
  // skipped and the journal is judged by its own contents.
  bool store_valid = m.hd && m.hd->Check();
  if (!pf::FileReadAt(fd, 0, head, 32, got) || got != 32) {
    std::fprintf(out, "** journal header is corrupted beyond repair\n");
    corrupt = true;
  } else {
    cs = le::Load32(head + 4);
    // The chunk size is tested before it sizes a buffer, and it cannot exceed the main file.
    if (le::Load32(head) != MAGIC || le::Load32(head + 8) != 0 || !IsPowerOfTwoChunk(cs) || cs > m.m_files[0].size()) {
      corrupt = true;
    } else if (store_valid && (cs != m.hd->chunk_size || std::memcmp(head + 16, m.hd->id, 16) != 0)) {
      std::fprintf(out, "** journal %s belongs to another store\n", name.c_str());
      corrupt = true;
    }
    if (!corrupt) {
      image_buf.resize(cs);
      image = reinterpret_cast<MediaHeader*>(image_buf.data());
      if (!pf::FileReadAt(fd, 32, image_buf.data(), cs, got) || got != cs ||
          Checksum(0, image_buf.data(), cs) != le::Load32(head + 12) || image->chunk_size != cs ||
          std::memcmp(image->id, head + 16, 16) != 0 || !image->Validate(nullptr)) {
        corrupt = true;
      } else if (store_valid && image->journal_sequence < m.hd->journal_sequence) {
        // Equal sequences are not stale: a commit that stopped after writing its header leaves
        // store and journal both at, say, 8, and must still be replayed. A store at 9 rejects
        // journal 8.
        std::fprintf(out, "** journal %s is stale: sequence %u is behind the store's %u\n", name.c_str(),
                     image->journal_sequence, m.hd->journal_sequence);
        corrupt = true;
      }
    }
    if (corrupt) std::fprintf(out, "** journal header is corrupted beyond repair\n");
  }
  uint64_t end = 0;
  if (!corrupt) {
    uint8_t tail[12];
    // The trailer is looked for before anything is applied, so a journal whose writing was cut
    // short never touches the store. With 4096-byte chunks the shortest journal is 32 + 4096 + 12
    // = 4140 bytes.
    if (jsize < 32 + uint64_t{cs} + 12 || !pf::FileReadAt(fd, jsize - 12, tail, 12, got) || got != 12) {
      std::fprintf(out, "!! corrupted trailing record magic=%x <=> 0x12345678 \n", 0u);
      corrupt = true;
    } else if (le::Load32(tail) != TRAILER || le::Load32(tail + 4) != 0 || le::Load32(tail + 8) != 0) {
      std::fprintf(out, "!! corrupted trailing record magic=%x <=> 0x12345678 \n", le::Load32(tail));
      corrupt = true;
    }
    end = jsize - 12;
  }
  if (!corrupt && mode == MODE_APPLY) {
    // Map every file the committed header names before the main file's
    // header page is overwritten.
    if (cs != m.m_chunk_size) {
      // The header copy is one chunk long, so another chunk size needs a new buffer, and the size
      // and its logarithm must change with it.
      std::free(m.hd);
      m.hd = static_cast<MediaHeader*>(std::aligned_alloc(4096, cs));
      if (!m.hd) tvr::crash(__FILE__, __LINE__, "header copy allocation");
      m.m_chunk_size = cs;
      m.m_log2_chunk = FloorLog2(cs);
    }
    std::memcpy(m.hd, image, cs);
    if (!m.BuildChunkTable()) {
      std::fprintf(out, "** journal %s names store files that cannot be mapped\n", name.c_str());
      pf::FileClose(fd);
      return REPLAY_CORRUPT;
    }
    bool use_write = m.m_mode == Media::MODE_USE_WRITE;
    if (!WriteChunk(m, *image, 0, image_buf.data(), cs, use_write, m.m_mode == Media::MODE_READ_ONLY, nullptr, false)) {
      std::fprintf(out, "** cannot write the header of %s\n", m.m_path.c_str());
      pf::FileClose(fd);
      return REPLAY_CORRUPT;
    }
  }
  // The deep and apply modes read the store's chunks through this table.
  if (!corrupt && mode != MODE_STRUCTURE && !m.m_chunks) corrupt = true;
  RecordBuffers b;
  uint64_t offset = 32 + uint64_t{cs};
  while (!corrupt) {
    uint32_t rh[3];
    // An offset equal to `end` is allowed, since that is where the trailer is read.
    if (offset > end || !pf::FileReadAt(fd, offset, rh, 12, got) || got != 12) {
      std::fprintf(out, "!! invalid record#%u header size %u expecting %u\n", records + 1, static_cast<uint32_t>(got),
                   12u);
      corrupt = true;
      break;
    }
    ++records;
    if (rh[0] == TRAILER) {
      // A trailer mark is accepted only at the very end; anywhere earlier, records would be left
      // unread behind it.
      if (offset != end) {
        std::fprintf(out, "!! corrupted record#%u entry: %s:%d\n", records, "Journal", RECORD_BAD_COUNT);
        corrupt = true;
      }
      break;
    }
    uint64_t length = 0;
    uint32_t code = ReadRecord(fd, offset, end, rh, cs, image->max_chunk, b, length);
    if (code != RECORD_OK) {
      std::fprintf(out, "!! corrupted record#%u entry: %s:%d\n", records, "Journal", static_cast<int>(code));
      corrupt = true;
      break;
    }
    offset += length;
    for (uint32_t s = 0; s < b.count; ++s) {
      // Counts every slot, even those with flag 0, while `changes` counts only chunks that differ
      // from the store.
      ++ops;
      if (mode == MODE_STRUCTURE || !b.flag[s]) continue;
      const uint8_t* slot = b.data.data() + uint64_t{s} * cs;
      const uint8_t* cur = m.ChunkR(b.page[s]);
      // Chunks already in place are skipped, so replaying a partly applied journal again writes
      // only what is left. A chunk that cannot be read counts as changed.
      if (cur && std::memcmp(cur, slot, cs) == 0) continue;
      ++changes;
      if (mode == MODE_APPLY) {
        bool use_write = m.m_mode == Media::MODE_USE_WRITE;
        if (!WriteChunk(m, *m.hd, b.page[s], slot, cs, use_write, m.m_mode == Media::MODE_READ_ONLY, nullptr, true)) {
          std::fprintf(out, "** cannot write chunk %u of %s\n", b.page[s], m.m_path.c_str());
          pf::FileClose(fd);
          return REPLAY_CORRUPT;
        }
      }
    }
  }
  pf::FileClose(fd);
  const char* mode_name = mode == MODE_STRUCTURE ? "structure check" : mode == MODE_DEEP ? "deep check"
                          : mode == MODE_APPLY ? "apply" : "(unknown)";
  std::fprintf(out, "-- journal %s on %s : %u records %u ops replayed, %u change.\n", mode_name, name.c_str(), records,
               ops, changes);
  if (corrupt) std::fprintf(out, "** journal %s is corrupted.\n", name.c_str());
  std::fflush(out);
  if (corrupt) return REPLAY_CORRUPT;
  // Only the deep check reports differences this way; after applying, changed chunks still give
  // REPLAY_VALID.
  return (mode == MODE_DEEP && changes) ? REPLAY_CHANGED : REPLAY_VALID;
}

}  // namespace Journal

}  // namespace tvr::store
