// Graph: the host's value handle on one IGraph, working with RDF terms
// (tvr/node.h) instead of identifiers. Terms are located with
// IGraph::Locate and built back with IGraph::ExtractBlob.
//
//   Graph g;
//   g.OpenPersistent("/data/g.db");          // or g.CreateVolatile()
//   g.Add(Triple(s, p, o));                 // synchronous; false if present
//   TripleCollection rows;
//   if (g.Find(Triple(s, Node(), Node()), rows)) { Triple t; while (rows.Next(t)) ... }
//   g.Commit();
//
// Durability: changes live in the store's copy-on-write memory until a
// store commit has reached the files. What makes them durable:
//   - IGraph::Steady: applies the queued adds, commits and waits for the
//     store's commit job; when it returns, every change made before the call
//     is on disk, or the commit failed and GetGraphRefusals counts it in
//     failed_commits (read it after Steady).
//   - Commit() (Transaction(COMMIT_STORE)) only hands the changes to the
//     store's commit thread; they are durable once a later Steady, or the
//     next commit, has waited for that job (the wait is also where a failure
//     of the job is counted; a commit that finds one answers 0).
//   - The last release of the graph runs Steady before it closes the store.
//     The process-wide graph (GetTavrel) is released at the stop event and
//     when static objects are destroyed at a normal exit (return from main,
//     std::exit).
// A graph that is leaked, or held by a handle that is never destroyed (a
// heap handle, a local of a function that calls std::exit, _exit, a kill),
// loses every change that was not made durable as above. The graph's own
// commits are conditional: one runs when enough changes piled up (the
// commit mark, or the store's pending log past the journal limit), and a
// persistent graph's worker asks for such a conditional commit every 30
// quiet seconds; a graph with few changes left idle is never committed by
// them. A host that needs its last changes durable calls Steady.
//
// Transactions (IGraph::Transaction, model "atomic-operation-log"): while a
// transaction is open the store is not committed by the commit policy, the
// worker or COMMIT_STORE, so the pending log grows with the transaction;
// inside it Steady and Commit(false) apply the queued adds and commit
// nothing. The outermost END first applies the transaction's queued adds
// (Add_async included), then hands its changes to one store commit,
// which the journal applies whole or not at all: a crash after END loses the
// transaction whole or keeps it whole. END does not wait for that commit to
// reach the disk: durability needs Steady after END. A graph released with
// a transaction open aborts it and says so on stderr.
//
// Thread safety: a Graph or TripleCollection object is not synchronised;
// separate handles on one graph may be used from different threads (the
// graph synchronises itself). GetTavrel may be called from any thread.
// Which calls may run beside which (see also tvr/igraph.h):
//   - Find, Contains, Locate, Reserve, Add, Add_async, Delete, GetNumberOf,
//     Statistics, ExtractBlob and Size run beside each other on any number
//     of threads, and beside Steady, Commit, COMMIT_STORE(_LAZY), the commit
//     worker and the store's commit job: a commit waits for the reads and
//     updates in progress (the graph lock, exclusive), its job then runs
//     beside later ones, and the pages a read is reading stay mapped
//     whichever thread reaps the job (tvr/store/store.h, ReadScope).
//   - Clear, the store-rollback ABORT, open and close wait for every call in
//     progress and hold the others back while they run.
//   - A Find callback runs with the graph lock held shared: it may call
//     ExtractBlob and Size only. Any other graph call from inside it takes
//     the graph lock a second time and may deadlock behind a waiting commit.
#pragma once

#include <cstdint>
#include <vector>

#include "tvr/export.h"
#include "tvr/igraph.h"
#include "tvr/node.h"
#include "tvr/result.h"

namespace tvr {

namespace skiv {
class ISkiv;
class IFeeder;
}  // namespace skiv

// Result codes of FindFirst and FindUnique (tvr/result.h), as `long`: the
// 32-bit codes sign-extended, so a failure is negative.
inline constexpr long GRAPH_S_FOUND = 0;
inline constexpr long GRAPH_E_NOT_FOUND = E_NOT_FOUND;
inline constexpr long GRAPH_E_MORE_THAN_ONE = E_MORE_THAN_ONE;
inline constexpr long GRAPH_E_NO_GRAPH = E_POINTER;
inline constexpr long GRAPH_E_UNEXPECTED = E_UNEXPECTED;

// A snapshot of found triples with a cursor. Counted; held by
// TripleCollection.
class TVR_API TripleCollectionImpl : public Sharable {
 public:
  TripleCollectionImpl() = default;
  // Copies the triple at the cursor and advances; false past the end.
  virtual bool Next(Triple& out);

  std::vector<Triple> triples;
  uint64_t cursor = 0;

 protected:
  ~TripleCollectionImpl() override = default;
};

// The handle on a Find result; it keeps the triples (and their nodes) alive
// after the graph changes or goes.
class TVR_API TripleCollection {
 public:
  TripleCollection() = default;
  TripleCollection(const TripleCollection& other);
  TripleCollection& operator=(const TripleCollection& other);
  ~TripleCollection();

  // The next triple; false when empty or past the last (and on every later
  // call).
  bool Next(Triple& out);
  bool IsNull() const { return m_impl == nullptr; }
  // Releases the held result and holds impl (its reference taken over).
  void Steal(TripleCollectionImpl* impl);

 private:
  TripleCollectionImpl* m_impl = nullptr;
};

// Three identifiers laid out as a Pattern.
struct TVR_API IndexTriple : Pattern {
  // For positions 0, 1, 2: a concrete node (URI, literal, blank) is located
  // in the graph, anything else (variable, wildcard, null) gives 0. False at
  // the first concrete node the graph does not hold (later positions keep
  // what they held).
  bool BuildFromTriple(const IGraph& graph, const Triple& triple);
};
static_assert(sizeof(IndexTriple) == sizeof(Pattern));

// A find callback that turns identifiers back into terms. The cache starts
// with the searched triple's nodes and identifiers, so bound positions are
// never extracted and consecutive results that share a term reuse its node.
class TVR_API NodeTripleCallback : public IFindCallback {
 public:
  NodeTripleCallback(const IGraph* graph, const Triple& pattern, const Pattern& ids);

  bool OnTriple(const uint64_t spo[3], void* context) override;
  virtual bool OnNodeTriple(const Triple& triple) = 0;

 protected:
  ~NodeTripleCallback() = default;

  struct CacheEntry {
    Node node;
    uint64_t id = 0;
  };
  const IGraph* m_graph;  // not counted
  CacheEntry m_cache[3];
};

class TVR_API Graph {
 public:
  Graph() = default;
  Graph(const Graph& other);
  Graph& operator=(const Graph& other);
  ~Graph();

  // AddRef of g (when not null), Release of the held graph, then holds g.
  Graph& SetLetter(IGraph* g);
  // Release of the held graph, then holds g without AddRef (also when g is
  // the held graph: the caller's reference takes the place of the handle's).
  Graph& Steal(IGraph* g);
  IGraph* GetLetter() const { return m_graph; }
  operator IGraph*() const { return m_graph; }
  bool IsNull() const { return m_graph == nullptr; }

  // The operations below require a held graph, except where marked.

  // Adds the triple synchronously: the graph resolves the terms, sets the
  // cell and runs its commit policy before returning. True when the triple
  // was new; false when it was already there or the graph refused it (a
  // full store: "** store is full" once on stderr).
  bool Add(const Triple& triple);
  bool Emplace(const Node& s, const Node& p, const Node& o);
  // Removes every triple matching the triple (variables and wildcards match
  // anything); false when a bound term is not in the graph or nothing was
  // removed.
  bool Delete(const Triple& triple);
  bool Contains(const Triple& triple) const;
  // Fills out with the matches; false, out untouched, when a bound term is
  // not in the graph; false, out empty, when nothing matched.
  bool Find(const Triple& pattern, TripleCollection& out) const;
  // GRAPH_S_FOUND (out filled), GRAPH_E_NOT_FOUND, or GRAPH_E_NO_GRAPH
  // (no graph needed).
  long FindFirst(const Triple& pattern, Triple& out) const;
  // As FindFirst; GRAPH_E_MORE_THAN_ONE (out untouched) for two or more.
  long FindUnique(const Triple& pattern, Triple& out) const;
  uint64_t Size() const;
  void Clear();
  // Transaction(COMMIT_STORE): hands the pending changes to the store's
  // commit (see Durability above).
  void Commit();

  // No graph needed: when empty, holds IGraph::CreateTavrel().
  void CreateVolatile();
  // No graph needed: false when the handle is not empty; else holds
  // CreatePersistentLayer(path, DirectWrite) and says whether it opened.
  bool OpenPersistent(const char* path);
  // out takes CreatePersistentLayer(path, DirectWrite); always true (an
  // open failure shows as an empty out).
  static bool GetPersistentLayer(const char* path, Graph& out);
  // The process-wide graph, made on first use (concurrent first calls get
  // the same graph); released at the stop event ("tvr_core_Graph"), after
  // which the next call makes a new, empty one.
  static Graph& GetTavrel();

  // Queries (defined by the query module). Compiles and runs text against
  // the held graph, feeding each row; true only when both succeed.
  bool Execute(const char* text, skiv::IFeeder& feeder);
  // Runs a compiled query; false without a graph.
  bool Execute(skiv::ISkiv& query, skiv::IFeeder& feeder);

  class FindCollector;
  class FindFirstCollector;

 private:
  long FindAtMost(const Triple& pattern, Triple& out, uint64_t max) const;

  IGraph* m_graph = nullptr;
};

// Collects every match into a new TripleCollectionImpl.
class TVR_API Graph::FindCollector final : public NodeTripleCallback {
 public:
  using NodeTripleCallback::NodeTripleCallback;
  ~FindCollector();
  bool OnNodeTriple(const Triple& triple) override;
  // The result (its reference goes to the caller); null when nothing matched.
  TripleCollectionImpl* Take();

 private:
  TripleCollectionImpl* m_result = nullptr;
};

// Keeps the last match and stops after max of them.
class TVR_API Graph::FindFirstCollector final : public NodeTripleCallback {
 public:
  FindFirstCollector(const IGraph* graph, const Triple& pattern, const Pattern& ids, uint64_t max)
      : NodeTripleCallback(graph, pattern, ids), max(max) {}
  bool OnNodeTriple(const Triple& triple) override;

  Node out[3];
  uint64_t count = 0;
  uint64_t max;
};

// Adds the graph refused after accepting them (a full store, a term the
// dictionaries refuse, a queue stopped at shutdown). Reached through
// QueryInterface(IID_IGraphRefusals): the synchronous road reports a refusal
// as a false Add, but an asynchronous Add_async has already returned true,
// so a caller reads these after Steady.
class TVR_API IGraphRefusals {
 public:
  // Adds refused since the graph opened (synchronous and asynchronous).
  virtual uint64_t RefusedAdds() const = 0;
  // The status of the last refusal (0 when none).
  virtual int32_t LastRefusal() const = 0;
  // Whether the store was found full.
  virtual bool StoreFull() const = 0;
  // Store commits that failed since the graph opened (a full disk, a
  // read-only folder): the changes they carried are not durable.
  virtual uint64_t FailedCommits() const = 0;

 protected:
  ~IGraphRefusals() = default;
};
// {5A0C1E22-7B4D-4C1F-9E0D-7461767265C1}
inline constexpr GUID IID_IGraphRefusals = {0x5A0C1E22, 0x7B4D, 0x4C1F, {0x9E, 0x0D, 0x74, 0x61, 0x76, 0x72, 0x65, 0xC1}};

// The refusal counters of a graph; false (out zeroed) when the graph has
// none (null, or not one of this library's graphs).
struct TVR_API GraphRefusals {
  uint64_t refused = 0;
  int32_t last_status = 0;
  bool store_full = false;
  // Failed store commits; never counted into refused.
  uint64_t failed_commits = 0;
};
TVR_API bool GetGraphRefusals(IGraph* graph, GraphRefusals& out);

}  // namespace tvr
