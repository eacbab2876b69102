// The tracing graph's life: creation, references, interfaces, and the
// helpers its trace lines are made with.
#include "core/debug/trace_graph.h"

#include "base/platform/platform.h"
#include "core/graph/extract_many.h"
#include "core/graph/keyed_find.h"
#include "core/debug/trace_registry.h"
#include "tvr/crash.h"
#include "tvr/node.h"
#include "tvr/report.h"
#include "tvr/result.h"

namespace tvr::debug {

// Whole 100 ns units, rounded down: 1234 ns gives 12.
uint64_t Ticks() { return platform::MonotonicNs() / 100; }

TVRDebugGraph::TVRDebugGraph(IGraph* inner, const char* name, GenericSettings::Mode mode, uint32_t flags)
    : m_graph(inner), m_name(name ? name : ""), m_flags(flags) {
  // Added to the reference taken over from the caller, so the inner count starts one above the
  // mirrored one.
  m_graph->AddRef();  // the tracing graph's own reference
  m_id = NextGraphId();
  m_prefix = "[TVR#" + std::to_string(m_id) + "] ";
  std::string text = m_prefix + "Graph \"" + m_name + "\" created, id=" + std::to_string(m_id) + "\n";
  if (mode != GenericSettings::Volatile) text += m_prefix + ContentText() + "\n" + m_prefix + "\n";
  WriteTraceText(text);
  // Comes last, so that the graph is complete before others can find it in the live list.
  AddLiveGraph(this);
}

TVRDebugGraph::~TVRDebugGraph() {
  // First, so that a leak report running now never reaches this graph.
  RemoveLiveGraph(this);
  Line("Deleting graph (" + m_name + ")");
  DumpCounters();
  // Must stay last: the counter dump and the trace line come while the inner graph is still held.
  m_graph->Release();
}

int32_t TVRDebugGraph::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_TVRDebugGraph) {
    *out = this;
    AddRef();
    return 0;
  }
  if (iid == IID_IGraphRefusals) {
    *out = static_cast<IGraphRefusals*>(this);
    AddRef();
    return 0;
  }
  const int32_t rc = Sharable::QueryInterface(iid, out);
  if (rc == 0) return 0;
  // The library's own shortcuts past Find and ExtractBlob (keyed finds,
  // many extractions) would go round the counters: refused, so a query
  // takes the counted calls. The inner graph has them; that is no fault.
  if (iid == IID_IKeyedFind || iid == IID_IExtractMany) return rc;
  void* inner_out = nullptr;
  if (m_graph->QueryInterface(iid, &inner_out) == 0) crash(__FILE__, __LINE__, "FAILED(m_graph.QueryInterface(iIID,oPPV))");
  return rc;
}

uint32_t TVRDebugGraph::AddRef() {
  // With the extra reference held since creation, the inner count must be at least 2 after this
  // call; 1 or less means the two counts have come apart.
  if (m_graph->AddRef() <= 1) crash(__FILE__, __LINE__, "cRef>1");
  return m_cRef.fetch_add(1) + 1;
}

uint32_t TVRDebugGraph::Release() {
  // Cannot reach 0 here while the counts agree, since the destructor still has to give back the
  // last inner reference.
  if (m_graph->Release() == 0) crash(__FILE__, __LINE__, "cRef>0");
  const uint32_t n = m_cRef.fetch_sub(1) - 1;
  // Only the caller that brings the count to 0 deletes; n is a local copy, so returning it does
  // not touch the deleted object.
  if (n == 0) delete this;
  return n;
}

// ---- IGraphRefusals ----

namespace {
// The inner graph's refusal counters, read without keeping its interface.
GraphRefusals InnerRefusals(IGraph* inner) {
  GraphRefusals r;
  GetGraphRefusals(inner, r);
  return r;
}
}  // namespace

uint64_t TVRDebugGraph::RefusedAdds() const { return InnerRefusals(m_graph).refused; }
int32_t TVRDebugGraph::LastRefusal() const { return InnerRefusals(m_graph).last_status; }
bool TVRDebugGraph::StoreFull() const { return InnerRefusals(m_graph).store_full; }
uint64_t TVRDebugGraph::FailedCommits() const { return InnerRefusals(m_graph).failed_commits; }

// ---- lines ----

void TVRDebugGraph::Line(const std::string& text) const { WriteTraceText(m_prefix + text + "\n"); }

std::string TVRDebugGraph::ContentText() const {
  StringBuilder sb;
  sb << "Content: " << m_graph->Size() << " triples, " << m_graph->GetNumberOf(SubjectOrObject)
     << " subjects/objects, " << m_graph->GetNumberOf(Predicate) << " predicates";
  return sb.str();
}

namespace {
Node TermNode(const IGraph* graph, uint8_t position, uint64_t id) {
  if (id == 0) return NodeImpl::CreateWildcard();
  Node n;
  // A term that cannot be made into a node prints as a default Node, so tracing does not fail on
  // it.
  if (!NodeImpl::TryCreateBlobbed(graph->ExtractBlob(position, id), n)) return Node();
  return n;
}
}  // namespace

std::string TVRDebugGraph::TripleText(const uint64_t spo[3]) const {
  StringBuilder sb;
  sb << Triple(TermNode(m_graph, 0, spo[0]), TermNode(m_graph, 1, spo[1]), TermNode(m_graph, 2, spo[2]));
  return sb.str();
}

std::string TVRDebugGraph::TermText(uint8_t position, uint64_t id) const {
  StringBuilder sb;
  sb << TermNode(m_graph, position, id);
  return sb.str();
}

// ---- process-wide entry points ----

IGraph* WrapIfDebug(IGraph* graph, const char* name, GenericSettings::Mode mode) {
  const uint32_t flags = DebugMode();
  if (!graph || !(flags & DEBUG_ENABLED)) return graph;
  // The caller's reference now belongs to the tracing graph, so the caller must go on with the
  // returned pointer.
  return new TVRDebugGraph(graph, name, mode, flags);
}

bool DumpPerformanceCounters(IGraph& graph) {
  if (!(DebugMode() & DEBUG_ENABLED)) return false;
  void* p = nullptr;
  if (graph.QueryInterface(IID_TVRDebugGraph, &p) != 0 || !p) return false;
  // QueryInterface stored a TVRDebugGraph pointer for this identifier, so casting back to that
  // same type is exact.
  auto* traced = static_cast<TVRDebugGraph*>(p);
  traced->DumpCounters();
  // Gives back the reference that QueryInterface took.
  traced->Release();
  return true;
}

}  // namespace tvr::debug
