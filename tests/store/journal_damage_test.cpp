// Damaged journals beside a sound store whose main file holds a first commit
// and whose journal holds the second, as a commit killed after its journal
// was made durable and before any page reached the store leaves them (the
// commit is made with its journal kept, beside a copy of the main file taken
// before it). A journal that fails any of its checks is never applied, in
// part or whole: the store reads back as its first commit (damage that leaves
// what the journal says unchanged, inside a compressed stream, applies it
// whole). A journal whose checksums were made to agree with the damage is
// replayed: the checker reports it, never crashing, and a store it calls
// sound opens and reads back.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/data/format_sample.h"
#include "store/tools/check.h"
#include "support/journal_mutation.h"
#include "support/media_support.h"
#include "tvr/blob.h"
#include "tvr/store/btree.h"
#include "tvr/store/cursor.h"
#include "tvr/store/data_space.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/store.h"

namespace tvr::testing {
namespace {

namespace fsm = format_sample;

struct Contents {
  bool opened = false;
  uint64_t rows = 0;
  uint32_t terms = 0;
  bool rows_match = false;   // every row is the sample's row of its number
  bool terms_match = false;  // every term is the sample's term of its id
};

// Opens the store read-only (the journal, when valid, applied in memory) and
// reads what it can; every read goes through calls that refuse damage.
Contents ReadBack(const std::string& path) {
  Contents c;
  store::Store s;
  for (const char* w : {"read-only", "no-log"}) s.Configure(w);
  if (s.Init(path.c_str(), 0, 0, 0) != 0) return c;
  c.opened = true;
  btree::BaseBTree tree;
  tree._steal(s.OpenBtree(8, 16, fsm::TreeId()), 8, 16);
  if (tree.IsInit()) {
    c.rows_match = true;
    btree::Cursor cur = tree.Iterator();
    uint64_t i = 0;
    for (int more = cur.Min(); more == 1 && i < 4 * fsm::kRows; more = cur.Next(), ++i) {
      uint8_t want[16];
      fsm::RowOf(static_cast<uint32_t>(i), want);
      if (!cur.Data() || std::memcmp(cur.Data(), want, 16) != 0) c.rows_match = false;
    }
    c.rows = i;
  }
  store::Dictionary dict;
  if (dict.Bind(s.Open(fsm::DictionaryId())) == 0) {
    c.terms = dict.MaxId();
    c.terms_match = true;
    for (uint32_t t = 0; t < c.terms && t < 4 * fsm::kTerms; ++t) {
      Blob out;
      const std::string want = fsm::TermOf(t);
      if (dict.Extract(t + 1, out) != 0 || std::string(reinterpret_cast<const char*>(out.data), out.size) != want)
        c.terms_match = false;
    }
  }
  return c;
}

class JournalDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ScratchDir dir;
    const std::string path = dir.file("t.db");
    store::Store s;
    for (const char* w : {"tiny-store", "no-async-commit", "no-log", "keep-journal"}) s.Configure(w);
    ASSERT_EQ(s.Init(path.c_str(), 0, 12, 0), 0);
    ASSERT_TRUE(fsm::Fill(s, 0, fsm::kFirstRows, 0, fsm::kFirstTerms));
    ASSERT_EQ(s.Commit(0).status, 1u);
    main_ = ReadWholeFile(path);
    ASSERT_TRUE(fsm::Fill(s, fsm::kFirstRows, fsm::kRows, fsm::kFirstTerms, fsm::kTerms));
    ASSERT_EQ(s.Commit(0).status, 1u);
    s = store::Store();
    ASSERT_FALSE(FileExistsAt(path + ".1")) << "the template outgrew its main file";
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().extension() == ".journal") journal_ = ReadWholeFile(e.path().string());
    meaning_ = JournalMeaning(journal_);
  }
  void SetUp() override {
    ASSERT_FALSE(main_.empty());
    ASSERT_GT(journal_.size(), 32u + 4096u + 12u) << "no kept journal";
    path_ = dir_.file("s.db");
  }
  // Puts the sample's main file and `journal` in the scratch folder.
  void Place(const std::vector<uint8_t>& journal) {
    ASSERT_TRUE(WriteWholeFile(path_, main_));
    ASSERT_TRUE(WriteWholeFile(path_ + ".journal", journal));
  }
  // The journal was refused whole (the first commit) or applied whole (the
  // second), sound either way.
  void ExpectCommit(bool second, const std::string& what) {
    Contents c = ReadBack(path_);
    ASSERT_TRUE(c.opened) << what;
    EXPECT_EQ(c.rows, second ? fsm::kRows : fsm::kFirstRows) << what;
    EXPECT_TRUE(c.rows_match) << what;
    EXPECT_EQ(c.terms, second ? fsm::kTerms : fsm::kFirstTerms) << what;
    EXPECT_TRUE(c.terms_match) << what;
    EXPECT_EQ(ReadWholeFile(path_), main_) << what << ": a read-only open wrote the store";
  }
  void ExpectFirstCommit(const std::string& what) { ExpectCommit(false, what); }
  // A damaged journal beside the first commit: refused whole, unless the
  // damage left what it says unchanged (a compressed stream can change
  // without changing its output), when it is applied whole.
  void ExpectWholeOrNothing(const std::vector<uint8_t>& damaged, const std::string& what) {
    Place(damaged);
    ExpectCommit(JournalMeaning(damaged) == meaning_, what);
  }
  store::CheckStatus Check() {
    std::FILE* sink = std::fopen("/dev/null", "w");
    store::CheckStatus st = store::CheckStore(path_.c_str(), sink);
    if (sink) std::fclose(sink);
    return st;
  }
  // Offset of the first record (after the head and the header image).
  size_t FirstRecord() const {
    uint32_t cs;
    std::memcpy(&cs, journal_.data() + 4, 4);
    return 32 + cs;
  }

  ScratchDir dir_;
  std::string path_;
  static inline std::vector<uint8_t> main_, journal_, meaning_;  // what the sound journal says
};

TEST_F(JournalDamage, TheSampleJournalIsApplied) {
  Place(journal_);
  Contents c = ReadBack(path_);
  ASSERT_TRUE(c.opened);
  EXPECT_EQ(c.rows, fsm::kRows);
  EXPECT_TRUE(c.rows_match);
  EXPECT_EQ(c.terms, fsm::kTerms);
  EXPECT_TRUE(c.terms_match);
}

// One damage in each part of the journal, and cuts at its boundaries: the
// journal is refused whole.
TEST_F(JournalDamage, AnyDamageRefusesTheWholeJournal) {
  const size_t r = FirstRecord(), n = journal_.size();
  uint32_t count;
  std::memcpy(&count, journal_.data() + r, 4);
  ASSERT_GT(count, 0u);
  const struct {
    const char* what;
    size_t offset;
    uint8_t x;
  } edits[] = {
      {"magic", 0, 0x01},
      {"chunk size", 5, 0x10},
      {"zero word", 8, 0x01},
      {"header checksum", 12, 0x80},
      {"store id", 20, 0x04},
      {"header image", 32 + 12, 0x01},  // max_chunk
      {"header image tail", r - 1, 0x01},
      {"record count", r, 0x01},
      {"record count high", r + 3, 0x80},
      {"record checksum", r + 4, 0x01},
      {"compressed size", r + 8, 0x01},
      {"page number", r + 12, 0x01},
      {"flag", r + 12 + 4 * size_t{count}, 0x01},
      {"chunk data", r + 12 + 5 * size_t{count} + 7, 0x20},
      {"last data byte", n - 13, 0x01},
      {"trailer", n - 12, 0x01},
      {"trailer zero", n - 1, 0x01},
  };
  for (const auto& e : edits) {
    ExpectWholeOrNothing(DamagedJournal(journal_, {{e.offset, e.x}}, SIZE_MAX, false), e.what);
    EXPECT_EQ(Check(), store::CheckStatus::Sound) << e.what;
  }
  const size_t cuts[] = {0, 1, 31, 32, r - 1, r, r + 11, r + 12 + 4 * size_t{count}, n - 13, n - 12, n - 1};
  for (size_t cut : cuts) {
    Place(DamagedJournal(journal_, {}, cut, false));
    ExpectFirstCommit("cut at " + std::to_string(cut));
  }
}

// Random edits and cuts, checksums left as they were: never applied in part.
TEST_F(JournalDamage, RandomDamageNeverAppliesAPart) {
  std::mt19937_64 rng(20261226);
  for (int round = 0; round < 150; ++round) {
    std::vector<JournalEdit> edits(1 + rng() % 4);
    for (JournalEdit& e : edits) e = {static_cast<size_t>(rng() % journal_.size()), static_cast<uint8_t>(1 + rng() % 255)};
    // Distinct offsets, so no edit undoes another.
    bool distinct = true;
    for (size_t a = 0; a < edits.size(); ++a)
      for (size_t b = a + 1; b < edits.size(); ++b) distinct &= edits[a].offset != edits[b].offset;
    if (!distinct) continue;
    const size_t cut = rng() % 3 == 0 ? static_cast<size_t>(rng() % journal_.size()) : SIZE_MAX;
    ExpectWholeOrNothing(DamagedJournal(journal_, cut < SIZE_MAX ? std::vector<JournalEdit>{} : edits, cut, false),
                         "round " + std::to_string(round));
    if (HasFailure()) break;
  }
}

// Damage the checksums agree with reaches the replay and the store: the
// checker reports it without crashing, and what it calls sound opens.
TEST_F(JournalDamage, DamageBehindAgreeingChecksumsIsReportedNotCrashed) {
  std::mt19937_64 rng(7);
  int applied = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<JournalEdit> edits(1 + rng() % 3);
    for (JournalEdit& e : edits) e = {static_cast<size_t>(rng() % journal_.size()), static_cast<uint8_t>(1 + rng() % 255)};
    Place(DamagedJournal(journal_, edits, SIZE_MAX, true));
    const store::CheckStatus st = Check();
    EXPECT_TRUE(st == store::CheckStatus::Sound || st == store::CheckStatus::Damaged) << "round " << round;
    EXPECT_EQ(ReadWholeFile(path_), main_) << "round " << round << ": the checker wrote the store";
    // The open path trusts what the checker vouches for; a store it calls
    // sound opens and reads back.
    if (st != store::CheckStatus::Sound) continue;
    Contents c = ReadBack(path_);
    EXPECT_TRUE(c.opened) << "round " << round;
    if (c.rows != fsm::kFirstRows) ++applied;
    EXPECT_EQ(ReadWholeFile(path_), main_) << "round " << round << ": a read-only open wrote the store";
  }
  EXPECT_GT(applied, 0) << "no damaged journal got past its checks: the checksum fix-up is not working";
}

}  // namespace
}  // namespace tvr::testing
