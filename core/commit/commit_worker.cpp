#include "core/commit/commit_worker.h"

#include "core/graph/basic_graph.h"

namespace tvr {

void CommitWorker::Run() {
  threading::unique_lock<threading::mutex> hold(m_lock);
  const long long period = s_period.load();
  while (m_graph && !m_stop.load()) {
    const threading::cv_status st = m_cv._wait_for(hold, period);
    if (!m_graph || m_stop.load()) break;
    if (st == threading::cv_status::timeout && !m_graph->m_justCommitted.load()) {
      m_graph->Transaction(COMMIT_STORE_LAZY);
    } else {
      // A conditional commit wrote something meanwhile: skip one period.
      m_graph->m_justCommitted.store(false);
    }
  }
  while (m_graph) m_cv.wait(hold);
}

void CommitWorker::Detach() {
  m_stop.store(true);
  {
    threading::unique_lock<threading::mutex> hold(m_lock);
    m_graph = nullptr;
    m_cv.notify_all();
  }
  Release();  // the owner's reference; the running task keeps its own
}

}  // namespace tvr
