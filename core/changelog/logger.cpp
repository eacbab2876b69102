#include <cstdio>
#include <new>

#include "tvr/changelog.h"
#include "tvr/crash.h"

namespace tvr {

using Lock = threading::unique_lock<threading::mutex>;

Logger::~Logger() { Reset(); }

void Logger::Bind(IGraph* graph, ITransactionHost* host) {
  Lock lock(m_lock);
  m_graph = graph;
  m_host = host;
}

void Logger::Corruption(const char* file, int line, const char* invariant, uint32_t deepness,
                        bool has_log) const {
  std::fprintf(stderr, "transaction corruption:\n - deepness: %u\n - log: %d\n - keeper: 0\n", deepness,
               has_log ? 1 : 0);
  crash(file, line, invariant);
  __builtin_unreachable();
}

uint32_t Logger::Begin() {
  Lock lock(m_lock);
  auto* log = new (std::nothrow) ChangeLog(m_graph, m_current.get());
  if (!log) Corruption(__FILE__, __LINE__, "change_log != nullptr", m_deepness, m_current != nullptr);
  m_current = SR<ChangeLog>::adopt(log);
  m_open.store(true, std::memory_order_release);
  return ++m_deepness;
}

uint32_t Logger::End() {
  ITransactionHost* host = nullptr;
  SR<ChangeLog> ended;  // released after the lock: its records are dropped
  uint32_t depth;
  {
    Lock lock(m_lock);
    if (m_deepness == 0) return 0;
    if (!m_current) Corruption(__FILE__, __LINE__, "change_log != nullptr", m_deepness, false);
    --m_deepness;
    ended = m_current;
    m_current = ended->GetParent();
    m_open.store(m_current != nullptr, std::memory_order_release);
    depth = m_deepness;
    if (depth == 0 && m_current) Corruption(__FILE__, __LINE__, "change_log == nullptr", depth, true);
    if (depth > 0 && !m_current) Corruption(__FILE__, __LINE__, "change_log != nullptr", depth, false);
    if (depth == 0) host = m_host;
  }
  // Outside the logger's lock: the commit takes the commit worker's lock and
  // the graph lock, which threads notifying this logger already hold.
  if (host) host->CommitTransaction();
  return depth;
}

uint32_t Logger::Checkpoint() {
  Lock lock(m_lock);
  if (m_deepness > 0 && m_current) (void)m_current->Checkpoint();
  return m_deepness;
}

uint32_t Logger::Rollback() {
  SR<ChangeLog> log;
  ITransactionHost* host;
  uint32_t depth;
  {
    Lock lock(m_lock);
    if (m_deepness == 0) return 0;
    if (!m_current) Corruption(__FILE__, __LINE__, "change_log != nullptr", m_deepness, false);
    depth = m_deepness;
    // A second ABORT before the END finds its changes already undone.
    if (m_current->undone()) return depth;
    log = m_current;
    host = m_host;
    // Detached under the lock: no record lands in it from here on, and the
    // replay's own changes are not recorded anywhere.
    log->Detach();
    m_replaying.fetch_add(1, std::memory_order_acq_rel);
  }
  // The log stays current (detached) until END; the replay runs without the
  // logger's lock, under the graph lock that the host takes exclusively.
  if (host) host->RunReplay(*log);
  m_replaying.fetch_sub(1, std::memory_order_acq_rel);
  return depth;
}

void Logger::Reset() {
  SR<ChangeLog> chain;
  {
    Lock lock(m_lock);
    chain = std::move(m_current);
    m_open.store(false, std::memory_order_release);
    m_deepness = 0;
  }
}

// Without an open transaction, or while an undo replays, a change is not
// recorded: tested before the lock so that bulk loads (every new term, every
// set cell) do not serialise on it.
bool Logger::Ignoring() const {
  return !m_open.load(std::memory_order_acquire) || m_replaying.load(std::memory_order_acquire) != 0;
}

void Logger::Notify(uint32_t code) {
  if (Ignoring()) return;
  Lock lock(m_lock);
  if (m_current) m_current->OnEvent(code);
}

void Logger::OnNewTerm(uint32_t code, const Blob& term, uint64_t id) {
  if (Ignoring()) return;
  Lock lock(m_lock);
  if (m_current) m_current->OnNewTerm(code, term, id);
}

void Logger::OnTripleChange(uint32_t code, const uint64_t spo[3]) {
  if (Ignoring()) return;
  Lock lock(m_lock);
  if (m_current) m_current->OnTripleChange(code, spo);
}

uint32_t Logger::deepness() const {
  Lock lock(m_lock);
  return m_deepness;
}

SR<ChangeLog> Logger::current() const {
  Lock lock(m_lock);
  return m_current;
}

}  // namespace tvr
