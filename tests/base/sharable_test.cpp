/*
 * Checks intrusive reference counting from both starting points, and the SR smart pointer on top
 * of it. Sharable objects are born with a count of one, owned by their creator, while streams and
 * plain records start at zero and get their first count from a holder. Destructors bump counters
 * kept outside the object, because it cannot be inspected after its last release.
 */
#include "tvr/sharable.h"

#include <gtest/gtest.h>

#include "tvr/io.h"
#include "tvr/result.h"

using tvr::E_NOINTERFACE;

namespace {

int g_destroyed = 0;

struct Counted : tvr::Sharable {
  ~Counted() override { ++g_destroyed; }
};

TEST(Sharable, CreatorOwnsFirstReferenceAndLastReleaseDestroys) {
  g_destroyed = 0;
  Counted* c = new Counted();
  EXPECT_EQ(c->RefCount(), 1u);
  EXPECT_EQ(c->AddRef(), 2u);
  EXPECT_EQ(c->Release(), 1u);
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(c->Release(), 0u);
  EXPECT_EQ(g_destroyed, 1);
}

TEST(Sharable, QueryInterfaceAnswersOnlyIUnknown) {
  Counted* c = new Counted();
  void* out = nullptr;
  EXPECT_EQ(c->QueryInterface(tvr::IID_IUnknown, &out), 0);
  EXPECT_EQ(out, static_cast<void*>(c));
  EXPECT_EQ(c->RefCount(), 2u);

  // Differs from IUnknown only in the last byte, i.e. in the high half.
  tvr::GUID other = tvr::IID_IUnknown;
  other.Data4[7] = 0x47;
  // A sentinel that is compared but never dereferenced: a refused query must leave the output
  // pointer alone.
  void* untouched = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(c->QueryInterface(other, &untouched), E_NOINTERFACE);
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(c->RefCount(), 2u);
  c->Release();
  c->Release();
}

TEST(SharableDeathTest, DestroyedWhileReferencedIsAnInvariant) {
  EXPECT_DEATH(
      {
        Counted* c = new Counted();
        delete c;  // count still 1
      },
      "assertion failed: m_cRef == uint32\\(0\\)");
}

TEST(SR, AdoptTakesTheCreationReferenceAndAssignmentCountsNewBeforeOld) {
  g_destroyed = 0;
  {
    // adopt takes over the count of 1 from new. Building an SR from the raw pointer adds one, as
    // with Record below, and would leave this object at 2 and never destroyed.
    tvr::SR<Counted> a = tvr::SR<Counted>::adopt(new Counted());
    EXPECT_EQ(a->RefCount(), 1u);
    tvr::SR<Counted> b = a;
    EXPECT_EQ(a->RefCount(), 2u);
    b = b;  // self-assignment keeps the object alive
    EXPECT_EQ(a->RefCount(), 2u);
    b = a.get();
    EXPECT_EQ(a->RefCount(), 2u);
    b.reset();
    EXPECT_FALSE(b);
    EXPECT_EQ(a->RefCount(), 1u);
    // Moving hands the reference over without counting, so at scope end c alone releases and the
    // object dies once.
    tvr::SR<Counted> c = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(c->RefCount(), 1u);
    EXPECT_EQ(g_destroyed, 0);
  }
  EXPECT_EQ(g_destroyed, 1);
}

// An internal record counted through its leading m_cRef field.
struct Record {
  uint32_t m_cRef = 0;
  static inline int deleted = 0;
  ~Record() { ++deleted; }
};

// The raw pointer takes the count from 0 to 1 and the copy to 2; leaving the block deletes r, so
// only the static counter may be read afterwards.
TEST(SR, PlainRecordsAreCountedInPlaceAndDeletedAtZero) {
  Record::deleted = 0;
  Record* r = new Record();
  {
    tvr::SR<Record> a = r;
    tvr::SR<Record> b = a;
    EXPECT_EQ(r->m_cRef, 2u);
  }
  EXPECT_EQ(Record::deleted, 1);
}

struct Stream : tvr::Reader {
  static inline int deleted = 0;
  char* GetLine(char*, int64_t) override { return nullptr; }
  uint64_t Read(uint8_t*, uint64_t) override { return 0; }
  bool Eof() override { return true; }
  ~Stream() override { ++deleted; }
};

TEST(Rc, StreamStartsAtZeroAndTheLastReleaseDeletes) {
  Stream::deleted = 0;
  Stream* s = new Stream();
  EXPECT_EQ(s->RefCount(), 0u);
  s->AddRef();
  s->AddRef();
  // Owned is false at two references and true at one: it tells a holder whether it is the only
  // one.
  EXPECT_FALSE(s->Owned());
  s->Release();
  EXPECT_EQ(s->RefCount(), 1u);
  EXPECT_TRUE(s->Owned());
  EXPECT_EQ(Stream::deleted, 0);
  s->Release();
  EXPECT_EQ(Stream::deleted, 1);

  // Held by SR the same way.
  { tvr::SR<tvr::Reader> held = new Stream(); }
  EXPECT_EQ(Stream::deleted, 2);
}

// Copying a counted stream would copy its count; it cannot be done.
static_assert(!std::is_copy_constructible_v<tvr::Rc<tvr::Reader, 0>>);
// Assignment would overwrite the target's count as well, so later releases could delete it early
// or not at all.
static_assert(!std::is_copy_assignable_v<tvr::Shared<tvr::Writer>>);
static_assert(!std::is_copy_constructible_v<tvr::FileReader>);
static_assert(!std::is_copy_constructible_v<tvr::Sharable>);

}  // namespace
