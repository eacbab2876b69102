// IAdjacencyMatrix: the (subject, object) pairs of one predicate as a boolean
// matrix (rows are subjects, columns objects). Two implementations: the
// AM-tree (a k²-tree in one data space; the default) and AMBTree (two
// B-trees; chosen by the graph header's B-tree flag). Only the low 32 bits
// of subject and object identifiers are stored.
//
// Concurrency: no implementation locks internally. Callers bracket every
// call with GetLock(): exclusive around Set, SetMany, Unset, Drop and a Match
// whose results are then removed under the same hold; shared around a Match
// that only reads. Lock order: the graph lock, then a matrix lock, then the
// change-log lock; never two matrix locks at once. A Match callback runs
// under the caller's hold and must not update the matrix (collect the pairs,
// Unset them after Match returns).
//
// Update failures. The operation table has no failure result: Set answers
// "newly set" or not, Unset "was set" or not, SetMany a count. When the store
// cannot give an update the room it needs, the update is refused whole: the
// matrix is left exactly as it was (no half-written cell, no second tree out
// of step with the first), the call answers false (SetMany: the pair's isNew
// bit cleared and the pair not counted), and the matrix's failure count goes
// up by one with the refusing status kept in LastFailure(). The count is
// sticky: it only grows until TakeFailures() reads and clears it. A caller
// that must tell "already set" from "refused" reads Failures() before and
// after the call, or calls TakeFailures() after it, under the same lock
// hold. Reads (Count, Match, GetStatic) never fail this way. No failure ends
// the process.
//
// Storage outlives the object: the last Release leaves the cells in the
// store; a later factory call with the same store and predicate sees them
// again. Drop is the only operation that discards them.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "tvr/export.h"
#include "tvr/result.h"
#include "tvr/sharable.h"
#include "tvr/store/handle.h"
#include "tvr/threading.h"

namespace tvr {

namespace store {
class Store;
}

// Declared with the graph interface (tvr/igraph.h).
struct Pattern;
struct TripleBatch;
class IFindCallback;

// The status an update is refused with when the store has no room left
// (HRESULT of ERROR_DISK_FULL). A store that takes no write at the moment
// (inside a read transaction) refuses with E_FAIL.
inline constexpr int32_t MATRIX_E_STORE_FULL = E_DISK_FULL;

class TVR_API IAdjacencyMatrix : public Sharable {
 public:
  IAdjacencyMatrix() = default;

  // Slot 4: the matrix's own lock, made with the object. The matrix never
  // takes it itself.
  virtual threading::mutex* GetLock() = 0;
  // Slot 5: the number of set cells.
  virtual uint64_t Count() = 0;
  // Slot 6: discards the matrix's storage in the store and returns the
  // store's status (0 on success). Count() is 0 afterwards; the matrix may
  // be set again (its storage is then made anew).
  virtual int32_t Drop() = 0;
  // Slot 7: for each pair i of batch.pairs in order, when both identifiers
  // are non-zero, sets cell (low 32 bits of subject, low 32 bits of object)
  // as Set does. isNew bit i is set when the cell was newly set and cleared
  // otherwise (a skipped or refused pair too). Returns the number newly set.
  // batch.isNew must hold one bit per pair (whoever builds the batch sizes
  // it); a shorter isNew is grown to fit.
  virtual uint64_t SetMany(TripleBatch& batch) = 0;
  // Slot 8: true when the cell was not set before and is now; false when it
  // already was, or when the update was refused (see the failure count).
  virtual bool Set(uint32_t row, uint32_t col) = 0;
  // Slot 9: true when the cell was set and is now clear; false when it was
  // not set (nothing changes), or when the update was refused.
  virtual bool Unset(uint32_t row, uint32_t col) = 0;
  // Slot 10: reports matching cells. Only the pattern's subject and object
  // are consulted, each bound when non-zero: both bound, at most one call;
  // subject bound, the cells of that row; object bound, the cells of that
  // column; neither, every cell. The callback gets {row, predicate, col}
  // (widened to 64 bits; the middle value is always the `predicate`
  // argument) and `context`; returning false stops at once. Match returns
  // false exactly when a callback returned false, true otherwise (also when
  // nothing matched). The order of the calls belongs to the implementation.
  virtual bool Match(const Pattern& pattern, IFindCallback* callback, void* context,
                     uint64_t predicate) = 0;
  // Slot 11: the AM-tree's static bitmaps; the interface's own body leaves
  // both vectors untouched.
  virtual void GetStatic(std::vector<bool>& T, std::vector<bool>& L) const;
  // Slot 12: a handle on the data space that holds the matrix (the AM-tree's
  // only one; the subject-to-object tree of an AMBTree). Empty when the
  // matrix has no storage (after Drop, or when the store refused it).
  virtual store::Handle GetHandle() = 0;

  // The failure count (not in the operation table; see the top comment).
  uint64_t Failures() const { return m_failures.load(std::memory_order_relaxed); }
  // The status of the most recent refusal, 0 when none since the last take.
  int32_t LastFailure() const { return m_lastFailure.load(std::memory_order_relaxed); }
  // Returns the failure count and clears it and LastFailure().
  uint64_t TakeFailures() {
    m_lastFailure.store(0, std::memory_order_relaxed);
    return m_failures.exchange(0, std::memory_order_relaxed);
  }

 protected:
  // The count must be 0 (the matrix dies through Release only).
  ~IAdjacencyMatrix() override = default;

  // Implementations call this once per refused update.
  void _Fail(int32_t status) {
    m_lastFailure.store(status, std::memory_order_relaxed);
    m_failures.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> m_failures{0};
  std::atomic<int32_t> m_lastFailure{0};
};

// The factories are the only way to open a matrix, new or existing. Each
// returns the matrix with one reference (the caller's), or null when the
// object cannot be allocated. A matrix whose storage the store cannot give
// (a full store) is still returned: it holds no cells and refuses updates
// through the failure count, trying again on each later update.
//
// The production AM-tree (k = 4) on data space {predicate, 0}.
TVR_API IAdjacencyMatrix* OpenOrCreateAM(store::Store& store, uint64_t predicate);
// The test AM-tree (k = 2) on data space {predicate, 5}. For hosts and tests;
// nothing inside the library calls it.
TVR_API IAdjacencyMatrix* OpenOrCreateAM_tst(store::Store& store, uint64_t predicate);
// AMBTree: subject-to-object B-tree {predicate, 2}, and from 300 cells on the
// object-to-subject B-tree {predicate, 1}.
TVR_API IAdjacencyMatrix* OpenOrCreateAMBTree(store::Store& store, uint64_t predicate);

}  // namespace tvr
