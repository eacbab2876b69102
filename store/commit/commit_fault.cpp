/*
 * Keeps one process-wide hook pointer; release on store and acquire on load show readers a fully
 * built hook.
 */
#include "store/commit/commit_fault.h"

#include <atomic>

namespace tvr::store {

namespace {
std::atomic<CommitFault*> g_commit_fault{nullptr};
}  // namespace

void SetCommitFault(CommitFault* f) { g_commit_fault.store(f, std::memory_order_release); }

CommitFault* InstalledCommitFault() { return g_commit_fault.load(std::memory_order_acquire); }

}  // namespace tvr::store
