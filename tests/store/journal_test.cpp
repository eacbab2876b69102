// Journals read back: valid ones are replayed, damaged, foreign and stale
// ones are refused with their message and the store opens at its previous
// state. Nothing in a journal can crash the process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/le.h"
#include "store/commit/journal.h"
#include "store/media/media.h"
#include "support/media_support.h"

using tvr::store::CommitInfo;
using tvr::store::Media;
using tvr::store::MediaHeader;
using tvr::testing::FileExistsAt;
using tvr::testing::ReadWholeFile;
using tvr::testing::ScratchDir;
using tvr::testing::WriteWholeFile;
namespace fs = std::filesystem;
namespace J = tvr::store::Journal;

namespace {

// More pages than the 32 slots of a full record, so a commit that changes all of them needs at
// least two records in its journal.
constexpr uint32_t kCount = 45;

// Returns null when the open fails; otherwise the caller owns the result and ends it with
// Release(). The words are parsed before Open() so that they are in force while it looks for a
// journal.
Media* OpenStore(const std::string& path, std::vector<const char*> words) {
  Media* m = new Media;
  for (const char* w : words) m->ParseOption(w);
  if (m->Open(path.c_str(), 0, 12, 0) != 0) {
    m->Release();
    return nullptr;
  }
  return m;
}

// Chunk i+1 .. of the store: the first byte of each names the state.
std::string StateOf(Media& m) {
  // The allocation count leads the string, so two states with equal page bytes but different
  // counts still compare unequal. With all pages set to 1 the part after the colon is 45 times
  // '1'.
  std::string s = std::to_string(m.hd->allocated_chunks) + ":";
  for (uint32_t i = 0; i < kCount; ++i) {
    const uint8_t* p = m.ChunkR(5 + i);
    s += static_cast<char>('0' + p[0]);
    // Byte j must be the first byte plus j, modulo 256, as Set() wrote it. A page holding bytes of
    // two states breaks the pattern and is reported instead of passing for either state.
    for (uint32_t j = 1; j < m.m_chunk_size; ++j)
      if (p[j] != static_cast<uint8_t>(p[0] + j)) return s + "!mixed chunk";
  }
  return s;
}

// Fills page 5 + i so that StateOf() shows it as the digit v; v must stay within 0 to 9 for that.
// With v = 3, byte 255 is 258 modulo 256, which is 2.
void Set(Media& m, uint32_t i, uint8_t v) {
  // The page is marked dirty before it is written, which is what puts it into the next commit.
  uint8_t* p = m.DirtifyPage(5 + i);
  for (uint32_t j = 0; j < m.m_chunk_size; ++j) p[j] = static_cast<uint8_t>(v + j);
}

// Builds one store through three commits, A, B and C, and keeps the files at A with the journals
// that lead on from there. Tests combine these byte copies freely, so no test has to interrupt a
// real commit.
struct Fixture {
  ScratchDir dir;
  std::string path = dir.file("s");
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files_a;  // the store at state A
  std::vector<uint8_t> journal_b;  // the journal of A -> B
  std::vector<uint8_t> journal_c;  // the journal of B -> C
  std::string state_a, state_b, state_c;

  Fixture() {
    {
      Media* m = OpenStore(path, {"tiny-store", "no-async-commit", "no-log"});
      for (uint32_t i = 0; i < kCount; ++i) m->AllocChunk();
      for (uint32_t i = 0; i < kCount; ++i) Set(*m, i, 1);
      CommitInfo info;
      m->Commit(info);
      state_a = StateOf(*m);
      m->Release();
    }
    // Copied after the release and before the second session, so the bytes are those of state A
    // alone.
    for (auto& e : fs::directory_iterator(dir.path())) files_a.emplace_back(e.path().string(), ReadWholeFile(e.path()));
    {
      // With keep-journal the journals of both commits stay on disk under numbered names, to be
      // read once the store is released.
      Media* m = OpenStore(path, {"keep-journal", "no-async-commit", "no-log"});
      for (uint32_t i = 0; i < kCount; ++i) Set(*m, i, 2);
      m->AllocChunk();
      CommitInfo info;
      m->Commit(info);
      state_b = StateOf(*m);
      // Only the 23 even indexes change, so C reads 3, 2, 3, 2 and so on. Applying the journal of
      // B over C would turn the 3s back into 2s and show in the state string.
      for (uint32_t i = 0; i < kCount; i += 2) Set(*m, i, 3);
      m->Commit(info);
      state_c = StateOf(*m);
      m->Release();
    }
    // The numbering runs on across sessions: the commit that made state A had number 0, so the
    // first one of the second session has number 1.
    journal_b = ReadWholeFile(path + "-00000001.journal");
    journal_c = ReadWholeFile(path + "-00000002.journal");
  }

  // Everything is removed first, so a journal or store file left by an earlier case cannot
  // influence the next open.
  void RestoreA() {
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    for (auto& [name, bytes] : files_a) WriteWholeFile(name, bytes);
  }

  // Opens the store at state A with `journal` beside it; the state it shows
  // and what was printed.
  std::string OpenWith(const std::vector<uint8_t>& journal, std::string* err = nullptr,
                       std::vector<const char*> words = {"no-log"}) {
    RestoreA();
    WriteWholeFile(path + ".journal", journal);
    // The capture must end before the early return below: googletest allows one stderr capture at
    // a time, and a second one would abort the test program.
    testing::internal::CaptureStderr();
    Media* m = OpenStore(path, words);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    // A failed open comes back as text no state string can equal, so a comparison with a state
    // fails and prints the reason.
    if (!m) return "open failed: " + e;
    std::string s = StateOf(*m);
    m->Release();
    return s;
  }
};

// Offsets of the records of a journal, then of its trailer.
std::vector<size_t> RecordOffsets(const std::vector<uint8_t>& j, uint32_t cs) {
  // Walks by the sizes in the record heads and checks nothing else, so it is meant for undamaged
  // journals. The first record follows the 32-byte head and the header image of one chunk, at 4128
  // for 4096-byte chunks.
  std::vector<size_t> out;
  size_t at = 32 + cs;
  while (at + 12 <= j.size()) {
    out.push_back(at);
    uint32_t rh[3];
    std::memcpy(rh, j.data() + at, 12);
    // The trailer's offset is already stored at this point, so the last element is the trailer and
    // not a record.
    if (rh[0] == J::TRAILER) break;
    // A record is 12 bytes of head, 4 bytes of page number and 1 flag byte per slot, then the
    // data. A third head word of 0 means uncompressed: 32 slots of 4096 bytes take 12 + 160 +
    // 131072 = 131244 bytes.
    at += 12 + 5 * size_t{rh[0]} + (rh[2] ? rh[2] : size_t{rh[0]} * cs);
  }
  return out;
}

void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { tvr::le::Store32(b.data() + off, v); }

}  // namespace

TEST(Journal, ValidJournalIsReplayedAndRemoved) {
  Fixture f;
  // If A and B looked the same, the comparison below would pass without any replay.
  ASSERT_NE(f.state_a, f.state_b);
  std::string err;
  EXPECT_EQ(f.state_b, f.OpenWith(f.journal_b, &err));
  EXPECT_NE(std::string::npos, err.find("-- a valid journal has been found")) << err;
  EXPECT_NE(std::string::npos, err.find("-- journal application has succeeded.")) << err;
  EXPECT_FALSE(FileExistsAt(f.path + ".journal"));
  // Replaying twice is harmless: the journal of B over B changes nothing.
  WriteWholeFile(f.path + ".journal", f.journal_b);
  Media* m = OpenStore(f.path, {"no-log"});
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(f.state_b, StateOf(*m));
  m->Release();
}

TEST(Journal, RecordsAndTrailerHaveTheirLayout) {
  Fixture f;
  const auto& j = f.journal_b;
  uint32_t w[4];
  std::memcpy(w, j.data(), 16);
  EXPECT_EQ(J::MAGIC, w[0]);
  EXPECT_EQ(4096u, w[1]);
  EXPECT_EQ(0u, w[2]);
  // The checksum covers the header image, which starts at byte 32, and not the head that stores
  // it.
  EXPECT_EQ(J::Checksum(0, j.data() + 32, 4096), w[3]);
  auto recs = RecordOffsets(j, 4096);
  ASSERT_GE(recs.size(), 3u);  // 32 slots, the rest, the trailer
  uint32_t rh[3];
  std::memcpy(rh, j.data() + recs[0], 12);
  EXPECT_EQ(32u, rh[0]);
  // The trailer is 12 bytes long and ends the file exactly.
  EXPECT_EQ(j.size() - 12, recs.back());
  // Adler-32 started from 0: all-zero bytes sum to 0.
  std::vector<uint8_t> zeros(1000, 0);
  // A zero-filled record would therefore agree with its own zero checksum; it is the slot count of
  // 0 that gets it refused, as a case further down shows.
  EXPECT_EQ(0u, J::Checksum(0, zeros.data(), zeros.size()));
  // Both sums become 0x61 after the one byte, giving 0x00610061. The usual start value of 1 would
  // give 0x00620062.
  EXPECT_EQ(0x00610061u, J::Checksum(0, "a", 1));
}

TEST(Journal, TruncatedJournalsAreRefused) {
  Fixture f;
  const auto& j = f.journal_b;
  auto recs = RecordOffsets(j, 4096);
  std::vector<size_t> cuts = {0, 4, 31, 32, 100, 32 + 4096};
  for (size_t r : recs) {
    // The distances fall inside the record head, at its end, after three page numbers (24), at the
    // start of the data of a 32-slot record (172) and within that data.
    for (size_t d : {size_t{0}, size_t{1}, size_t{5}, size_t{12}, size_t{12 + 4 * 3}, size_t{12 + 5 * 32}, size_t{300}}) {
      // Keeps each cut shorter than the journal, since a cut at its full length would leave it
      // valid.
      if (r + d < j.size()) cuts.push_back(r + d);
    }
  }
  for (size_t c = 0; c < j.size(); c += 97) cuts.push_back(c);
  cuts.push_back(j.size() - 1);
  for (size_t cut : cuts) {
    std::vector<uint8_t> t(j.begin(), j.begin() + cut);
    std::string err;
    ASSERT_EQ(f.state_a, f.OpenWith(t, &err)) << "cut at " << cut << "\n" << err;
    // An empty journal must leave the store at A too, but no message is demanded for it.
    if (cut > 0) {
      EXPECT_NE(std::string::npos, err.find("is corrupted")) << "cut at " << cut << "\n" << err;
    }
    EXPECT_TRUE(FileExistsAt(f.path + ".journal"));
  }
}

TEST(Journal, DamagedJournalsAreRefusedWithTheirMessage) {
  Fixture f;
  const auto& j = f.journal_b;
  auto recs = RecordOffsets(j, 4096);
  size_t r0 = recs[0], r1 = recs[1];
  uint32_t rh0[3];
  std::memcpy(rh0, j.data() + r0, 12);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // Edits a fresh copy, so each case carries its own damage only and the sound journal stays
  // intact for the next.
  auto with = [&](auto edit) {
    auto b = j;
    edit(b);
    return b;
  };
  size_t data0 = r0 + 12 + 5 * 32;
  // The number after "Journal:" tells which check refused the record, so a case also fails when
  // another check catches it first. Where several may catch the damage, the text stops at
  // "Journal:2" and accepts any number starting with 2. A trailer word in place of a slot count is
  // expected to fail as a bad count in record 2, not to end the journal early. The last case puts
  // 100 zero bytes ahead of the trailer, where a record head is expected.
  std::vector<Case> cases = {
      {"journal magic", with([](auto& b) { b[0] ^= 1; }), "journal header is corrupted beyond repair"},
      {"word 8 not zero", with([](auto& b) { b[8] = 1; }), "journal header is corrupted beyond repair"},
      {"chunk size 3", with([](auto& b) { Put32(b, 4, 3); }), "journal header is corrupted beyond repair"},
      {"chunk size 1 GiB", with([](auto& b) { Put32(b, 4, 1u << 30); }), "journal header is corrupted beyond repair"},
      {"header image checksum", with([](auto& b) { b[12] ^= 0x80; }), "journal header is corrupted beyond repair"},
      {"header image byte", with([](auto& b) { b[32 + 24] ^= 4; }), "journal header is corrupted beyond repair"},
      {"trailer magic", with([](auto& b) { b[b.size() - 12] ^= 1; }), "corrupted trailing record magic="},
      {"trailer zeros", with([](auto& b) { b[b.size() - 1] = 1; }), "corrupted trailing record magic="},
      {"record checksum", with([&](auto& b) { b[r0 + 4] ^= 1; }), "corrupted record#1 entry: Journal:224"},
      {"page data bit", with([&](auto& b) { b[data0 + 40] ^= 0x10; }), "corrupted record#1 entry: Journal:2"},
      {"flag byte 2", with([&](auto& b) { b[r0 + 12 + 4 * 32 + 3] = 2; }), "corrupted record#1 entry: Journal:208"},
      {"count 0", with([&](auto& b) { Put32(b, r0, 0); }), "corrupted record#1 entry: Journal:200"},
      {"count 33", with([&](auto& b) { Put32(b, r0, 33); }), "corrupted record#1 entry: Journal:200"},
      {"count is the trailer word", with([&](auto& b) { Put32(b, r1, J::TRAILER); }),
       "corrupted record#2 entry: Journal:200"},
      {"compressed size huge", with([&](auto& b) { Put32(b, r0 + 8, 0xFFFFFFF0u); }),
       "corrupted record#1 entry: Journal:216"},
      {"compressed size short", with([&](auto& b) { Put32(b, r0 + 8, rh0[2] ? rh0[2] - 1 : 5); }),
       "corrupted record#1 entry: Journal:2"},
      {"page number 0", with([&](auto& b) { Put32(b, r0 + 12, 0); }), "corrupted record#1 entry: Journal:208"},
      {"page number past max_chunk", with([&](auto& b) { Put32(b, r0 + 12, 0x7FFFFFFF); }),
       "corrupted record#1 entry: Journal:208"},
      {"zero-filled record", with([&](auto& b) { std::fill(b.begin() + r0, b.begin() + r1, 0); }),
       "corrupted record#1 entry: Journal:200"},
      {"garbage after the trailer word", with([&](auto& b) { b.insert(b.end() - 12, 100, 0); }),
       "corrupted record#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    ASSERT_EQ(f.state_a, f.OpenWith(c.bytes, &err)) << err;
    EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    EXPECT_NE(std::string::npos, err.find("** journal ")) << err;
    EXPECT_TRUE(FileExistsAt(f.path + ".journal"));
  }
}

TEST(Journal, EveryFlippedBitIsCaught) {
  Fixture f;
  const auto& j = f.journal_b;
  // Samples one bit in every 61 bytes. As 61 modulo 8 is 5, the bit position runs through 0, 5, 2,
  // 7, 4, 1, 6, 3, so all eight positions get their turn.
  for (size_t at = 0; at < j.size(); at += 61) {
    auto b = j;
    b[at] ^= static_cast<uint8_t>(1u << (at % 8));
    ASSERT_EQ(f.state_a, f.OpenWith(b)) << "bit flipped at byte " << at;
  }
}

TEST(Journal, ForeignAndStaleJournalsAreNeverReplayed) {
  Fixture f;
  // Another store's journal.
  {
    ScratchDir other;
    std::string p = other.file("o");
    // Made with the same options and page count as the fixture's store, so the journal is well
    // formed and would fit; the 7s would show in the state if it were applied.
    Media* m = OpenStore(p, {"tiny-store", "keep-journal", "no-async-commit", "no-log"});
    for (uint32_t i = 0; i < kCount; ++i) m->AllocChunk();
    for (uint32_t i = 0; i < kCount; ++i) Set(*m, i, 7);
    CommitInfo info;
    m->Commit(info);
    m->Release();
    std::string err;
    EXPECT_EQ(f.state_a, f.OpenWith(ReadWholeFile(p + "-00000000.journal"), &err));
    EXPECT_NE(std::string::npos, err.find("belongs to another store")) << err;
  }
  // The journal of A -> B over a store already at C would roll it back.
  {
    // Reaches C by replaying both journals in commit order. The journal is looked for at open, so
    // the store is released and reopened for each step.
    f.RestoreA();
    WriteWholeFile(f.path + ".journal", f.journal_b);
    Media* m = OpenStore(f.path, {"no-log"});  // now at B
    ASSERT_NE(nullptr, m);
    m->Release();
    WriteWholeFile(f.path + ".journal", f.journal_c);
    m = OpenStore(f.path, {"no-log"});  // now at C
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(f.state_c, StateOf(*m));
    m->Release();
    // This journal was accepted over A a moment ago; only the store's later state makes it
    // unacceptable now.
    WriteWholeFile(f.path + ".journal", f.journal_b);
    testing::internal::CaptureStderr();
    m = OpenStore(f.path, {"no-log"});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(f.state_c, StateOf(*m));
    EXPECT_NE(std::string::npos, err.find("is stale")) << err;
    m->Release();
  }
  // A journal left behind (its removal failed), then commits without a
  // journal: they advance the sequence too, so the old journal is stale.
  {
    f.RestoreA();
    WriteWholeFile(f.path + ".journal", f.journal_b);
    Media* m = OpenStore(f.path, {"no-log"});  // now at B
    ASSERT_NE(nullptr, m);
    m->Release();
    m = OpenStore(f.path, {"no-log", "no-async-commit", "no-journal"});
    ASSERT_NE(nullptr, m);
    // Odd pages become 5 while even ones keep the 2 of state B, so a replay of the old journal
    // would turn the 5s back into 2s.
    for (uint32_t i = 1; i < kCount; i += 2) Set(*m, i, 5);
    CommitInfo info;
    m->Commit(info);
    // Without a commit that really happened the sequence would not have moved, and the stale check
    // below would test nothing.
    ASSERT_EQ(1u, info.status);
    const std::string state_d = StateOf(*m);
    m->Release();
    WriteWholeFile(f.path + ".journal", f.journal_b);
    testing::internal::CaptureStderr();
    m = OpenStore(f.path, {"no-log"});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(state_d, StateOf(*m));
    EXPECT_NE(std::string::npos, err.find("is stale")) << err;
    m->Release();
  }
}

TEST(Journal, ReadOnlyOpensReplayInMemoryAndKeepTheJournal) {
  Fixture f;
  // The option word and OpenReadOnly() are two ways to the same mode and must behave alike.
  for (int variant = 0; variant < 2; ++variant) {
    f.RestoreA();
    WriteWholeFile(f.path + ".journal", f.journal_b);
    auto main_before = ReadWholeFile(f.path);
    Media* m = new Media;
    testing::internal::CaptureStderr();
    int32_t rc;
    if (variant == 0) {
      m->ParseOption("read-only");
      m->ParseOption("no-log");
      rc = m->Open(f.path.c_str(), 0, 0, 0);
    } else {
      rc = m->OpenReadOnly(f.path.c_str());
    }
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, rc) << err;
    EXPECT_EQ(f.state_b, StateOf(*m));
    // A deep check of the applied journal finds nothing left to change.
    testing::internal::CaptureStderr();
    // The pages in memory already hold B, so the comparison finds no difference even though the
    // main file is still at A.
    EXPECT_EQ(J::REPLAY_VALID, J::Replay(*m, J::MODE_DEEP));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("deep check")) << err;
    // The leading space keeps a count such as 10 from matching.
    EXPECT_NE(std::string::npos, err.find(" 0 change.")) << err;
    m->Release();
    // The journal has to stay, because the main file was not written and B exists on disk only
    // there.
    EXPECT_TRUE(FileExistsAt(f.path + ".journal"));
    EXPECT_EQ(main_before, ReadWholeFile(f.path));
  }
}

TEST(Journal, DeepCheckCountsChangesBeforeTheApply) {
  Fixture f;
  f.RestoreA();
  // Opened before the journal is put in place, so the open has nothing to replay and the pages are
  // still those of A.
  Media* m = OpenStore(f.path, {"no-log"});
  ASSERT_NE(nullptr, m);
  WriteWholeFile(f.path + ".journal", f.journal_b);
  testing::internal::CaptureStderr();
  // The structure check does not compare pages, so it returns valid where the deep check reports
  // changes. That the deep check still finds them afterwards shows that the first call applied
  // nothing.
  EXPECT_EQ(J::REPLAY_VALID, J::Replay(*m, J::MODE_STRUCTURE));
  EXPECT_EQ(J::REPLAY_CHANGED, J::Replay(*m, J::MODE_DEEP));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("-- journal structure check on ")) << err;
  // The 45 refilled pages account for all but one of the changes.
  EXPECT_NE(std::string::npos, err.find(" 46 change.")) << err;
  m->Release();
}
