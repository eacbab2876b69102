// A test-only seam into commits: crash tests install a hook that takes one
// chosen commit and stops it part way through writing its pages back, as a
// crash would. Nothing in the library installs one; with none installed a
// commit pays one null check when its job is made.
#pragma once

#include <cstdint>

namespace tvr::store {

class Media;
struct JournalContext;
struct LogChunk;

class CommitFault {
 public:
  virtual ~CommitFault() = default;
  // Asked when a commit job of `m` is made, under its commit lock: whether
  // this hook takes that commit.
  virtual bool Takes(const Media& m) = 0;
  // Writes a taken commit back in the journal's stead, once its journal is
  // durable (on the job's thread). Its result is the commit's; the store
  // then keeps its journal and refuses further commits, as after a crash.
  virtual int32_t Apply(JournalContext& ctx, LogChunk* log) = 0;
};

// Installs `f` for the whole process; null removes it. The hook must outlive
// every commit job it took.
void SetCommitFault(CommitFault* f);
CommitFault* InstalledCommitFault();

}  // namespace tvr::store
