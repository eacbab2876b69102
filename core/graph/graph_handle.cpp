/*
 * Implements the counted handles for graphs and for find results, and translates between triples
 * of nodes and the identifiers an IGraph works with. A lookup turns its pattern into identifiers
 * with BuildFromTriple, then lets IGraph::Find drive a callback that turns each hit back into
 * nodes and hands it to a collector. The handles share their targets through AddRef and Release:
 * copying adds a reference, while the Steal methods take over one the caller already owns.
 */
#include "tvr/graph.h"

namespace tvr {

// ---- TripleCollection ----

bool TripleCollectionImpl::Next(Triple& out) {
  // The cursor belongs to the shared object, not to the handle, so copies of a collection advance
  // together: a triple read through one is not seen again through another.
  if (cursor >= triples.size()) return false;
  const Triple& t = triples[cursor++];
  out.subject = t.subject;
  out.predicate = t.predicate;
  out.object = t.object;
  return true;
}

TripleCollection::TripleCollection(const TripleCollection& other) : m_impl(other.m_impl) {
  if (m_impl) m_impl->AddRef();
}

TripleCollection& TripleCollection::operator=(const TripleCollection& other) {
  // The new reference is taken before the old one is dropped, so assigning a collection to itself
  // cannot free it in between.
  if (other.m_impl) other.m_impl->AddRef();
  TripleCollectionImpl* old = m_impl;
  m_impl = other.m_impl;
  if (old) old->Release();
  return *this;
}

TripleCollection::~TripleCollection() {
  if (m_impl) m_impl->Release();
  m_impl = nullptr;
}

bool TripleCollection::Next(Triple& out) { return m_impl != nullptr && m_impl->Next(out); }

// Takes over the caller's reference without adding one; null empties the collection.
void TripleCollection::Steal(TripleCollectionImpl* impl) {
  TripleCollectionImpl* old = m_impl;
  m_impl = impl;
  if (old) old->Release();
}

// ---- IndexTriple and the node callbacks ----

bool IndexTriple::BuildFromTriple(const IGraph& graph, const Triple& triple) {
  uint64_t* ids[3] = {&s, &p, &o};
  for (int i = 0; i < 3; ++i) {
    const Node& n = triple[i];
    // A position that is not concrete becomes 0, which Find reads as "any".
    if (!n.IsConcrete()) {
      *ids[i] = 0;
      continue;
    }
    uint64_t id = 0;
    // Locate looks the term up for its position. A concrete term it does not find makes the whole
    // conversion fail, because no stored triple can then match; positions after it are left as
    // they were.
    if (!graph.Locate(static_cast<uint8_t>(i), n.GetBlob(), id)) return false;
    *ids[i] = id;
  }
  return true;
}

NodeTripleCallback::NodeTripleCallback(const IGraph* graph, const Triple& pattern, const Pattern& ids)
    : m_graph(graph) {
  // Seeded with the pattern, so a bound position already matches its identifier and the caller's
  // own node is reused instead of being extracted.
  for (int i = 0; i < 3; ++i) {
    m_cache[i].node = pattern[i];
    m_cache[i].id = ids[i];
  }
}

bool NodeTripleCallback::OnTriple(const uint64_t spo[3], void*) {
  for (int i = 2; i >= 0; --i) {
    // Each position remembers its last term, so a run of triples with one subject extracts that
    // subject once.
    if (m_cache[i].id == spo[i]) continue;
    Blob b = m_graph->ExtractBlob(static_cast<uint8_t>(i), spo[i]);
    Node n;
    // Stored terms are outside input: a damaged tag is refused, not asserted.
    if (!NodeImpl::TryCreateBlobbed(std::move(b), n)) n = Node();
    m_cache[i].node = n;
    m_cache[i].id = spo[i];
  }
  return OnNodeTriple(Triple(m_cache[0].node, m_cache[1].node, m_cache[2].node));
}

Graph::FindCollector::~FindCollector() {
  if (m_result) m_result->Release();
}

bool Graph::FindCollector::OnNodeTriple(const Triple& triple) {
  // Created with the first hit, so a null result means that nothing matched.
  if (!m_result) m_result = new TripleCollectionImpl();
  m_result->triples.push_back(triple);
  return true;
}

// Passes the reference to the caller and clears the member, or the destructor would release it a
// second time.
TripleCollectionImpl* Graph::FindCollector::Take() {
  TripleCollectionImpl* r = m_result;
  m_result = nullptr;
  return r;
}

bool Graph::FindFirstCollector::OnNodeTriple(const Triple& triple) {
  out[0] = triple.subject;
  out[1] = triple.predicate;
  out[2] = triple.object;
  ++count;
  // False stops the scan once max triples have been seen.
  return count != max;
}

// ---- Graph ----

Graph::Graph(const Graph& other) : m_graph(other.m_graph) {
  if (m_graph) m_graph->AddRef();
}

Graph& Graph::operator=(const Graph& other) { return SetLetter(other.m_graph); }

Graph::~Graph() {
  if (m_graph) m_graph->Release();
  m_graph = nullptr;
}

// Adds a reference of its own, so the caller keeps the one it holds. Adding before releasing also
// covers g being the graph already held.
Graph& Graph::SetLetter(IGraph* g) {
  if (g) g->AddRef();
  IGraph* old = m_graph;
  m_graph = g;
  if (old) old->Release();
  return *this;
}

Graph& Graph::Steal(IGraph* g) {
  // The caller hands over a reference, also when g is the graph held
  // already: that reference and the handle's old one become one.
  IGraph* old = m_graph;
  m_graph = g;
  if (old) old->Release();
  return *this;
}

bool Graph::Add(const Triple& triple) {
  EmplaceContext ctx;
  for (int i = 0; i < 3; ++i) ctx.term[i] = triple[i].GetBlob();  // owned copies
  return m_graph->Add_async(ctx);
}

bool Graph::Emplace(const Node& s, const Node& p, const Node& o) { return Add(Triple(s, p, o)); }

bool Graph::Delete(const Triple& triple) {
  IndexTriple it;
  if (!it.BuildFromTriple(*m_graph, triple)) return false;
  return m_graph->Delete(it) != 0;
}

bool Graph::Contains(const Triple& triple) const {
  IndexTriple it;
  if (!it.BuildFromTriple(*m_graph, triple)) return false;
  return m_graph->Contains(it);
}

bool Graph::Find(const Triple& pattern, TripleCollection& out) const {
  IndexTriple it;
  it.s = it.p = it.o = kUnresolvedId;
  // An unknown term returns here with out untouched, whereas a search without hits goes on and
  // empties out.
  if (!it.BuildFromTriple(*m_graph, pattern)) return false;
  FindCollector collector(m_graph, pattern, it);
  m_graph->Find(it, &collector);
  TripleCollectionImpl* result = collector.Take();
  out.Steal(result);
  return result != nullptr;
}

// Stops after max hits and decides by their count; out is written only when exactly one was seen.
// With max 1 that means "at least one exists", since the scan ends there. With max 2 a second hit
// gives GRAPH_E_MORE_THAN_ONE, so success proves the match unique.
long Graph::FindAtMost(const Triple& pattern, Triple& out, uint64_t max) const {
  if (!m_graph) return GRAPH_E_NO_GRAPH;
  IndexTriple it;
  it.s = it.p = it.o = kUnresolvedId;
  if (!it.BuildFromTriple(*m_graph, pattern)) return GRAPH_E_NOT_FOUND;
  FindFirstCollector collector(m_graph, pattern, it, max);
  m_graph->Find(it, &collector);
  switch (collector.count) {
    case 0:
      return GRAPH_E_NOT_FOUND;
    case 1:
      out.subject = collector.out[0];
      out.predicate = collector.out[1];
      out.object = collector.out[2];
      return GRAPH_S_FOUND;
    case 2:
      return GRAPH_E_MORE_THAN_ONE;
    default:
      return GRAPH_E_UNEXPECTED;
  }
}

long Graph::FindFirst(const Triple& pattern, Triple& out) const { return FindAtMost(pattern, out, 1); }

long Graph::FindUnique(const Triple& pattern, Triple& out) const { return FindAtMost(pattern, out, 2); }

uint64_t Graph::Size() const { return m_graph->Size(); }

void Graph::Clear() { m_graph->Clear(); }

void Graph::Commit() { m_graph->Transaction(COMMIT_STORE); }

void Graph::CreateVolatile() {
  // The handle keeps the creation reference, so no AddRef follows; a handle that already has a
  // graph stays as it is.
  if (!m_graph) m_graph = IGraph::CreateTavrel();
}

bool Graph::OpenPersistent(const char* path) {
  // An open handle is refused rather than switched to another store.
  if (m_graph) return false;
  m_graph = IGraph::CreatePersistentLayer(path, GenericSettings::DirectWrite);
  return m_graph != nullptr;
}

bool Graph::GetPersistentLayer(const char* path, Graph& out) {
  out.Steal(IGraph::CreatePersistentLayer(path, GenericSettings::DirectWrite));
  return true;
}

bool GetGraphRefusals(IGraph* graph, GraphRefusals& out) {
  // Reset first, so every false return leaves default figures, not those of an earlier call.
  out = GraphRefusals{};
  if (!graph) return false;
  void* p = nullptr;
  if (graph->QueryInterface(IID_IGraphRefusals, &p) != 0 || !p) return false;
  auto* r = static_cast<IGraphRefusals*>(p);
  out.refused = r->RefusedAdds();
  out.last_status = r->LastRefusal();
  out.store_full = r->StoreFull();
  out.failed_commits = r->FailedCommits();
  graph->Release();  // the reference QueryInterface added
  return true;
}

}  // namespace tvr
