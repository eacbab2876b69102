// Commits that stop part way, as a crash would, for the crash and journal
// tests: the store's test-only commit hook (store/commit/commit_fault.h)
// takes one commit, writes its journal and header, then a random share of
// its pages, and checks that the journal left behind repairs the store.
#pragma once

#include "store/media/media.h"
#include "tvr/store/store.h"

namespace tvr::testing {

// Commits `m` with the hook taking this commit only. out as Media::Commit:
// with "no-async-commit" status 1 when the stopped commit's journal replays
// as it should ("-- commit failure reached" or "... not reached" on stderr),
// 0 when not. Afterwards the store refuses commits; only closing it and
// opening it again (which applies the journal) makes it usable.
void CommitWithFailure(store::Media& m, store::CommitInfo& out);

}  // namespace tvr::testing

namespace tvr::store {

// A store handle whose last commit stops part way.
class TestStore : public Store {
 public:
  using Store::Store;
  TestStore() = default;
  // Commits with the failure hook, then lets go of the store as a crashed
  // process would.
  CommitInfo CommitFailure();
};

}  // namespace tvr::store
