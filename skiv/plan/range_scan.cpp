#include "skiv/plan/range_scan.h"

#include "tvr/datatypes.h"
#include "tvr/dictionaries.h"
#include "tvr/igraph.h"
#include "tvr/skiv/expr.h"
#include "tvr/store/dictionary.h"

namespace tvr::skiv {

RangeScanTask::RangeScanTask(IGraph* graph, const Blob& from, const Blob& to, double low, double high,
                             bool lowInclusive, bool highInclusive)
    : m_graph(graph), m_low(low), m_high(high), m_lowInclusive(lowInclusive), m_highInclusive(highInclusive) {
  if (m_graph) m_graph->AddRef();
  m_from.Copy(from);
  m_to.Copy(to);
  m_from.type = XSD_DOUBLE;
  m_to.type = XSD_DOUBLE;
}

RangeScanTask::~RangeScanTask() {
  if (m_graph) m_graph->Release();
}

void RangeScanTask::Start() {
  {
    threading::unique_lock<threading::mutex> hold(m_lock);
    m_running = true;
  }
  if (threading::pool::AddTask(this) != 0) _Finish();
}

void RangeScanTask::Join() {
  threading::unique_lock<threading::mutex> hold(m_lock);
  m_done.wait(hold, [this] { return !m_running; });
}

void RangeScanTask::_Finish() {
  threading::unique_lock<threading::mutex> hold(m_lock);
  m_running = false;
  m_done.notify_all();
}

bool RangeScanTask::_Inside(const Blob& term) const {
  // The same conversion and test the range filter applies to a fetched value.
  Blob copy;
  copy.Copy(term);
  SR<BlobTerm> value = new BlobTerm(std::move(copy));
  double d = value->AsDouble();
  return (m_low < d && d < m_high) || (m_lowInclusive && d == m_low) || (m_highInclusive && d == m_high);
}

void RangeScanTask::Run() {
  dictionaries::Dictionaries* dict = m_graph ? m_graph->GetDictionaries() : nullptr;
  if (dict) {
    store::Range range;
    range.from.Copy(m_from);
    // The upper bound is looked up, never added: a query does not write the
    // store. A bound the dictionary does not hold leaves the slice open to
    // the end; every key is tested against the bounds anyway.
    uint64_t top = 0;
    if (m_graph->Locate(2, m_to, top) && top != 0) range.to.Copy(m_to);
    SR<dictionaries::SliceIterator> it = dict->Slice(2, range);
    if (it) {
      for (uint64_t id = it->Next(); id != 0; id = it->Next()) {
        if (m_cancel.load(std::memory_order_relaxed)) break;
        if (!_Inside(it->Key())) continue;
        if (id > m_largest) m_largest = id;
        if (id < m_smallest) m_smallest = id;
        ++m_found;
        m_ids.insert(id);
      }
      if (!m_cancel.load(std::memory_order_relaxed)) m_complete.store(true, std::memory_order_release);
    }
  }
  _Finish();
}

}  // namespace tvr::skiv
