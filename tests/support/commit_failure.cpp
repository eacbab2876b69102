#include "support/commit_failure.h"

#include <atomic>
#include <cstdio>

#include "store/commit/commit_fault.h"
#include "store/commit/dirty.h"
#include "store/commit/journal.h"

namespace tvr::testing {

namespace {

namespace J = store::Journal;

// The same sequence in every process, so a failing run repeats.
std::atomic<uint32_t> g_draw{0x2545F491};

uint32_t Draw() {
  uint32_t x = g_draw.load();
  uint32_t next;
  do {
    next = x * 1103515245u + 12345u;
  } while (!g_draw.compare_exchange_weak(x, next));
  return next >> 16;
}

// Takes the next commit of one Media: writes the header, then the log's
// pages until a draw (or the middle of the last record) stops it.
class StopPartWay final : public store::CommitFault {
 public:
  void Arm(const store::Media* m) { m_target.store(m); }
  bool Takes(const store::Media& m) override {
    const store::Media* want = &m;
    return m_target.compare_exchange_strong(want, nullptr);
  }

  int32_t Apply(store::JournalContext& ctx, store::LogChunk* log) override {
    store::Media& m = *ctx.m;
    const uint32_t cs = ctx.hd->chunk_size;
    if (!J::ApplyPage(ctx, 0, reinterpret_cast<const uint8_t*>(ctx.hd), cs, false)) {
      m.Log("** cannot write the header of %s\n", m.Path().c_str());
      return E_FAIL;
    }
    store::LogChunk* last = log;
    while (last && last->next) last = last->next;
    bool stopped = false;
    for (store::LogChunk* c = log; c && !stopped; c = c->next) {
      for (uint32_t s = 0; s < c->count; ++s) {
        if (Draw() % 10 == 1 || (c == last && s == c->count / 2)) {
          stopped = true;
          break;
        }
        if (!c->flag[s]) continue;
        if (!J::ApplyPage(ctx, c->page[s], c->Slot(s), cs, true)) {
          m.Log("** cannot write chunk %u of %s\n", c->page[s], m.Path().c_str());
          return E_FAIL;
        }
      }
    }
    std::fprintf(stderr, stopped ? "-- commit failure reached\n" : "-- commit failure not reached\n");
    // The journal left behind must read back whole.
    if (J::Replay(m, J::MODE_STRUCTURE) == J::REPLAY_VALID) return 0;
    const uint32_t d = J::Replay(m, J::MODE_DEEP);
    if (stopped ? d == J::REPLAY_CHANGED : d == J::REPLAY_VALID) return 0;
    return E_FAIL;
  }

 private:
  std::atomic<const store::Media*> m_target{nullptr};
};

// Static: a job it took may still run after CommitWithFailure returns.
StopPartWay g_stop;

}  // namespace

void CommitWithFailure(store::Media& m, store::CommitInfo& out) {
  g_stop.Arm(&m);
  store::SetCommitFault(&g_stop);
  m.Commit(out);
  store::SetCommitFault(nullptr);
  // Nothing was dirty: no job took it, and no later commit may.
  g_stop.Arm(nullptr);
}

}  // namespace tvr::testing

namespace tvr::store {

CommitInfo TestStore::CommitFailure() {
  CommitInfo info;
  if (!m_media) return info;
  std::fputs("** commit failure requested\n", stderr);
  testing::CommitWithFailure(*m_media, info);
  Bind(nullptr);
  return info;
}

}  // namespace tvr::store
