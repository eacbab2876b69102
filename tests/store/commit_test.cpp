// Copy-on-write chunks, commits (inline and on a worker thread), thresholds,
// rollback, read transactions, kept journals and failed commits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <shared_mutex>
#include <chrono>
#include <vector>

#include "base/platform/file_map.h"
#include "store/media/media.h"
#include "support/commit_failure.h"
#include "support/media_support.h"
#include "tvr/result.h"

using tvr::store::CommitInfo;
using tvr::store::Media;
using tvr::store::MediaHeader;
using tvr::testing::FileExistsAt;
using tvr::testing::ReadWholeFile;
using tvr::testing::ScratchDir;

using tvr::E_FAIL;

namespace {


using Ref = tvr::testing::MediaRef;

// Options are parsed before the store is opened. log2 is the chunk size as a power of two: 12
// gives 4096-byte chunks, 16 gives 64 KiB. A failed ASSERT here returns from this helper only, and
// the calling test goes on.
void Open(Ref& r, const std::string& path, std::vector<const char*> words = {}, uint8_t log2 = 12) {
  for (const char* w : words) ASSERT_EQ(0, r->ParseOption(w)) << w;
  ASSERT_EQ(0, r->Open(path.c_str(), 0, log2, 0));
}

// The bytes of chunk c as its file holds them.
std::vector<uint8_t> OnDisk(const std::string& path, Media& m, uint32_t chunk) {
  // File 0 is the path itself, file i is path.i, and each file counts its chunks from its own
  // extension_base. With a base of 64 for file 1, chunk 70 of 4 KiB is read from path.1 at offset
  // 6 * 4096 = 24576.
  int32_t i = Media::FileOf(*m.hd, chunk);
  std::string name = i == 0 ? path : path + "." + std::to_string(i);
  // Widened before the multiplication: 2^20 chunks of 4 KiB are already 4 GiB, too much for 32
  // bits.
  uint64_t off = uint64_t{chunk - m.hd->extension[i].extension_base} * m.m_chunk_size;
  return tvr::testing::ReadFileRange(name, off, m.m_chunk_size);
}

// n new chunks of r, in the order they were allocated.
std::vector<uint32_t> AllocChunks(Ref& r, int n) {
  std::vector<uint32_t> cs;
  for (int i = 0; i < n; ++i) cs.push_back(r->AllocChunk());
  return cs;
}

}  // namespace

TEST(Commit, CopyOnWriteKeepsTheFileUntilCommit) {
  ScratchDir dir;
  std::string p = dir.file("s");
  Ref r;
  Open(r, p, {"no-async-commit"});
  uint32_t c = r->AllocChunk();
  CommitInfo info;
  // Sends out what the allocation itself dirtied, so that the sizes checked below count the copy
  // of c alone.
  r->Commit(info);
  const uint8_t* before = r->ChunkR(c);
  uint8_t* w = r->DirtifyPage(c);
  ASSERT_NE(nullptr, w);
  EXPECT_NE(before, w);
  EXPECT_TRUE(r->IsDirty(c));
  EXPECT_EQ(w, r->DirtifyPage(c));  // one copy per commit interval
  std::memcpy(w, "abc", 3);
  EXPECT_EQ(0, std::memcmp(r->ChunkR(c), "abc", 3));
  // The write is visible through ChunkR but has not reached the file, which still holds the zero
  // of the new chunk.
  EXPECT_EQ(0, OnDisk(p, *r.m, c)[0]);
  EXPECT_EQ(uint64_t{4096}, r->LogSize());
  r->Commit(info);
  EXPECT_EQ(1u, info.status);
  // Sizes are counted in whole chunks: three changed bytes make 4096.
  EXPECT_EQ(4096u, info.bytes);
  EXPECT_EQ(0u, r->LogSize());
  EXPECT_FALSE(r->IsDirty(c));
  EXPECT_EQ('a', OnDisk(p, *r.m, c)[0]);
  EXPECT_EQ(0, std::memcmp(r->ChunkR(c), "abc", 3));
  // Zeroing copy.
  uint8_t* z = r->DirtifyPage(c, true);
  // The second argument asks for a cleared copy. A plain copy would still start with the 'a' and
  // 'b' committed above.
  EXPECT_EQ(0, z[0]);
  EXPECT_EQ(0, z[1]);
}

TEST(Commit, NothingDirtyWritesNothing) {
  ScratchDir dir;
  std::string p = dir.file("s");
  Ref r;
  // 64 KiB chunks of a tiny store: bitmap and counters live in chunk 0.
  Open(r, p, {"no-async-commit", "tiny-store"}, 16);
  CommitInfo info;
  // Writes whatever creating the store left pending, so that the next commit has nothing to do.
  r->Commit(info);
  uint32_t seq = r->hd->journal_sequence;
  uint32_t number = r->m_commit_number;
  auto bytes = ReadWholeFile(p);
  r->Commit(info);
  // Having nothing to write counts as success: status 1 with 0 bytes, and neither the journal
  // sequence nor the commit number moves.
  EXPECT_EQ(1u, info.status);
  EXPECT_EQ(0u, info.bytes);
  EXPECT_EQ(seq, r->hd->journal_sequence);
  EXPECT_EQ(number, r->m_commit_number);
  EXPECT_EQ(bytes, ReadWholeFile(p));
  // A header-only change (an allocation in chunk 0's bitmap) is written.
  uint32_t c = r->AllocChunk();
  r->Commit(info);
  EXPECT_EQ(1u, info.status);
  // The header is not counted in bytes, so only the advanced journal sequence shows that this
  // commit wrote something.
  EXPECT_EQ(0u, info.bytes);
  EXPECT_EQ(seq + 1, r->hd->journal_sequence);
  Ref again;
  r.Close();
  Open(again, p);
  EXPECT_TRUE(MediaHeader::IsAllocated(*again.m, c));
  EXPECT_EQ(seq + 1, again->hd->journal_sequence);
}

TEST(Commit, ThresholdsCountWholeChunks) {
  ScratchDir dir;
  Ref r;
  Open(r, dir.file("s"), {"no-async-commit"});
  std::vector<uint32_t> cs = AllocChunks(r, 10);
  CommitInfo info;
  r->Commit(info);
  for (int i = 0; i < 9; ++i) r->DirtifyPage(cs[i])[0] = 1;
  // Nine dirty chunks are 36864 bytes, below the limit of 41060: status 2 says that no commit was
  // made, and the chunks stay dirty for the next call.
  r->CommitIfNeeded(info, 10 * 4096 + 100);
  EXPECT_EQ(2u, info.status);
  EXPECT_EQ(0u, info.bytes);
  r->DirtifyPage(cs[9])[0] = 1;
  // Ten chunks are 40960 bytes, still 100 short of the limit, yet this commits: the limit is cut
  // down to whole chunks, and 41060 / 4096 gives 10.
  r->CommitIfNeeded(info, 10 * 4096 + 100);
  EXPECT_EQ(1u, info.status);
  EXPECT_EQ(10u * 4096, info.bytes);
  r->DirtifyPage(cs[0])[0] = 2;
  r->CommitIfNeeded(info, 100);  // below one chunk: commit whatever is dirty
  EXPECT_EQ(1u, info.status);
  EXPECT_EQ(4096u, info.bytes);
}

TEST(Commit, AsyncJobRunsBesideWriters) {
  ScratchDir dir;
  std::string p = dir.file("s");
  Ref r;
  Open(r, p);
  std::vector<uint32_t> cs = AllocChunks(r, 200);
  for (uint32_t c : cs) r->DirtifyPage(c)[100] = 7;
  CommitInfo info;
  r->Commit(info);
  EXPECT_EQ(1u, info.status);
  EXPECT_EQ(202u * 4096, info.bytes);  // with a bitmap chunk and the counter chunk
  // Writers go on at once; they make new copies of frozen chunks.
  for (uint32_t c : cs) {
    uint8_t* w = r->DirtifyPage(c);
    ASSERT_EQ(7, w[100]);
    w[101] = 8;
  }
  // The job may still be writing the file, so it must end before OnDisk can be compared.
  r->WaitPendingCommit();
  for (uint32_t c : cs) {
    auto d = OnDisk(p, *r.m, c);
    // The file holds the state at the moment of Commit, byte 101 still 0, although the writers set
    // it to 8 while the job could be running. Memory shows the newer value.
    ASSERT_EQ(7, d[100]);
    ASSERT_EQ(0, d[101]);
    ASSERT_EQ(8, r->ChunkR(c)[101]);
  }
  // The copies made during the first job belong to this second commit, which brings the 8 to the
  // file.
  r->Commit(info);
  r->WaitPendingCommit();
  EXPECT_EQ(8, OnDisk(p, *r.m, cs[0])[101]);
  EXPECT_FALSE(FileExistsAt(p + ".journal"));
}

TEST(Commit, ConcurrentWritersOfOneChunkShareOneCopy) {
  ScratchDir dir;
  Ref r;
  Open(r, dir.file("s"), {"no-async-commit"});
  std::vector<uint32_t> cs = AllocChunks(r, 64);
  CommitInfo info;
  r->Commit(info);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<uint8_t*>> seen(8, std::vector<uint8_t*>(cs.size()));
    // A starting gate: each thread spins until all eight have arrived, so that they reach the
    // first DirtifyPage of a chunk at nearly the same time.
    std::atomic<int> go{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&, t] {
        go.fetch_add(1);
        while (go.load() < 8) {
        }
        for (size_t i = 0; i < cs.size(); ++i) {
          uint8_t* w = r->DirtifyPage(cs[i]);
          // Each thread writes only its own byte t, so the threads share a chunk without racing on
          // its contents.
          w[t] = static_cast<uint8_t>(round + 1);
          seen[t][i] = w;
        }
      });
    }
    for (auto& t : ts) t.join();
    for (size_t i = 0; i < cs.size(); ++i) {
      // If two threads had been given separate copies, the bytes written to one of them would be
      // lost; the next loop looks for those bytes through ChunkR.
      for (int t = 1; t < 8; ++t) ASSERT_EQ(seen[0][i], seen[t][i]);
      for (int t = 0; t < 8; ++t) ASSERT_EQ(round + 1, r->ChunkR(cs[i])[t]);
    }
    // Makes the chunks clean again, so that the next round races once more for the first copy.
    r->Commit(info);
    ASSERT_EQ(1u, info.status);
  }
}

TEST(Commit, RollbackRestoresTheLastCommit) {
  ScratchDir dir;
  std::string p = dir.file("s");
  Ref r;
  Open(r, p, {"tiny-store", "no-async-commit"});
  uint32_t c = r->AllocChunk();
  r->DirtifyPage(c)[0] = 1;
  CommitInfo info;
  r->Commit(info);
  uint32_t gen = r->m_generation.load();
  uint32_t number = r->m_commit_number;
  // A copy by value, since the header in the store changes with the allocations below and is
  // compared as a whole after the rollback.
  MediaHeader saved = *r->hd;
  r->DirtifyPage(c)[0] = 2;
  // The main file of a tiny store has 64 chunks here, so 100 more cannot fit.
  std::vector<uint32_t> more = AllocChunks(r, 100);  // adds an extension file
  ASSERT_EQ(2u, r->hd->extension_count);
  for (uint32_t m : more) r->DirtifyPage(m)[0] = 3;
  EXPECT_EQ(0, r->Rollback());
  // A rollback takes a commit number of its own, and raises the generation by one as well.
  EXPECT_EQ(number + 1, r->m_commit_number);
  EXPECT_EQ(gen + 1, r->m_generation.load());
  EXPECT_EQ(0u, r->LogSize());
  EXPECT_EQ(1, r->ChunkR(c)[0]);
  EXPECT_EQ(0, std::memcmp(&saved, r->hd, sizeof saved));
  EXPECT_EQ(64u, r->m_chunk_count);
  // Growing again maps the extension afresh, zero-filled.
  for (int i = 0; i < 100; ++i) {
    // Some of these chunks held a 3 before the rollback, and none of that may show through when
    // they are handed out again.
    uint32_t m = r->AllocChunk();
    ASSERT_EQ(0, r->ChunkR(m)[0]);
  }
  EXPECT_EQ(0, r->Rollback());
  EXPECT_EQ(0, r->Rollback());  // nothing to undo
}

TEST(Commit, CommitsAndRollbacksWriteTheirLogLines) {
  ScratchDir dir;
  std::string p = dir.file("s");
  {
    Ref r;
    Open(r, p, {"tiny-store", "no-async-commit"});
    uint32_t a = r->AllocChunk(), b = r->AllocChunk();  // dirties bitmap chunk 1
    r->DirtifyPage(a)[0] = 1;
    r->DirtifyPage(b)[0] = 1;
    CommitInfo info;
    r->Commit(info);
    r->DirtifyPage(a)[0] = 2;
    EXPECT_EQ(0, r->Rollback());
    // Only allocated, not written: the bitmap chunk is the one dirty block that the second
    // rollback reports. The store grows from 64 to 320 chunks, 256 of them in the new file.
    for (int i = 0; i < 100; ++i) r->AllocChunk();  // adds a 1 MiB extension file
    EXPECT_EQ(0, r->Rollback());
  }
  {
    Ref r;
    // Parsing the option prints to stderr, so the capture must start before Open.
    testing::internal::CaptureStderr();
    Open(r, p, {"no-async-commit", "force-no-journal"});
    EXPECT_EQ("option:force-no-journal\n", testing::internal::GetCapturedStderr());
    r->DirtifyPage(r->AllocChunk())[0] = 1;
    CommitInfo info;
    r->Commit(info);
  }
  auto bytes = ReadWholeFile(p + ".log");
  std::string log(bytes.begin(), bytes.end());
  // Commits and rollbacks share one counter, hence 1, 2, 3, and it starts at 1 again after the
  // reopen. The first commit has 3 blocks (a, b and the bitmap chunk), the first rollback just a,
  // the last commit one chunk and the bitmap. 262144 bytes are the 64 chunks of the main file.
  const std::string lines[] = {
      "-- mapping 0 ",
      ": 262144\n",
      "-- starting commit 1 3(blocks)\n-- commit#1 done\n",
      "-- starting rollback 2 1(blocks)\n",
      "-- starting rollback 3 1(blocks)\n-- finishing rollback number of chunk has changed 320 <- 64(blocks)\n",
      "-- prepare store close " + p + "\n-- closing store " + p + "\n",
      "-- starting commit 1 2(blocks)\n-- commit without journal\n-- commit#1 done\n",
  };
  // Each search starts behind the previous match. This checks the order of the lines and lets
  // other log lines stand between them.
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t found = log.find(line, at);
    ASSERT_NE(std::string::npos, found) << "missing in order: " << line << "\n" << log;
    at = found + line.size();
  }
}

TEST(Commit, ReadTransactionsForbidWrites) {
  ScratchDir dir;
  Ref r;
  Open(r, dir.file("s"));
  uint32_t c = r->AllocChunk();
  r->EnterTransaction(false);
  // Read transactions nest: writing stays forbidden until the second one has been left too, so one
  // LeaveTransaction is not enough.
  r->EnterTransaction(false);
  EXPECT_EQ(nullptr, r->DirtifyPage(c));
  r->LeaveTransaction(false);
  EXPECT_EQ(nullptr, r->DirtifyPage(c));
  r->LeaveTransaction(false);
  EXPECT_NE(nullptr, r->DirtifyPage(c));
  // A write transaction does not block DirtifyPage.
  r->EnterTransaction(true);
  EXPECT_NE(nullptr, r->DirtifyPage(c));
  r->LeaveTransaction(true);
}

TEST(Commit, KeptJournalsAreNumberedInOrder) {
  ScratchDir dir;
  std::string p = dir.file("s");
  Ref r;
  Open(r, p, {"keep-journal"});
  uint32_t c = r->AllocChunk();
  for (int i = 0; i < 3; ++i) {
    r->DirtifyPage(c)[0] = static_cast<uint8_t>(i + 1);
    CommitInfo info;
    r->Commit(info);
    // Each job ends before the next change, so the three commits leave three journals, numbered 0
    // to 2.
    r->WaitPendingCommit();
  }
  EXPECT_FALSE(FileExistsAt(p + ".journal"));
  for (int i = 0; i < 3; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "-%08d.journal", i);
    auto j = ReadWholeFile(p + name);
    // At least 4140 bytes, room for one whole chunk. It is an ASSERT because the iterators below
    // reach 4 bytes from the start and 12 from the end.
    ASSERT_GE(j.size(), 32u + 4096 + 12) << name;
    EXPECT_EQ((std::vector<uint8_t>{0x04, 0x05, 0x96, 0x19}), std::vector<uint8_t>(j.begin(), j.begin() + 4));
    EXPECT_EQ((std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0}),
              std::vector<uint8_t>(j.end() - 12, j.end()));
  }
  EXPECT_FALSE(FileExistsAt(p + "-00000003.journal"));
}

TEST(Commit, OnlyChangedPagesAreWritten) {
  ScratchDir dir;
  std::string p = dir.file("s");
  Ref r;
  Open(r, p, {"no-async-commit", "force-no-journal", "no-flush-buffer"}, 16);  // 16 pages per chunk
  std::vector<uint32_t> cs = AllocChunks(r, 10);
  CommitInfo info;
  r->Commit(info);
  // Byte 12293 lies in page 3, so one page of the 16 in each chunk differs from the file.
  for (uint32_t c : cs) r->DirtifyPage(c)[3 * 4096 + 5] = 1;
  uint64_t before = tvr::platform::FileOpCount();
  r->Commit(info);
  // One page copy per chunk, the header's page (every commit advances its
  // journal sequence) and one sync of the main file.
  EXPECT_EQ(12u, tvr::platform::FileOpCount() - before);
  for (uint32_t c : cs) EXPECT_EQ(1, OnDisk(p, *r.m, c)[3 * 4096 + 5]);
}

TEST(Commit, FailedJobKeepsTheStoreAndRefusesLaterCommits) {
  ScratchDir dir;
  std::string p = dir.file("s");
  uint32_t c;
  {
    Ref r;
    Open(r, p, {"no-async-commit"});
    c = r->AllocChunk();
    r->DirtifyPage(c)[0] = 1;
    CommitInfo info;
    r->Commit(info);
    ASSERT_EQ(1u, info.status);
    // The journal cannot be created: a directory stands in its place.
    std::filesystem::create_directory(p + ".journal");
    r->DirtifyPage(c)[0] = 2;
    testing::internal::CaptureStderr();
    r->Commit(info);
    std::string err = testing::internal::GetCapturedStderr();
    // Status 0 is a failed commit. From here on the store is unusable: it can still be read and
    // written in memory, but commits and rollbacks are refused.
    EXPECT_EQ(0u, info.status);
    EXPECT_NE(std::string::npos, err.find("failed")) << err;
    EXPECT_TRUE(r->Unusable());
    EXPECT_EQ(1u, r->FailedCommits());
    EXPECT_EQ(2, r->ChunkR(c)[0]);  // memory still shows the writes
    // The failure count goes up only when a refused commit had new changes to lose, so it stays at
    // 1 here and becomes 2 after the next write.
    r->Commit(info);  // nothing new pending: refused, nothing more lost
    EXPECT_EQ(1u, r->FailedCommits());
    r->DirtifyPage(c)[0] = 3;
    r->Commit(info);
    EXPECT_EQ(0u, info.status);
    EXPECT_EQ(2u, r->FailedCommits());  // refused with changes pending
    EXPECT_EQ(E_FAIL, r->Rollback());
    std::filesystem::remove(p + ".journal");
  }
  Ref r;
  Open(r, p);
  // Back to the last commit that succeeded: the 2 and the 3 existed in memory only.
  EXPECT_EQ(1, r->ChunkR(c)[0]);
}

// Copies a reaped commit job or a rollback discards stay mapped while a
// reader that began before could still read them, and go once it ends, even
// while a later reader still reads. The reap runs on another thread, as
// Steady's Wait or the next job's thread would.
TEST(Commit, DiscardedCopiesOutliveTheReadersThatBeganBefore) {
  using tvr::store::ReadScope;
  using tvr::store::Store;
  enum Reap { COMMIT_AND_WAIT, ROLLBACK };
  enum Scope { READ_SCOPE, READ_TRANSACTION };
  for (Reap reap : {COMMIT_AND_WAIT, ROLLBACK}) {
    for (Scope kind : {READ_SCOPE, READ_TRANSACTION}) {
      SCOPED_TRACE(std::to_string(reap) + "/" + std::to_string(kind));
      ScratchDir dir;
      Ref r;
      Open(r, dir.file("s"));  // asynchronous commits
      std::vector<uint32_t> cs = AllocChunks(r, 3);
      for (uint32_t c : cs) r->DirtifyPage(c)[0] = 1;
      CommitInfo info;
      r->Commit(info);
      r->WaitPendingCommit();
      for (uint32_t c : cs) r->DirtifyPage(c)[0] = 7;
      Store store(r.m);
      // Optionals, so that the reader can be ended at a chosen point below. Just one of the two is
      // filled in each pass, and resetting the empty one does nothing.
      std::optional<ReadScope> scope;
      std::optional<tvr::store::Transaction> tx;
      if (kind == READ_SCOPE) {
        scope.emplace(store);
      } else {
        tx.emplace(store, tvr::store::ReadMode);
      }
      const uint8_t* seen = r->ChunkR(cs[1]);  // the private copy
      ASSERT_TRUE(r->IsDirty(cs[1]));
      // Joined at once: the discard is complete before the checks, while the reader on this thread
      // is still open.
      std::thread([&] {
        if (reap == ROLLBACK) {
          EXPECT_EQ(0, r->Rollback());
        } else {
          CommitInfo i;
          r->Commit(i);
          r->WaitPendingCommit();
        }
      }).join();
      EXPECT_NE(seen, r->ChunkR(cs[1]));
      EXPECT_EQ(7, seen[0]);  // still mapped
      // A rollback brings back the committed 1, a commit keeps the 7. Either way the chunk is now
      // read at another address than seen.
      EXPECT_EQ(reap == ROLLBACK ? 1 : 7, r->ChunkR(cs[1])[0]);
      EXPECT_GT(r->m_retired_count.load(), 0u);
      {
        // Must begin before the resets, so that a reader is open at every moment. The count can
        // then reach 0 only if this later reader does not hold back the older copies.
        ReadScope later(store);  // began after the discard: holds nothing
        scope.reset();
        tx.reset();
        EXPECT_EQ(0u, r->m_retired_count.load());
      }
    }
  }
}

TEST(Commit, FailureHookLeavesAJournalThatRepairsTheStore) {
  ScratchDir dir;
  std::string p = dir.file("s");
  std::vector<uint32_t> cs;
  {
    Ref r;
    Open(r, p, {"no-async-commit"});
    cs = AllocChunks(r, 100);
    CommitInfo info;
    r->Commit(info);
    // The values 1 to 100 are never 0, so a chunk that did not reach the file can be told from one
    // that did.
    for (uint32_t i = 0; i < cs.size(); ++i) r->DirtifyPage(cs[i])[0] = static_cast<uint8_t>(i + 1);
    testing::internal::CaptureStderr();
    tvr::testing::CommitWithFailure(*r.m, info);
    std::string err = testing::internal::GetCapturedStderr();
    // The caller still sees status 1; the stop shows in the message and in the journal left
    // behind.
    EXPECT_EQ(1u, info.status);
    EXPECT_NE(std::string::npos, err.find("-- commit failure reached")) << err;
    EXPECT_TRUE(FileExistsAt(p + ".journal"));
    // Part of the commit is in the file, part is not.
    uint32_t on_disk = 0;
    for (uint32_t i = 0; i < cs.size(); ++i) on_disk += OnDisk(p, *r.m, cs[i])[0] == i + 1;
    EXPECT_LT(on_disk, cs.size());
  }
  Ref r;
  Open(r, p);
  // Opening applies the journal and then removes it, after which all 100 values are there.
  EXPECT_FALSE(FileExistsAt(p + ".journal"));
  for (uint32_t i = 0; i < cs.size(); ++i) ASSERT_EQ(i + 1, r->ChunkR(cs[i])[0]);
}

// The hook takes only the commit it was armed for: armed with nothing
// dirty (no job is made) it must not stop the store's next commit.
TEST(Commit, FailureHookWithNothingDirtyLeavesLaterCommitsAlone) {
  ScratchDir dir;
  std::string p = dir.file("s");
  Ref r;
  Open(r, p);
  std::vector<uint32_t> cs = AllocChunks(r, 8);
  CommitInfo info;
  r->Commit(info);
  r->WaitPendingCommit();
  // With nothing dirty there is no job for the hook to stop. If it stayed armed, the ordinary
  // commit below would print the failure message and leave a journal.
  tvr::testing::CommitWithFailure(*r.m, info);
  EXPECT_EQ(1u, info.status);
  EXPECT_EQ(0u, info.bytes);
  for (uint32_t c : cs) r->DirtifyPage(c)[0] = 9;
  testing::internal::CaptureStderr();
  r->Commit(info);
  r->WaitPendingCommit();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, err.find("commit failure")) << err;
  EXPECT_FALSE(r->Unusable());
  EXPECT_FALSE(FileExistsAt(p + ".journal"));
  for (uint32_t c : cs) EXPECT_EQ(9, OnDisk(p, *r.m, c)[0]) << c;
}

// Writers allocate (growing the store across extension files) and write
// while commits run on the worker thread; the last values survive a reopen.
// Writers hold a shared lock around each write, the committer an exclusive
// one around Commit, as the graph engine does.
TEST(Commit, WritersAllocateAndCommitConcurrently) {
  ScratchDir dir;
  std::string p = dir.file("s");
  constexpr int kThreads = 4, kChunksEach = 60, kRounds = 300;
  // Both tables outlive the store, to be compared after the reopen. Each thread touches only its
  // own row, so they need no lock of their own.
  std::vector<std::vector<uint32_t>> owned(kThreads);
  std::vector<std::vector<uint32_t>> last(kThreads, std::vector<uint32_t>(kChunksEach, 0));
  {
    Ref r;
    Open(r, p, {"tiny-store", "no-flush-buffer"});
    std::shared_mutex gate;
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          std::shared_lock<std::shared_mutex> g(gate);
          if (owned[t].size() < kChunksEach) {
            uint32_t c = r->AllocChunk();
            ASSERT_NE(0u, c);
            owned[t].push_back(c);
          }
          // A thread gains one chunk per round up to 60. In round 10 thread 1 owns 11 and takes
          // (70 + 1) % 11 = 5. Since 7 and 60 share no factor, the last 240 rounds visit each of
          // its 60 chunks four times.
          size_t i = static_cast<size_t>(round * 7 + t) % owned[t].size();
          uint8_t* w = r->DirtifyPage(owned[t][i]);
          // Round and thread in one value that is never 0: round 4 of thread 2 gives 5 * 256 + 2 =
          // 1282. It goes to the thread's own four bytes at 4 * t.
          uint32_t v = static_cast<uint32_t>(round + 1) << 8 | static_cast<uint32_t>(t);
          std::memcpy(w + 4 * t, &v, 4);
          last[t][i] = v;
        }
      });
    }
    std::thread committer([&] {
      while (!stop.load()) {
        {
          std::unique_lock<std::shared_mutex> g(gate);
          CommitInfo info;
          r->Commit(info);
          ASSERT_EQ(1u, info.status);
        }
        // Sleeps with the gate released, so that the writers can get in between two commits.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    for (auto& t : ts) t.join();
    // Set only after the writers have ended, so commits go on beside them to the last round. The
    // commit below then takes what the committer's last pass missed.
    stop = true;
    committer.join();
    CommitInfo info;
    r->Commit(info);
    r->WaitPendingCommit();
    // 240 allocated chunks cannot fit in the 64 of the main file, so the run has really grown the
    // store while committing.
    EXPECT_GE(r->hd->extension_count, 2u);
  }
  Ref r;
  Open(r, p);
  std::string why;
  ASSERT_TRUE(r->hd->Validate(&why)) << why;
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < owned[t].size(); ++i) {
      ASSERT_TRUE(MediaHeader::IsAllocated(*r.m, owned[t][i]));
      uint32_t v;
      std::memcpy(&v, r->ChunkR(owned[t][i]) + 4 * t, 4);
      ASSERT_EQ(last[t][i], v) << "thread " << t << " chunk " << owned[t][i];
    }
  }
}
