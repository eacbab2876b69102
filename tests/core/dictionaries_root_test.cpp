// The "root__dictionary" data space: its stored layout, the versions and
// records it accepts, the damage it refuses, and its debugger inspector.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "core/dictionaries/root_format.h"
#include "store/space/inode.h"
#include "support/dictionaries_owner.h"
#include "support/store_fixture.h"
#include "tvr/datatypes.h"
#include "tvr/dictionaries.h"
#include "tvr/report.h"
#include "tvr/store/debug.h"
#include "tvr/store/handle.h"

using namespace tvr;
using namespace tvr::dictionaries;
using tvr::testing::DictionariesOwner;

namespace {

// The fixture commits a small store of three terms, and the tests then read its root data space
// byte by byte or change it through Damage and open the graph again. Records are built as Rec
// values, 32 bytes long and placed after a 64-byte head, so the offsets in the tests follow from
// the order in which SetUp adds its terms. A graph or store must be closed before the next one
// opens the same path, which is why the owners live in short scopes.
Blob B(const std::string& s, uint32_t type) {
  return Blob(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size()), type);
}

// A failed read is reported as a test failure, but the caller still gets a word back and goes on.
uint32_t Word(const store::DataSpace& ds, uint64_t off) {
  uint32_t w = 0;
  Blob b(&w, 4);
  EXPECT_EQ(ds.CopyTo(off, b), 0);
  return w;
}

// Fields fall at bytes 0, 2, 4, 8, 12 and 16 of the record. Read as one word, kind is the low half
// and size the high half, so an entry of 32 bytes starts with 0x00200002.
struct Rec {
  uint16_t kind, size;
  uint32_t a, b, c, d;  // the words after the first, as the kind reads them
  uint8_t rest[12];
};
// Append copies the struct as raw bytes, so padding or a changed field would shift the stored
// record.
static_assert(sizeof(Rec) == 32);

// The arguments are not in stored order: count_first comes first in the record, at byte 4,
// followed by t_map, lb and g.
Rec Block(uint32_t t_map, uint32_t lb, uint32_t g, uint32_t count_first = 0) {
  return Rec{root::KIND_BLOCK, 32, count_first, t_map, lb, g, {}};
}

// The assertions return only from this helper; a caller goes on after a failure here.
void Append(store::DataSpace& root, const Rec& r) {
  const uint64_t off = root.Append(32, 0, 3);
  ASSERT_NE(off, ~uint64_t{0});
  ASSERT_EQ(root.CopyFrom(off, Blob(&r, 32)), 0);
}

// A graph with two typed dictionaries: URIs (t_map 1, global block 0) and
// simple literals (t_map 2, global block 1); records at 64, 96, 128, 160.
class RootDictionary : public tvr::testing::StoreDir {
 protected:
  // Predicate and subject both get 1 because their spaces are apart. The literal opens the second
  // typed dictionary, whose first block is global block 1, hence 1 * 65536 + 1 = 65537.
  void SetUp() override {
    StoreDir::SetUp();
    DictionariesOwner g(path_);
    ASSERT_EQ(g.Open(), 0);
    bool isNew = false;
    ASSERT_EQ(g.dict.GetOrAdd(1, B("http://p", TYPE_URI), isNew), 1u);
    ASSERT_EQ(g.dict.GetOrAdd(0, B("http://s", TYPE_URI), isNew), 1u);
    ASSERT_EQ(g.dict.GetOrAdd(2, B("o", TYPE_SIMPLE), isNew), 65537u);
    g.Commit();
  }

  // Changes the committed root in place.
  void Damage(const std::function<void(store::DataSpace&)>& change) {
    store::Store s = OpenStore();
    store::DataSpace root = s.Open(RootId());
    ASSERT_FALSE(root.IsNull());
    change(root);
    // The handle on the root is given up before the commit, and the store is closed so that a
    // graph can open the changed bytes.
    root.Close();
    s.Commit(0);
    s.Close();
  }

  // Open's status, and what it printed.
  int32_t OpenGraph(std::string& printed) {
    // Only what Open itself prints is captured; the owner is built before the capture and goes
    // after it.
    DictionariesOwner g(path_);
    ::testing::internal::CaptureStderr();
    const int32_t r = g.Open();
    printed = ::testing::internal::GetCapturedStderr();
    return r;
  }
};

TEST_F(RootDictionary, StoredLayout) {
  store::Store s = OpenStore();
  store::DataSpace root = s.Open(RootId());
  ASSERT_FALSE(root.IsNull());
  // The name is exactly 16 characters long and fills the identifier without a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(root.GetId().bytes), 16), "root__dictionary");
  EXPECT_EQ(root.inode()->applicative_type, 0x10003u);
  EXPECT_EQ(root.Size(), 64u + 4 * 32);
  EXPECT_EQ(Word(root, 0), 3u);  // version
  for (uint64_t off = 4; off < 32; off += 4) EXPECT_EQ(Word(root, off), 0u);
  // Entry {t_map 1}, block {0, t_map 1, lb 0, g 0}, entry {2}, block {0, 2, 0, 1}.
  EXPECT_EQ(Word(root, 64), 0x00200002u);
  EXPECT_EQ(Word(root, 68), 1u);
  EXPECT_EQ(Word(root, 96), 0x00200101u);
  EXPECT_EQ(Word(root, 100), 0u);
  EXPECT_EQ(Word(root, 104), 1u);
  EXPECT_EQ(Word(root, 108), 0u);
  EXPECT_EQ(Word(root, 112), 0u);
  EXPECT_EQ(Word(root, 128), 0x00200002u);
  EXPECT_EQ(Word(root, 132), 2u);
  EXPECT_EQ(Word(root, 160), 0x00200101u);
  EXPECT_EQ(Word(root, 168), 2u);
  EXPECT_EQ(Word(root, 176), 1u);
  // The uuids name data spaces of the store: the type and predicate
  // dictionaries, and the masters of the typed dictionaries.
  for (uint64_t off : {uint64_t{32}, uint64_t{48}, uint64_t{64 + 16}, uint64_t{128 + 16}}) {
    // The head keeps its two uuids at 32 and 48, up to its end at 64. An entry record keeps one in
    // its second half, so those of the records at 64 and 128 are at 80 and 144.
    uuid id;
    Blob b(id.bytes, 16);
    ASSERT_EQ(root.CopyTo(off, b), 0);
    store::DataSpace ds = s.Open(id);
    ASSERT_FALSE(ds.IsNull()) << off;
    EXPECT_EQ(ds.inode()->applicative_type, store::MASTER_TYPE);
  }
}

TEST_F(RootDictionary, VersionTwoAndOldBlockRecordsOpen) {
  Damage([](store::DataSpace& root) {
    const uint32_t two = 2;
    ASSERT_EQ(root.CopyFrom(0, Blob(&two, 4)), 0);
    // An older block record: u16 local and global blocks at 12 and 14.
    Rec old{root::KIND_OLD_BLOCK, 32, 0, 2, 1 | (7u << 16), 0, {}};
    // The word at byte 12 is 1 | (7 << 16): local block 1 in the low half, global block 7 in the
    // high half. The record joins newer block records in the same root, so both kinds must be read
    // side by side.
    Append(root, old);
  });
  DictionariesOwner g(path_);
  ASSERT_EQ(g.Open(), 0);
  uint32_t t_map = 0, lb = 0;
  g.dict.GlobalBlock(7, t_map, lb);
  EXPECT_EQ(t_map, 2u);
  EXPECT_EQ(lb, 1u);
  // The next block follows the highest one recorded, whatever the order.
  EXPECT_EQ(g.dict.next_global_block(), 8u);
  bool isNew = false;
  // A first blank node needs a new dictionary, which takes block 8 although 2 to 6 are free: (8 <<
  // 16) | 1 = 524289.
  EXPECT_EQ(g.dict.GetOrAdd(0, B("b", TYPE_BLANK), isNew), (8u << 16) | 1);
  uint64_t id = 0;
  EXPECT_TRUE(g.dict.Locate(2, B("o", TYPE_SIMPLE), id));
  EXPECT_EQ(id, 65537u);
}

TEST_F(RootDictionary, DamagedRootsDoNotOpen) {
  struct Case {
    const char* name;
    std::function<void(store::DataSpace&)> change;
    const char* message;
  };
  const uint32_t four = 4;
  // The sound root has dictionaries 1 and 2, whose local blocks 0 hold global blocks 0 and 1. The
  // bad values are picked against that: Block(2, 1, 1) claims a global block already held,
  // Block(1, 0, 5) gives a second global block to a local block that has one.
  const Case cases[] = {
      {"version 4", [&](store::DataSpace& r) { ASSERT_EQ(r.CopyFrom(0, Blob(&four, 4)), 0); },
       "has version 4, 2 or 3 expected"},
      {"unknown kind", [](store::DataSpace& r) { Append(r, Rec{7, 32, 0, 0, 0, 0, {}}); }, "unknown record kind 7"},
      {"entry of t_map 0", [](store::DataSpace& r) { Append(r, Rec{root::KIND_ENTRY, 32, 0, 0, 0, 0, {}}); },
       "typed dictionary 0 out of range"},
      {"entry above 65536", [](store::DataSpace& r) { Append(r, Rec{root::KIND_ENTRY, 32, 65537, 0, 0, 0, {}}); },
       "typed dictionary 65537 out of range"},
      {"entry twice", [](store::DataSpace& r) {
         // Reads back the stored entry of dictionary 1, uuid included, so that the repeated
         // declaration is the only thing wrong.
         Rec first;
         Blob b(&first, 32);
         ASSERT_EQ(r.CopyTo(64, b), 0);
         Append(r, first);
       },
       "typed dictionary 1 declared twice"},
      {"entry with a record size of 40", [](store::DataSpace& r) {
         // Only the size field says 40; the bytes appended are still 32.
         Rec e{root::KIND_ENTRY, 40, 3, 0, 0, 0, {}};
         Append(r, e);
       },
       "record of kind 2 and size 40"},
      {"block of t_map 0", [](store::DataSpace& r) { Append(r, Block(0, 0, 5)); }, "typed dictionary out of range"},
      {"block of an undeclared dictionary", [](store::DataSpace& r) { Append(r, Block(9, 0, 5)); },
       "block of an undeclared typed dictionary"},
      {"local block 65536", [](store::DataSpace& r) { Append(r, Block(1, 65536, 5)); }, "block out of range"},
      {"global block 65536", [](store::DataSpace& r) { Append(r, Block(1, 1, 65536)); }, "block out of range"},
      {"global block taken twice", [](store::DataSpace& r) { Append(r, Block(2, 1, 1)); },
       "global block mapped twice"},
      {"global block 0 for local block 1", [](store::DataSpace& r) { Append(r, Block(2, 1, 0)); },
       "global block 0 owned by another local block"},
      {"local block remapped", [](store::DataSpace& r) { Append(r, Block(1, 0, 5)); }, "local block mapped twice"},
      {"count_first not 0", [](store::DataSpace& r) { Append(r, Block(1, 2, 9, 3)); },
       "local block 3 owns global block 0"},
      {"record cut short", [](store::DataSpace& r) { ASSERT_NE(r.Append(16, 0, 3), ~uint64_t{0}); },
       "record cut short at offset 192"},
      {"head cut short", [](store::DataSpace& r) { ASSERT_EQ(r.SetSize(20), 0); }, "has no head"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the sound store of SetUp.
    TearDown();
    // The framework has already run SetUp once and will run TearDown after the last case, so a
    // round tears down first and then sets up to keep the calls paired.
    SetUp();
    Damage(c.change);
    std::string printed;
    EXPECT_NE(OpenGraph(printed), 0);
    EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
  }
}

// The last global block: a new datatype finds none left, and the last
// identifier of that block would be the unresolved mark 0xFFFFFFFF.
TEST_F(RootDictionary, LastBlockAndLastIdentifier) {
  Damage([](store::DataSpace& root) {
    const uint32_t last = 65535;
    // 176 is 160 + 16, the global block word of the second block record. The stored term does not
    // change, but its identifier moves from 65537 to 0xFFFF0001.
    ASSERT_EQ(root.CopyFrom(176, Blob(&last, 4)), 0);  // global block of t_map 2
  });
  DictionariesOwner g(path_);
  ASSERT_EQ(g.Open(), 0);
  EXPECT_EQ(g.dict.next_global_block(), 65536u);
  uint64_t id = 0;
  ASSERT_TRUE(g.dict.Locate(2, B("o", TYPE_SIMPLE), id));
  EXPECT_EQ(id, 0xFFFF0001u);
  bool isNew = false;
  ::testing::internal::CaptureStderr();
  // Integers have no dictionary yet and would need a block of their own, so the answer is 0, which
  // stands for no identifier.
  EXPECT_EQ(g.dict.GetOrAdd(2, B("1", XSD_INTEGER), isNew), 0u);
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("no global block left (65536 in use)"), std::string::npos) << printed;
  // Block 0 goes on.
  EXPECT_EQ(g.dict.GetOrAdd(0, B("http://s2", TYPE_URI), isNew), 2u);
  // Fills local numbers 2 to 65534; "o" already holds 1. The next number, 65535, would make
  // 0xFFFF0000 | 65535 = 0xFFFFFFFF.
  for (uint32_t local = 2; local < 65535; ++local)
    ASSERT_EQ(g.dict.GetOrAdd(2, B("o" + std::to_string(local), TYPE_SIMPLE), isNew), 0xFFFF0000u | local);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(g.dict.GetOrAdd(2, B("the 65535th", TYPE_SIMPLE), isNew), 0u);
  EXPECT_FALSE(isNew);
  EXPECT_EQ(g.dict.GetOrAdd(2, B("the 65536th", TYPE_SIMPLE), isNew), 0u);
  printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("refused: no identifier left"), std::string::npos) << printed;
  // A refused term must leave no trace to be found later. id still holds 0xFFFF0001 from the
  // earlier lookup, so the check after this one shows that a miss sets it to 0.
  EXPECT_FALSE(g.dict.Locate(2, B("the 65535th", TYPE_SIMPLE), id));
  EXPECT_EQ(id, 0u);
}

// Random damage to the head and records: the open either refuses with a
// message or gives dictionaries that answer without crashing.
TEST_F(RootDictionary, RandomDamageNeverCrashes) {
  // The whole root: a head of 64 bytes and four records of 32. Damage is used here only to read
  // it.
  uint8_t sound[192];
  Damage([&](store::DataSpace& root) {
    Blob b(sound, sizeof sound);
    ASSERT_EQ(root.CopyTo(0, b), 0);
  });
  std::mt19937 rng(77);
  int refused = 0;
  for (int round = 0; round < 120; ++round) {
    uint8_t bytes[192];
    std::memcpy(bytes, sound, sizeof bytes);
    for (int k = 1 + rng() % 3; k > 0; --k) {
      // Mostly the record fields, sometimes anywhere.
      const uint32_t at = rng() % 4 ? 64 + rng() % 128 : rng() % 192;
      // Either a random byte or one flipped bit; the flip gives values close to sound ones, which
      // a random byte rarely does.
      bytes[at] = rng() % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(bytes[at] ^ (1u << (rng() % 8)));
    }
    Damage([&](store::DataSpace& root) { ASSERT_EQ(root.CopyFrom(0, Blob(bytes, sizeof bytes)), 0); });
    {
      DictionariesOwner g(path_);
      ::testing::internal::CaptureStderr();
      const int32_t r = g.Open();
      const std::string printed = ::testing::internal::GetCapturedStderr();
      if (r != 0) {
        ++refused;
        EXPECT_FALSE(printed.empty()) << "round " << round;
      } else {
        ::testing::internal::CaptureStderr();
        uint64_t id = 0;
        // When the damage hides the term, id may be 0, and Extract is then asked for an identifier
        // that names nothing.
        g.dict.Locate(0, B("http://s", TYPE_URI), id);
        g.dict.Extract(0, id);
        // The first identifiers of global blocks 0, 1 and 2. The sound root does not map block 2,
        // so the last one also tries an unmapped block.
        for (uint64_t any : {uint64_t{1}, uint64_t{65537}, uint64_t{2 * 65536 + 1}}) g.dict.Extract(2, any);
        bool isNew = false;
        g.dict.GetOrAdd(2, B("new", TYPE_SIMPLE), isNew);
        // Blank nodes have no dictionary in the sound root, so this add goes through the creation
        // of one, while the literal before it extends an existing one.
        g.dict.GetOrAdd(0, B("new", TYPE_BLANK), isNew);
        g.dict.GetOrAdd(1, B("http://q", TYPE_URI), isNew);
        StringBuilder out;
        g.dict.Analyse(out);
        ::testing::internal::GetCapturedStderr();
      }
    }
    // Puts the sound bytes back so that damage does not pile up from round to round.
    Damage([&](store::DataSpace& root) { ASSERT_EQ(root.CopyFrom(0, Blob(sound, sizeof sound)), 0); });
  }
  // Guards the test itself: if the damage no longer reached the root, all rounds would open and
  // the loop would prove little.
  EXPECT_GT(refused, 10);
}

TEST_F(RootDictionary, UnknownCodecKeepsTheGraphClosed) {
  bool isNew = false;
  {
    DictionariesOwner g(path_);
    ASSERT_EQ(g.Open(), 0);
    EXPECT_EQ(g.dict.GetOrAdd(2, B("12", XSD_INTEGER), isNew), 2 * 65536u + 1);
    // The integer dictionary exists by now, so the bad name matters at the next open, not in this
    // session.
    g.SetCodec(TVR_XSD "integer", "http://nowhere/codec#int");
    // A datatype met for the first time refuses its terms.
    g.SetCodec(TVR_XSD "double", "http://nowhere/codec#double");
    ::testing::internal::CaptureStderr();
    // Refused terms use up no global block: integers hold block 2 and the boolean added below gets
    // block 3, so its identifier is 3 * 65536 + 1 = 196609.
    EXPECT_EQ(g.dict.GetOrAdd(2, B("1.5", XSD_DOUBLE), isNew), 0u);
    EXPECT_EQ(g.dict.GetOrAdd(2, B("2.5", XSD_DOUBLE), isNew), 0u);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("-- cannot locate the associated codec:http://nowhere/codec#double"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("refused: the codec of <" TVR_XSD "double> does not exist"), std::string::npos);
    uint64_t id = 0;
    EXPECT_FALSE(g.dict.Locate(2, B("1.5", XSD_DOUBLE), id));
    // Other datatypes go on.
    EXPECT_EQ(g.dict.GetOrAdd(2, B("true", XSD_BOOLEAN), isNew), 3 * 65536u + 1);
    g.Commit();
  }
  std::string printed;
  // The root now declares a dictionary for integers, and opening it needs the codec set above, so
  // the whole graph is refused and not just that datatype.
  EXPECT_NE(OpenGraph(printed), 0);
  EXPECT_NE(printed.find("-- cannot locate the associated codec:http://nowhere/codec#int"), std::string::npos)
      << printed;
}

TEST_F(RootDictionary, Inspector) {
  const store::ApplicativeType* t = store::ApplicativeType::Find(store::INODE_FILE, 0x10003);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->name, "dictionary::root");
  ASSERT_NE(t->inspector, nullptr);
  store::Inspector& inspector = t->inspector();

  store::Store s = OpenStore();
  store::DataSpace root = s.Open(RootId());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(inspector.Check(root, root.GetInode()));
  EXPECT_TRUE(inspector.Dump(root, store::DebugArgs::Parse("dump 3"), 2));
  EXPECT_TRUE(inspector.Analyse(root, root.GetInode()));
  // Check and Dump print one "not supported" apiece yet return true. In the lines of Analyse, "0
  // -> 1" under entry 2 is its local block 0 mapped to global block 1, as SetUp left it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "not supported\nnot supported\n"
            "#type: {2}\n#predicate: {1}\n"
            "entry :1 slice#0\nentry :1 dict:1\n0 -> 0\n"
            "entry :2 slice#0\nentry :2 dict:1\n0 -> 1\n");

  // Through the debugger, on the store opened read-only for maintenance.
  const uint32_t inode = root.GetInode();
  root.Close();
  s.Close();
  // Drops the last hold on the store before the debugger loads the same path; the inode number was
  // read earlier because root is closed by now.
  s = store::Store();
  store::DebugState debugger;
  ASSERT_TRUE(debugger.Load(path_.c_str()));
  ::testing::internal::CaptureStderr();
  // The command carries only an inode number, so the debugger has to find the inspector from the
  // type stored with that inode.
  EXPECT_EQ(debugger.Execute(("analyse " + std::to_string(inode)).c_str()), store::Ok);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("checking dictionary::root#"), std::string::npos) << printed;
  EXPECT_NE(printed.find("#predicate: {1}\nentry :1 slice#0"), std::string::npos) << printed;
}

}  // namespace
