/*
 * Checks fixed-width spatial records kept in a data space behind a 64-byte header and found either
 * by caller-chosen id or by record number. Numbers start at 1 and follow insertion order, and a
 * deleted record keeps its number. Further tests cover growth limits, the inspector's text output
 * and reopening with another shape.
 */
#include "tvr/store/spatial.h"

#include <gtest/gtest.h>

#include <string>

#include "support/dict_support.h"
#include "tvr/result.h"

using namespace tvr;
using store::SpatialBase;

namespace {


// Lets a test choose type, dimension and width freely, and makes offset callable from outside.
struct Table : SpatialBase {
  Table(const store::SpacePtr& ds, uint8_t type, uint8_t dim, uint8_t width) : SpatialBase(ds, type, dim, width, false) {}
  using SpatialBase::offset;
};

SpatialBase::RecordEntry Rec(uint64_t id, double base) {
  SpatialBase::RecordEntry e;
  e.id = id;
  // Consecutive values make each position recognisable: Rec(9, 100) holds 100 to 105.
  for (int k = 0; k < 6; ++k) e.values[k] = base + k;
  return e;
}

TEST(Spatial, SlotSizes) {
  EXPECT_EQ(SpatialBase::SlotSize(64), 64);
  EXPECT_EQ(SpatialBase::SlotSize(32), 32);
  EXPECT_EQ(SpatialBase::SlotSize(100), 128);
  tvr::testing::DictCatalog c;
  auto ds = c.cat.Create();
  Table t(ds, 1, 3, 100);
  // Record 2 starts after the header and one slot, the width of 100 having been rounded up to 128:
  // 64 + 128 = 192.
  EXPECT_EQ(t.offset(2), 64u + 128u);
  EXPECT_EQ(ds->ApplicativeType(), 0x30000u);
  EXPECT_EQ(ds->Size(), 64u);
}

TEST(Spatial, AddDeleteAndNumbers) {
  tvr::testing::DictCatalog c;
  auto ds = c.cat.Create();
  store::SpatialBox t(ds);
  // Unsorted ids keep id and record number apart: id 7 becomes record 1, id 3 record 2 and id 9
  // record 3.
  for (uint64_t id : {7, 3, 9}) {
    auto e = Rec(id, static_cast<double>(id));
    ASSERT_EQ(t._Add(e, true), 0);
  }
  EXPECT_EQ(t.MaxId(), 3u);
  auto dup = Rec(3, 0);
  EXPECT_EQ(t._Add(dup, true), E_FAIL);
  EXPECT_EQ(t.MaxId(), 3u);
  // The refused duplicate took no slot, leaving the header and three records: 64 + 192 = 256.
  EXPECT_EQ(ds->Size(), 64u + 3 * 64);
  SpatialBase::RecordEntry e;
  ASSERT_EQ(t._GetEntry(3, e), 0);
  EXPECT_EQ(e.values[0], 3.0);
  ASSERT_EQ(t._GetAtId(1, e), 0);
  EXPECT_EQ(e.id, 7u);
  EXPECT_EQ(t.Delete(3), 0);
  EXPECT_EQ(t.Delete(3), E_FAIL);
  EXPECT_EQ(t._GetEntry(3, e), E_FAIL);
  // Reading a deleted record by number fails yet still fills the entry, with its deleted flag set.
  EXPECT_EQ(t._GetAtId(2, e), E_FAIL);
  EXPECT_EQ(e.id, 3u);
  EXPECT_EQ(e.deleted, 1u);
  // MaxId is the highest record number, not a count of live records, so deletion does not lower
  // it.
  EXPECT_EQ(t.MaxId(), 3u);
  auto up = Rec(9, 100);
  EXPECT_EQ(t._Update(up), 0);
  ASSERT_EQ(t._GetEntry(9, e), 0);
  EXPECT_EQ(e.values[5], 105.0);
  auto missing = Rec(4, 0);
  EXPECT_EQ(t._Update(missing), E_FAIL);
  // The inspector's check passes over the deleted record.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(t.InspectCheck());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "check\n");
  // Reopened over the same spaces it sees the same records.
  store::SpatialBox again(ds);
  EXPECT_EQ(again.MaxId(), 3u);
  ASSERT_EQ(again._GetEntry(7, e), 0);
  EXPECT_EQ(e.values[1], 8.0);
}

TEST(Spatial, FullStoreFailsCleanly) {
  tvr::testing::DictCatalog c;
  auto ds = c.cat.Create();
  store::SpatialBox t(ds);
  // Growth stops at what is already allocated, so adds succeed until that room is used up.
  ds->SetLimit(ds->AllocationSize());
  uint64_t id = 1;
  int32_t r = 0;
  while ((r = [&] {
           auto e = Rec(id, 0);
           return t._Add(e, true);
         }()) == 0)
    ++id;
  EXPECT_EQ(r, E_FAIL);
  // The loop leaves id at the first refused record, so id - 1 were stored.
  EXPECT_EQ(t.MaxId(), id - 1);
  SpatialBase::RecordEntry e;
  EXPECT_EQ(t._GetEntry(id, e), E_FAIL);  // no index row without a record
  ds->SetLimit(~uint64_t{0});
  auto more = Rec(id, 0);
  // The same id is accepted and takes the next number, so the failed add used up neither.
  EXPECT_EQ(t._Add(more, true), 0);
  EXPECT_EQ(t.MaxId(), id);
}

TEST(Spatial, TableThatCannotBeCreatedFailsEveryOperation) {
  tvr::testing::DictCatalog c;
  auto ds = c.cat.Create();
  // With no room at all, even the header cannot be written.
  ds->SetLimit(0);
  ::testing::internal::CaptureStderr();
  store::SpatialBox t(ds);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot be created"), std::string::npos);
  auto e = Rec(5, 0);
  EXPECT_EQ(t._Add(e, true), E_FAIL);
  EXPECT_EQ(t._Update(e), E_FAIL);
  EXPECT_EQ(t._GetEntry(5, e), E_FAIL);
  EXPECT_EQ(t._GetAtId(1, e), E_FAIL);
  EXPECT_EQ(t.Delete(5), E_FAIL);
  EXPECT_EQ(t.MaxId(), 0u);
  EXPECT_EQ(ds->Size(), 0u);
  // Once the space can grow, the table is made on it.
  ds->SetLimit(~uint64_t{0});
  // A new object is needed because t was constructed while the limit was zero.
  store::SpatialBox again(ds);
  EXPECT_EQ(again._Add(e, true), 0);
  EXPECT_EQ(again.MaxId(), 1u);
}

TEST(Spatial, DumpAndAnalyse) {
  tvr::testing::DictCatalog c;
  auto ds = c.cat.Create();
  store::SpatialBox t(ds);
  auto e = Rec(5, 0);
  ASSERT_EQ(t._Add(e, true), 0);
  ::testing::internal::CaptureStderr();
  t.InspectDump();
  // Record number, then id, then the six values.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "1:5->{0,1,2,3,4,5}\n");
  ::testing::internal::CaptureStderr();
  t.InspectAnalyse();
  std::string a = ::testing::internal::GetCapturedStderr();
  // rfind at position 0 is a prefix test, so what follows index_to_entry is left open.
  EXPECT_EQ(a.rfind("version:1\ntype:1\ndim:3\nwidth:64\nindex_to_entry:", 0), 0u) << a;
  EXPECT_NE(a.find("size:64\n"), std::string::npos);
}

TEST(SpatialDeath, ReopenWithOtherShape) {
  tvr::testing::DictCatalog c;
  auto ds = c.cat.Create();
  { store::SpatialBox t(ds); }
  // The box table was made with type 1, dimension 3 and width 64; each line changes just one of
  // these, so the matching check must be the one that stops the process. EXPECT_DEATH runs the
  // statement in a child process, leaving ds usable for the second case.
  EXPECT_DEATH(Table(ds, 2, 3, 64), "head.type == type");
  EXPECT_DEATH(Table(ds, 1, 2, 64), "head.dim == dim");
}

}  // namespace
