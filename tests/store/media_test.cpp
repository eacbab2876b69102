// Opening, creating, growing, closing, reopening and dropping stores in every
// option mode; refusing second writers and damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/media/media.h"
#include "support/media_support.h"
#include "tvr/result.h"

using tvr::store::CommitInfo;
using tvr::store::Media;
using tvr::store::MediaHeader;
using tvr::testing::FileExistsAt;
using tvr::testing::FileSizeAt;
using tvr::testing::ReadWholeFile;
using tvr::testing::ScratchDir;
using tvr::testing::WriteWholeFile;

using tvr::E_FAIL;

namespace {


using Ref = tvr::testing::MediaRef;

// Takes stores through creation, growth, commit, close and reopening, and checks what the files
// hold at each stage. Option words go in through Configure before Open. Fill then obtains a
// writable chunk from DirtifyPage and writes a pattern made from a seed, which Holds later
// recomputes and compares. Changes last only once Commit has run, so tests commit, let the Ref
// close the store, and open it again to look. MakeStore does the first half of that for tests that
// start from an existing store, and RefusedEveryWay opens damaged ones.
void Fill(Media& m, uint32_t chunk, uint32_t seed) {
  uint8_t* p = m.DirtifyPage(chunk);
  ASSERT_NE(nullptr, p);
  for (uint32_t i = 0; i < m.m_chunk_size; i += 4) {
    uint32_t v = seed * 2654435761u + i;
    std::memcpy(p + i, &v, 4);
  }
}

// Reads through ChunkR, so checking does not mark the chunk dirty. It returns a bool instead of
// asserting, which lets callers name the failing chunk or expect a mismatch.
bool Holds(Media& m, uint32_t chunk, uint32_t seed) {
  const uint8_t* p = m.ChunkR(chunk);
  if (!p) return false;
  for (uint32_t i = 0; i < m.m_chunk_size; i += 4) {
    // This must stay the same formula as in Fill. The product wraps at 32 bits: seed 1 starts with
    // 2654435761 and seed 2 with 1013904226, so a chunk filled from the wrong seed fails at its
    // first word. Adding i also makes words that moved within a chunk show up.
    uint32_t v = seed * 2654435761u + i, got;
    std::memcpy(&got, p + i, 4);
    if (got != v) return false;
  }
  return true;
}

// The words are parsed in the given order, and the order can change the outcome, as OptionWords
// shows. A failed ASSERT only leaves this function.
void Configure(Media& m, const std::vector<std::string>& words) {
  for (const auto& w : words) ASSERT_EQ(0, m.ParseOption(w.c_str())) << w;
}

// Creates the store at p, allocates `chunks` chunks (with `first`, the first
// is filled from seed 1 and its number kept there), commits and closes it.
void MakeStore(const std::string& p, const std::vector<std::string>& words = {}, uint64_t size = 0,
               uint8_t log2 = 0, int chunks = 0, uint32_t* first = nullptr) {
  // The asserts in this helper return to the caller without ending the test, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  Ref r;
  Configure(*r.m, words);
  ASSERT_EQ(0, r->Open(p.c_str(), size, log2, 0));
  for (int i = 0; i < chunks; ++i) {
    uint32_t c = r->AllocChunk();
    if (i == 0 && first) {
      // Only the first chunk gets contents; the others are allocated just to use up space and
      // force extension files.
      Fill(*r.m, c, 1);
      *first = c;
    }
  }
  CommitInfo info;
  // Closing discards whatever is not committed, so without this the allocations and the filled
  // chunk would be lost when r goes out of scope.
  r->Commit(info);
}

// Opens the damaged store at p each of three ways (read-write, with
// "read-only", OpenReadOnly): each must refuse it and leave `file` holding
// `bytes`. What the read-write open wrote on stderr goes to *err.
void RefusedEveryWay(const std::string& p, const std::string& file, const std::vector<uint8_t>& bytes,
                     std::string* err) {
  for (int variant = 0; variant < 3; ++variant) {
    // A fresh Media for each round keeps options and state of one way of opening out of the next.
    Ref r;
    if (variant == 1) {
      ASSERT_EQ(0, r->ParseOption("read-only"));
    }
    // Only one stderr capture can be active at a time, so it covers just the open and ends before
    // the checks below.
    testing::internal::CaptureStderr();
    int32_t rc = variant == 2 ? r->OpenReadOnly(p.c_str()) : r->Open(p.c_str(), 0, 0, 0);
    std::string text = testing::internal::GetCapturedStderr();
    if (variant == 0) *err = text;
    EXPECT_EQ(E_FAIL, rc) << variant;
    // Comparing after each open ties a changed file to the way of opening that changed it.
    EXPECT_EQ(bytes, ReadWholeFile(file)) << variant;
  }
}

}  // namespace

TEST(Media, OptionWords) {
  Media m;
  EXPECT_EQ(Media::MODE_READ_WRITE, m.m_mode);
  EXPECT_EQ(Media::OPT_READ_WRITE | Media::OPT_ASYNC_COMMIT, m.m_options);
  EXPECT_EQ(E_FAIL, m.ParseOption("no-such-word"));
  // Words are matched whole, so a trailing space makes a known word unknown.
  EXPECT_EQ(E_FAIL, m.ParseOption("no-log "));
  {
    Media a;  // "no-journal" needs synchronous commits first
    // The word is accepted, as Configure asserts, but has no effect because commits are still
    // asynchronous when it is parsed. Turning them synchronous afterwards does not bring it back.
    Configure(a, {"no-journal", "no-async-commit"});
    EXPECT_EQ(0, a.m_options & Media::OPT_NO_JOURNAL);
    Media b;
    Configure(b, {"no-async-commit", "no-journal"});
    EXPECT_NE(0, b.m_options & Media::OPT_NO_JOURNAL);
    Media c;
    // The forced form sets the option even while commits are asynchronous.
    Configure(c, {"force-no-journal"});
    EXPECT_NE(0, c.m_options & Media::OPT_NO_JOURNAL);
  }
  {
    Media a;
    EXPECT_EQ(0, a.ParseOption("direct-write"));
    EXPECT_EQ(0, a.ParseOption("read-only"));
    // Read-only replaces the earlier direct-write, but the reverse is refused: once a store is set
    // to read-only, a later word cannot make it writable, and the mode stays as it was.
    EXPECT_EQ(E_FAIL, a.ParseOption("direct-write"));
    EXPECT_EQ(Media::MODE_READ_ONLY, a.m_mode);
    EXPECT_EQ(Media::OPT_READ_ONLY | Media::OPT_NO_FLUSH | Media::OPT_NO_JOURNAL | Media::OPT_ASYNC_COMMIT,
              a.m_options);
  }
  {
    Media a;
    Configure(a, {"volatile", "tiny-store", "keep-journal", "dirty-page-profiler", "use-write"});
    EXPECT_EQ(Media::MODE_USE_WRITE, a.m_mode);
    EXPECT_EQ(1, a.m_options2);
    EXPECT_NE(0, a.m_options & Media::OPT_PROFILER);
    EXPECT_NE(0, a.m_options & Media::OPT_TINY);
  }
}

TEST(Media, DefaultStoreIsOne32MiBFileOf4KiBChunks) {
  ScratchDir dir;
  std::string p = dir.file("s");
  Ref r;
  // Zeros for the size and log2 arguments select the defaults: 32 MiB and 4 KiB chunks.
  ASSERT_EQ(0, r->Open(p.c_str(), 0, 0, 0));
  EXPECT_EQ(32ull << 20, FileSizeAt(p));
  EXPECT_EQ(4096u, r->m_chunk_size);
  EXPECT_EQ(1u, r->hd->extension_count);
  EXPECT_TRUE(FileExistsAt(p + ".log"));
  EXPECT_EQ(128ull << 20, r->m_next_extension_size);
}

TEST(Media, RefusesChunksAbove256KiB) {
  ScratchDir dir;
  Ref r;
  // The limit of 256 KiB is a log2 of 18. The value 19 is refused before any file is made.
  EXPECT_EQ(E_FAIL, r->Open(dir.file("s").c_str(), 0, 19, 0));
  EXPECT_FALSE(FileExistsAt(dir.file("s")));
}

// Every option mode: format, write, grow across extension files, commit,
// close, reopen and find the data.
TEST(Media, RoundTripInEveryMode) {
  const std::vector<std::vector<std::string>> modes = {
      {},
      {"read-write", "direct-write"},
      {"use-write"},
      {"no-async-commit"},
      {"keep-journal"},
      {"no-async-commit", "no-journal"},
      {"force-no-journal"},
      {"no-log"},
      {"no-flush-buffer"},
      {"tiny-store"},
      {"tiny-store", "use-write", "no-flush-buffer"},
      {"dirty-page-profiler"},
  };
  ScratchDir profile_dir;
  // The profile is directed into a scratch directory declared outside the loop, so the path stays
  // usable in every mode.
  tvr::store::SetDirtyPageProfilePath(profile_dir.file("profile.txt").c_str());
  for (const auto& words : modes) {
    std::string name;
    for (const auto& w : words) name += w + " ";
    SCOPED_TRACE(name);
    ScratchDir dir;
    std::string p = dir.file("s");
    std::vector<uint32_t> chunks;
    bool tiny = !words.empty() && words[0] == "tiny-store";
    {
      Ref r;
      Configure(*r.m, words);
      ASSERT_EQ(0, r->Open(p.c_str(), 0, 0, 0));
      // Enough chunks to need two extension files on a tiny store.
      uint32_t n = tiny ? 400 : 300;
      // A tiny store starts with 64 chunks, 5 of them used, and its first extension adds 256. That
      // makes 320, so 400 allocations reach into a second extension.
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t c = r->AllocChunk();
        ASSERT_NE(0u, c);
        chunks.push_back(c);
      }
      if (!tiny) {
        // An ordinary store has 8192 chunks and 300 allocations stay inside its first file, so
        // growth has to be asked for.
        ASSERT_EQ(0, r->ExpandMedia(1 << 20));
      }
      uint32_t c = r->AllocChunk();
      chunks.push_back(c);
      // Filling waits until all growth is done, so the writes cover chunks on both sides of the
      // file boundaries. Seeds start at 1, so a chunk left at zero cannot pass.
      for (uint32_t i = 0; i < chunks.size(); ++i) Fill(*r.m, chunks[i], i + 1);
      CommitInfo info;
      r->Commit(info);
      EXPECT_EQ(1u, info.status);
      EXPECT_GE(info.bytes, uint64_t{r->m_chunk_size} * chunks.size());
      // With asynchronous commits the work may still be running after Commit returns.
      r->WaitPendingCommit();
      EXPECT_GE(r->hd->extension_count, 2u);
    }
    // The store is closed here, and a clean close leaves no journal behind in any of the modes.
    EXPECT_FALSE(FileExistsAt(p + ".journal"));
    // The log file is absent exactly in the mode whose single word is "no-log".
    EXPECT_EQ(words.size() == 1 && words[0] == "no-log", !FileExistsAt(p + ".log"));
    Ref r;
    // No option words are given here: whatever mode wrote the store, a default open must read it,
    // including a tiny one.
    ASSERT_EQ(0, r->Open(p.c_str(), 0, 0, 0));
    for (uint32_t i = 0; i < chunks.size(); ++i) {
      ASSERT_TRUE(MediaHeader::IsAllocated(*r.m, chunks[i]));
      ASSERT_TRUE(Holds(*r.m, chunks[i], i + 1)) << "chunk " << chunks[i];
    }
    std::string why;
    EXPECT_TRUE(r->hd->Validate(&why)) << why;
  }
}

TEST(Media, ReadOnlyAndCopyOnWriteChangeNothing) {
  ScratchDir dir;
  std::string p = dir.file("s");
  uint32_t c = 0;
  ASSERT_NO_FATAL_FAILURE(MakeStore(p, {}, 0, 0, 1, &c));
  auto before = ReadWholeFile(p);
  for (const char* word : {"read-only", "copy-on-write"}) {
    Ref r;
    ASSERT_EQ(0, r->ParseOption(word));
    ASSERT_EQ(0, r->Open(p.c_str(), 0, 0, 0));
    EXPECT_TRUE(Holds(*r.m, c, 1));
    // Writing is allowed even in a read-only store; the changes stay in this process's memory and
    // do not reach the file.
    Fill(*r.m, c, 2);
    uint32_t d = r->AllocChunk();
    ASSERT_NE(0u, d);
    EXPECT_TRUE(Holds(*r.m, c, 2));
    CommitInfo info;
    r->Commit(info);
    // Status 0 means that nothing was committed, where a successful commit gives 1. Rollback
    // likewise answers 1 here and not 0.
    EXPECT_EQ(0u, info.status);
    EXPECT_EQ(1, r->Rollback());
    EXPECT_EQ(E_FAIL, r->DropStore());
  }
  // Both stores are closed by now, so this also catches anything written during the close.
  EXPECT_EQ(before, ReadWholeFile(p));
  // A read-only open of a missing store creates nothing.
  Ref r;
  ASSERT_EQ(0, r->ParseOption("read-only"));
  EXPECT_EQ(E_FAIL, r->Open(dir.file("none").c_str(), 0, 0, 0));
  EXPECT_FALSE(FileExistsAt(dir.file("none")));
}

TEST(Media, VolatileStoreUsesNoFiles) {
  ScratchDir dir;
  std::string p = dir.file("v");
  Ref r;
  ASSERT_EQ(0, r->ParseOption("volatile"));
  ASSERT_EQ(0, r->Open(p.c_str(), 0, 0, 0));
  EXPECT_EQ(2048u, r->hd->max_chunk);  // 8 MiB
  std::vector<uint32_t> cs;
  // With 2048 chunks and 257 in use from the start, 3000 allocations make the store grow in memory
  // as well.
  for (int i = 0; i < 3000; ++i) cs.push_back(r->AllocChunk());
  for (uint32_t i = 0; i < cs.size(); ++i) Fill(*r.m, cs[i], i);
  CommitInfo info;
  r->Commit(info);
  r->WaitPendingCommit();
  EXPECT_EQ(1u, info.status);
  for (uint32_t i = 0; i < cs.size(); ++i) ASSERT_TRUE(Holds(*r.m, cs[i], i));
  EXPECT_FALSE(FileExistsAt(p));
  EXPECT_FALSE(FileExistsAt(p + ".1"));
  // Dropping succeeds although there are no files to remove.
  EXPECT_EQ(0, r->DropStore());
  r.Close();
}

TEST(Media, SizeArgumentAddsOneExtensionOf512MiB) {
  ScratchDir dir;
  std::string p = dir.file("s");
  ASSERT_NO_FATAL_FAILURE(MakeStore(p));
  {
    Ref r;
    // The existing file has 32 MiB. Extension sizes step from 128 to 512 to 2048 MiB, and 128 is
    // not enough to reach 200, so one file of 512 MiB is added instead of several small ones.
    ASSERT_EQ(0, r->Open(p.c_str(), 200ull << 20, 0, 0));
    EXPECT_EQ(2u, r->hd->extension_count);
    // Growth adds free chunks only; the count is still the header plus 256 free-map chunks.
    EXPECT_EQ(257u, r->hd->allocated_chunks);
    EXPECT_EQ((512ull << 20) / 4096, r->hd->extension[1].extension_size);
    EXPECT_EQ(512ull << 20, FileSizeAt(p + ".1"));
    EXPECT_EQ(2048ull << 20, r->m_next_extension_size);
  }
}

TEST(Media, ExpandMediaAddsOneFileOfTheNextExtensionSize) {
  Ref r;
  ASSERT_EQ(0, r->ParseOption("volatile"));
  ASSERT_EQ(0, r->Open(nullptr, 0, 0, 0));
  // (requested bytes, chunks of the new file, next extension size after it)
  const struct {
    uint64_t bytes, chunks, next;
  } steps[] = {
      {1 << 20, (32ull << 20) / 4096, 128ull << 20},   // smaller than the next size: the next size
      {100ull << 20, (128ull << 20) / 4096, 512ull << 20},
      {0, (512ull << 20) / 4096, 2048ull << 20},        // 0 (an overflowed size): the next size
      {3000ull << 20, (2048ull << 20) / 4096, 2048ull << 20},  // capped at 2 GiB
  };
  uint32_t base = r->hd->max_chunk;
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(0, r->ExpandMedia(steps[i].bytes)) << i;
    EXPECT_EQ(i + 2, r->hd->extension_count);
    // A new file starts at the chunk number where the previous one ended. The bases run 2048,
    // 10240, 43008 and 174080, and the store ends at 698368 chunks.
    EXPECT_EQ(base, r->hd->extension[i + 1].extension_base) << i;
    EXPECT_EQ(steps[i].chunks, r->hd->extension[i + 1].extension_size) << i;
    EXPECT_EQ(steps[i].next, r->m_next_extension_size) << i;
    base += r->hd->extension[i + 1].extension_size;
  }
  EXPECT_EQ(base, r->hd->max_chunk);
  EXPECT_EQ(257u, r->hd->allocated_chunks);
}

// A rollback before the first commit returns to the formatted store (not to
// the zeros the file held before), and undoes the growth's step up of the
// next extension size.
TEST(Media, RollbackReturnsToTheFormattedStoreAndItsExtensionSize) {
  Ref r;
  ASSERT_EQ(0, r->ParseOption("volatile"));
  ASSERT_EQ(0, r->Open(nullptr, 0, 0, 0));
  const uint32_t chunks = r->hd->max_chunk;
  const uint64_t next = r->m_next_extension_size;
  ASSERT_EQ(0, r->ExpandMedia(1));
  ASSERT_NE(0u, r->AllocChunk());
  // One growth multiplies the next size by four, here from 32 to 128 MiB. Rollback has to undo
  // this value as well as the header.
  EXPECT_EQ(4 * next, r->m_next_extension_size);
  ASSERT_EQ(0, r->Rollback());
  EXPECT_EQ(MediaHeader::MAGIC, r->hd->magic);
  EXPECT_TRUE(r->hd->Validate(nullptr));
  EXPECT_EQ(chunks, r->hd->max_chunk);
  EXPECT_EQ(next, r->m_next_extension_size);
  ASSERT_EQ(0, r->ExpandMedia(1));
  // Growing again yields a file of the original 32 MiB, or 8192 chunks, which shows that the
  // restored size is really used.
  EXPECT_EQ(next / 4096, r->hd->extension[1].extension_size);
  EXPECT_NE(0u, r->AllocChunk());
  CommitInfo info;
  r->Commit(info);
  EXPECT_EQ(1u, info.status);
}

TEST(Media, LargerExistingFileKeepsItsSize) {
  ScratchDir dir;
  std::string p = dir.file("s");
  ASSERT_NO_FATAL_FAILURE(MakeStore(p, {}, 64ull << 20));
  Ref r;
  // The size argument is a minimum: 32 MiB neither cuts the 64 MiB file nor adds an extension, and
  // all 16384 chunks remain.
  ASSERT_EQ(0, r->Open(p.c_str(), 32ull << 20, 0, 0));
  EXPECT_EQ(1u, r->hd->extension_count);
  EXPECT_EQ(16384u, r->hd->max_chunk);
  EXPECT_EQ(64ull << 20, FileSizeAt(p));
}

TEST(Media, HeaderChunkSizeWins) {
  ScratchDir dir;
  std::string p = dir.file("s");
  ASSERT_NO_FATAL_FAILURE(MakeStore(p, {}, 0, 16));
  Ref r;
  // The caller asks for 4 KiB chunks but the stored header says 64 KiB. The header has to win,
  // because every chunk number in the file is counted in its units.
  ASSERT_EQ(0, r->Open(p.c_str(), 0, 12, 0));
  EXPECT_EQ(65536u, r->m_chunk_size);
  EXPECT_EQ(16u, r->m_log2_chunk);
  auto log = ReadWholeFile(p + ".log");
  EXPECT_NE(std::string::npos, std::string(log.begin(), log.end())
                                   .find("-- adjusting log2_chunk store (header:16) != (init:12).\n"));
}

TEST(Media, CloseDiscardsUncommittedChanges) {
  ScratchDir dir;
  std::string p = dir.file("s");
  uint32_t c;
  {
    Ref r;
    ASSERT_EQ(0, r->Open(p.c_str(), 0, 0, 0));
    c = r->AllocChunk();
    Fill(*r.m, c, 1);
    CommitInfo info;
    r->Commit(info);
    // Both kinds of uncommitted change are made: new contents in a committed chunk and a newly
    // allocated one. The block then ends without a second Commit.
    Fill(*r.m, c, 2);
    uint32_t d = r->AllocChunk();
    Fill(*r.m, d, 3);
  }
  Ref r;
  ASSERT_EQ(0, r->Open(p.c_str(), 0, 0, 0));
  EXPECT_TRUE(Holds(*r.m, c, 1));
  // The discarded chunk d was the one after c, so its bit must be clear again in the bitmap.
  EXPECT_FALSE(MediaHeader::IsAllocated(*r.m, c + 1));
}

TEST(Media, SecondWriterGetsAClearRefusal) {
  ScratchDir dir;
  std::string p = dir.file("s");
  Ref a;
  ASSERT_EQ(0, a->Open(p.c_str(), 0, 0, 0));
  CommitInfo info;
  a->Commit(info);
  a->WaitPendingCommit();
  // The snapshot is taken after the pending commit has finished, since a commit still being
  // written could change the file and spoil the comparison below.
  auto before = ReadWholeFile(p);
  {
    Ref b;
    testing::internal::CaptureStderr();
    EXPECT_EQ(E_FAIL, b->Open(p.c_str(), 0, 0, 0));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("in use")) << err;
  }
  {
    Ref b;
    ASSERT_EQ(0, b->ParseOption("read-only"));
    // Readers are turned away too while a writer has the store open.
    EXPECT_EQ(E_FAIL, b->Open(p.c_str(), 0, 0, 0));
  }
  {
    Ref b;
    EXPECT_EQ(E_FAIL, b->OpenReadOnly(p.c_str()));
  }
  EXPECT_EQ(before, ReadWholeFile(p));
  // Closing the first store gives up its lock, and the same path then opens normally.
  a.Close();
  Ref b;
  EXPECT_EQ(0, b->Open(p.c_str(), 0, 0, 0));
}

// Damaged and foreign files are refused without a crash and left unchanged.
TEST(Media, DamagedFilesAreRefusedAndLeftUnchanged) {
  ScratchDir dir;
  std::string good = dir.file("good");
  ASSERT_NO_FATAL_FAILURE(MakeStore(good, {"tiny-store"}, 0, 0, 100));  // 100 chunks add "good.1"
  const auto store = ReadWholeFile(good);
  ASSERT_EQ(256u << 10, store.size());
  // The vector is taken by value, so the good image stays intact for the other cases and calls can
  // be nested to change two fields.
  auto put32 = [](std::vector<uint8_t> b, size_t off, uint32_t v) {
    std::memcpy(b.data() + off, &v, 4);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Tells whether a good extension file is placed beside the damaged main file. Where it is, the
    // refusal has to come from the main file itself.
    bool keep_extension;
    const char* message;
  };
  std::vector<uint8_t> zeros_odd(300000, 0);
  std::vector<uint8_t> text(100, 'x');
  std::vector<uint8_t> half(store.begin(), store.begin() + store.size() / 2);
  auto bad_version = store;
  // Bytes 4 and 5 of the header are the version and log2_chunk, as the header layout test pins
  // them.
  bad_version[4] = 3;
  auto big_chunks = store;
  big_chunks[5] = 19;
  // Offset 304 is the extension count and 308 + 8 the base of the second file, which should be 64
  // and becomes 7. The last case claims 200000 chunks, more than the 131072 that a tiny store's
  // four map pages can describe. The odd zero file of 300000 bytes is not a multiple of 4096.
  const std::vector<Case> cases = {
      {"foreign magic", put32(store, 0, 0x12345678), true, "not understandable magic=12345678"},
      {"version 3", bad_version, true, "unsupported store version 3"},
      {"short text file", text, false, "not understandable"},
      {"zeros, not whole chunks", zeros_odd, false, "not understandable"},
      {"truncated main file", half, true, "header says"},
      {"extension count 200", put32(store, 304, 200), true, "inconsistent"},
      {"extension chain broken", put32(store, 308 + 8, 7), true, "inconsistent"},
      {"log2_chunk 19", big_chunks, true, "not understandable"},
      {"missing extension file", store, false, "missing or shorter"},
      {"max_chunk above max_block", put32(put32(store, 12, 200000), 20, 200000), true, "inconsistent"},
  };
  const auto ext = ReadWholeFile(good + ".1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the table gives each one its own path, so no file from an earlier case
    // is picked up.
    std::string p = dir.file(std::string("bad-") + std::to_string(&c - cases.data()));
    ASSERT_TRUE(WriteWholeFile(p, c.bytes));
    if (c.keep_extension) {
      ASSERT_TRUE(WriteWholeFile(p + ".1", ext));
    }
    std::string err;
    ASSERT_NO_FATAL_FAILURE(RefusedEveryWay(p, p, c.bytes, &err));
    if (c.message) {
      EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    }
    // A refused open must neither create a missing extension file nor remove one that is there.
    EXPECT_EQ(c.keep_extension, FileExistsAt(p + ".1"));
  }
}

// An extension file cut short (the mapping would raise SIGBUS past its end)
// is refused in every open mode and left as it is.
TEST(Media, ShortExtensionFileIsRefused) {
  ScratchDir dir;
  std::string p = dir.file("s");
  ASSERT_NO_FATAL_FAILURE(MakeStore(p, {"tiny-store"}, 0, 0, 100));  // 100 chunks add "s.1" of 1 MiB
  auto ext = ReadWholeFile(p + ".1");
  ASSERT_EQ(1u << 20, ext.size());
  // One chunk is cut off, so the file still ends on a page boundary and only a comparison with the
  // header's size can notice it.
  ext.resize(ext.size() - 4096);
  ASSERT_TRUE(WriteWholeFile(p + ".1", ext));
  std::string err;
  // The file watched for changes is the extension, while the path opened is the main file.
  ASSERT_NO_FATAL_FAILURE(RefusedEveryWay(p, p + ".1", ext, &err));
  EXPECT_NE(std::string::npos, err.find("missing or shorter than its header says")) << err;
}

TEST(Media, EmptyOrZeroFileBecomesANewStore) {
  ScratchDir dir;
  // Both an empty file and one holding only zeros count as not yet formatted, so Open writes a
  // header instead of refusing them.
  for (size_t size : {size_t{0}, size_t{256} << 10}) {
    std::string p = dir.file("z" + std::to_string(size));
    ASSERT_TRUE(WriteWholeFile(p, std::vector<uint8_t>(size, 0)));
    Ref r;
    ASSERT_EQ(0, r->Open(p.c_str(), 0, 0, 0));
    EXPECT_EQ(MediaHeader::MAGIC, r->hd->magic);
  }
  // A zero-filled 256 KiB file holds one 256 KiB chunk: room for the header,
  // none for a free map. It is refused and left as it was; as a tiny store
  // (whose free map lives in the header chunk) or with smaller chunks it
  // becomes a store.
  const struct {
    const char* word;
    uint8_t log2;
    int32_t rc;
  } cases[] = {{nullptr, 18, E_FAIL}, {"tiny-store", 18, 0}, {nullptr, 17, 0}};
  for (const auto& c : cases) {
    std::string p = dir.file("big" + std::to_string(c.log2) + (c.word ? c.word : ""));
    const std::vector<uint8_t> zeros(size_t{256} << 10, 0);
    ASSERT_TRUE(WriteWholeFile(p, zeros));
    Ref r;
    if (c.word) {
      ASSERT_EQ(0, r->ParseOption(c.word));
    }
    testing::internal::CaptureStderr();
    int32_t rc = r->Open(p.c_str(), 0, c.log2, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.rc, rc) << int{c.log2} << err;
    if (rc != 0) {
      EXPECT_NE(std::string::npos, err.find("too small")) << err;
      // The refusal has to come before the first write, or a header would be left in a file that
      // cannot become a store.
      EXPECT_EQ(zeros, ReadWholeFile(p));
    } else {
      EXPECT_TRUE(r->hd->Validate(nullptr));
      // The accepted files have no room to spare: one 256 KiB chunk with header and map together,
      // or two of 128 KiB with one for each. This allocation therefore needs a growth, which must
      // work from such a small start.
      EXPECT_NE(0u, r->AllocChunk());
    }
  }
}

// A creation killed after its free-map pages reached the file but before its
// header did: the header still reads as new, the map holds set bits.
TEST(Media, ACreationCutShortBecomesANewStore) {
  ScratchDir dir;
  std::string p = dir.file("cut");
  {
    Ref r;
    // Opening alone creates the formatted file; no commit is needed to get the image that is
    // damaged below.
    ASSERT_EQ(0, r->Open(p.c_str(), 0, 0, 0));
  }
  std::vector<uint8_t> bytes = ReadWholeFile(p);
  // Guards the two fills, which write to the first three chunks without any further check.
  ASSERT_GT(bytes.size(), size_t{3} * 4096);
  std::fill(bytes.begin(), bytes.begin() + 4096, uint8_t{0});             // the header never landed
  std::fill(bytes.begin() + 4096, bytes.begin() + 3 * 4096, uint8_t{0xFF});  // map pages did
  ASSERT_TRUE(WriteWholeFile(p, bytes));
  Ref r;
  ASSERT_EQ(0, r->Open(p.c_str(), 0, 0, 0));
  EXPECT_TRUE(r->hd->Validate(nullptr));
  // Formatting has to clear the map pages and not assume they are zero. Two pages of set bits mark
  // 65536 chunks as used, more than the 8192 in this store.
  EXPECT_EQ(r->hd->free_map_extension + 1, r->hd->allocated_chunks);
  // The first chunk after the free map is handed out, which could not happen if its old bit had
  // survived.
  EXPECT_EQ(r->hd->free_map_extension + 1, r->AllocChunk());
}

TEST(Media, DropStoreRemovesEveryFile) {
  ScratchDir dir;
  std::string p = dir.file("s");
  Ref r;
  ASSERT_EQ(0, r->ParseOption("tiny-store"));
  ASSERT_EQ(0, r->Open(p.c_str(), 0, 0, 0));
  // As in the round trip test, 400 chunks fill the first file and the 256 chunks of ".1", so ".2"
  // exists as well.
  for (int i = 0; i < 400; ++i) r->AllocChunk();
  CommitInfo info;
  r->Commit(info);
  r->WaitPendingCommit();
  ASSERT_TRUE(FileExistsAt(p + ".2"));
  r->AddRef();
  // Another holder could still be using the mapped chunks, so the drop is refused and the files
  // stay.
  EXPECT_EQ(E_FAIL, r->DropStore());  // a second reference is alive
  r->Release();
  EXPECT_TRUE(FileExistsAt(p));
  EXPECT_EQ(0, r->DropStore());
  // The files are looked for only after the last reference is gone, so neither the drop nor the
  // close may leave or recreate one.
  r.Close();
  EXPECT_FALSE(FileExistsAt(p));
  EXPECT_FALSE(FileExistsAt(p + ".1"));
  EXPECT_FALSE(FileExistsAt(p + ".2"));
}

TEST(Media, ExtensionLimitIsRefusedNotCrashed) {
  ScratchDir dir;
  std::string p = dir.file("s");
  Ref r;
  ASSERT_EQ(0, r->ParseOption("tiny-store"));
  ASSERT_EQ(0, r->Open(p.c_str(), 0, 0, 0));
  // A tiny store can describe 131,072 chunks (512 MiB); the last file takes
  // the chunks the series would overshoot, growth past them fails cleanly
  // and the store stays usable.
  int32_t rc = 0;
  while (rc == 0) rc = r->ExpandMedia(64ull << 20);
  EXPECT_EQ(E_FAIL, rc);
  // The last growth was trimmed to end exactly at the 131072 chunks the bitmap can describe.
  EXPECT_EQ(r->hd->max_chunk, r->hd->max_block);
  EXPECT_TRUE(r->hd->Validate(nullptr));
  // Some chunks are already in use, so this many free ones cannot exist, and the store cannot grow
  // to supply them.
  EXPECT_EQ(E_FAIL, r->ReserveChunks(r->hd->max_block));
  // The failed growth and the failed reservation must leave the free chunks available.
  EXPECT_NE(0u, r->AllocChunk());
}
