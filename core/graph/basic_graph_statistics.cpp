// IGraph::Statistics of the basic graph.
#include "core/debug/matrix_stats.h"
#include "core/graph/basic_graph.h"
#include "tvr/report.h"

namespace tvr {

// Prints the counts at level 0, adds the store, dictionary and matrix sections from level 1, and
// passes the survey a true last argument from level 2. The counts are taken before the lock, so on
// a graph being written they can be slightly older than the store figures below them.
void BasicGraph::Statistics(Report& report, uint64_t level) {
  // Read before the lock: GetNumberOf takes it shared itself.
  const uint64_t triples = Size();
  const uint64_t terms = GetNumberOf(SubjectOrObject);
  const uint64_t predicates = GetNumberOf(Predicate);
  report << "[graph statistics] " << terms << " subjects/objects, " << predicates << " predicates, " << triples
         << " triples" << endl;
  if (level == 0) return;
  threading::shared_lock<threading::mutex> hold(m_lock);
  store::ReadScope reading(m_store);
  report << "  [memory model] " << "memory map" << endl;
  store::Statistics st;
  m_store.GetStatistics(st);
  // A store without slots would otherwise divide by zero, so it shows 0%.
  const uint64_t handles_percent = st.inode_slots ? percent(st.other_references, st.inode_slots) : 0;
  report << "    store : " << _HumanReadableSize(static_cast<double>(st.capacity)) << " on disk ("
         << _HumanReadableSize(static_cast<double>(st.allocated)) << " allocated with " << st.chunk_size
         << "B chunks) for " << st.inode_slots << " dataspaces (" << st.other_references << " handles ie "
         << handles_percent << "%)" << endl;
  report << "  [dictionary] ";
  // A graph that is not open prints the heading with no dictionary figures after it.
  if (m_open.load()) m_dicts.Statistics(report, st.allocated);
  report << "  [AM-trees] ";
  AMGraphSummary summary{triples, st.allocated, terms, predicates,
                         [this](uint8_t position, uint64_t id) { return ExtractBlob(position, id); }};
  SurveyMatrices(*m_partitions, report, summary, level >= 2);
}

}  // namespace tvr
