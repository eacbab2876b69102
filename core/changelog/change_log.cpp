#include <atomic>

#include "tvr/changelog.h"
#include "tvr/crash.h"
#include "tvr/igraph.h"
#include "tvr/result.h"

namespace tvr {

namespace {

std::atomic<uint32_t> s_serial{0};

}  // namespace

ChangeLog::ChangeLog(IGraph* graph, ChangeLog* parent)
    : m_graph(graph), m_serial(s_serial.fetch_add(1, std::memory_order_relaxed)), m_parent(parent) {}

ChangeLog::~ChangeLog() { FreeChunks(); }

void ChangeLog::FreeChunks() {
  for (ChangeChunk* c = m_first; c;) {
    ChangeChunk* next = c->next;
    delete c;
    c = next;
  }
  m_first = m_last = nullptr;
}

SR<IGraph> ChangeLog::GetGraph() { return SR<IGraph>(m_graph); }

void ChangeLog::Push(const ChangeRecord& r) {
  if (m_detached) {
    // Between an ABORT and its END the transaction is already undone; a
    // change made then cannot be undone by it and is not kept.
    ++m_dropped;
    return;
  }
  if (!m_last || m_last->count == ChangeChunk::CAPACITY) {
    auto* c = new ChangeChunk;
    c->prev = m_last;
    if (m_last) {
      m_last->next = c;
    } else {
      m_first = c;
    }
    m_last = c;
  }
  m_last->records[m_last->count++] = r;
}

void ChangeLog::OnNewTerm(uint32_t, const Blob&, uint64_t) {}

void ChangeLog::OnTripleChange(uint32_t code, const uint64_t spo[3]) {
  ChangeRecord r;
  r.op = static_cast<uint8_t>(code);
  for (int i = 0; i < 3; ++i) r.spo[i] = spo[i];
  Push(r);
}

void ChangeLog::OnEvent(uint32_t code) {
  ChangeRecord r;
  r.op = static_cast<uint8_t>(code);
  Push(r);
}

int32_t ChangeLog::Pop(ChangeRecord& out) {
  out.op = 0;
  if (!m_detached) return E_UNEXPECTED;
  while (m_first) {
    ChangeChunk* c = m_first;
    TVR_ASSERT(c->popc <= c->count);
    if (c->popc < c->count) {
      out = c->records[c->popc++];
      return 0;
    }
    // Every record of this chunk was taken.
    m_first = c->next;
    if (m_first) {
      m_first->prev = nullptr;
    } else {
      m_last = nullptr;
    }
    delete c;
  }
  return 1;
}

uint64_t ChangeLog::Size() const {
  uint64_t n = 0;
  for (const ChangeChunk* c = m_first; c; c = c->next) n += c->count - c->popc;
  return n;
}

uint64_t ChangeLog::Undo(IChangeReplay& bodies) {
  Detach();
  m_undone = true;
  uint64_t skipped = 0;
  for (const ChangeChunk* c = m_last; c; c = c->prev) {
    for (uint32_t i = c->count; i > c->popc; --i) {
      const ChangeRecord& v = c->records[i - 1];
      // Each inverse sets the state before its change, so the oldest record
      // of a triple decides where it ends up.
      if (v.op == EVENT_TRIPLE_ADDED) {
        if (!bodies.ReplayRemove(v.spo)) ++skipped;
      } else if (v.op == EVENT_TRIPLE_REMOVED) {
        if (!bodies.ReplayAdd(v.spo)) ++skipped;
      }
    }
  }
  return skipped;
}

int32_t ChangeLog::Merge(ChangeLog& other) {
  if (&other == this || !other.m_first) return 1;
  other.m_first->prev = m_last;
  if (m_last) {
    m_last->next = other.m_first;
  } else {
    m_first = other.m_first;
  }
  m_last = other.m_last;
  other.m_first = other.m_last = nullptr;
  return 0;
}

}  // namespace tvr
