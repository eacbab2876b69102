// The tracing graph's forwarded operations: trace line before, the timed
// inner call, counters, trace line after; the inner result unchanged.
#include <vector>

#include "core/debug/trace_graph.h"
#include "core/debug/trace_registry.h"
#include "tvr/report.h"

namespace tvr::debug {

namespace {

std::string Num(uint64_t v) { return std::to_string(v); }

// Index of the pattern shape among the eight Delete counters.
int DeleteShape(const Pattern& p) { return (p.s == 0) * 4 + (p.p == 0) * 2 + (p.o == 0); }
// Index of the pattern shape among the four Find tables.
int FindShape(const Pattern& p) { return (p.s == 0) * 2 + (p.o == 0); }

}  // namespace

// The callback the inner Find gets: forwards each triple, counts it and,
// verbose, traces it.
class TVRDebugGraph::FindProxy final : public IFindCallback {
 public:
  FindProxy(const TVRDebugGraph* graph, IFindCallback* cb) : m_graph(graph), m_cb(cb) {}

  bool OnTriple(const uint64_t spo[3], void* context) override {
    // The receiver goes first and its answer is returned unchanged. The triple is counted whatever
    // the answer, so the one at which the receiver stops is included.
    const bool go_on = m_cb->OnTriple(spo, context);
    const uint64_t index = m_count++;
    if (m_graph->Verbose()) {
      std::string text = m_graph->m_prefix + "  FindResult[" + Num(index) + "]=" + m_graph->TripleText(spo) + "\n";
      if (!go_on) text += m_graph->m_prefix + "  (find stopped)\n";
      // Both lines go out in one write, which keeps the stop notice next to its result.
      WriteTraceText(text);
    }
    return go_on;
  }

  uint64_t count() const { return m_count; }

 private:
  const TVRDebugGraph* m_graph;
  IFindCallback* m_cb;
  // A plain integer: the count relies on the inner graph not calling back from several threads at
  // once during one Find.
  uint64_t m_count = 0;
};

bool TVRDebugGraph::Add_async(EmplaceContext& ctx) {
  if (Verbose()) {
    std::string triple;
    // While any identifier is still unresolved there is nothing to look up, so the text is made
    // from the terms in ctx; otherwise it comes from the inner graph's terms.
    const bool unresolved = ctx.id[0] == kUnresolvedId || ctx.id[1] == kUnresolvedId || ctx.id[2] == kUnresolvedId;
    if (unresolved) {
      Node n[3];
      for (int i = 0; i < 3; ++i)
        if (!NodeImpl::TryCreateBlobbed(ctx.term[i], n[i])) n[i] = Node();
      StringBuilder sb;
      sb << Triple(n[0], n[1], n[2]);
      triple = sb.str();
    } else {
      triple = TripleText(ctx.id);
    }
    Line("Add_async(" + triple + ((ctx.flags & EMPLACE_ASYNCHRONOUS) ? ", ASYNCHRONOUS" : ", SYNCHRONOUS"));
  }
  // The clock is read right around the inner call, after the trace text is written, so tracing
  // does not count as time in the graph. The other timed operations follow the same pattern.
  const uint64_t t0 = Ticks();
  const bool r = m_graph->Add_async(ctx);
  const uint64_t t1 = Ticks();
  // Items count successes here: three adds of which two return true are reported as "3 calls, 2
  // success".
  m_counters.add.AddItems(r ? 1 : 0);
  m_counters.add.Record(TickSeconds(t0, t1));
  if (Verbose()) Line(std::string(" => ") + (r ? "1" : "0"));
  return r;
}

uint64_t TVRDebugGraph::Delete(const Pattern& pattern) {
  if (Verbose()) {
    const uint64_t spo[3] = {pattern.s, pattern.p, pattern.o};
    Line("Delete(" + TripleText(spo) + ")");
  }
  const uint64_t t0 = Ticks();
  const uint64_t n = m_graph->Delete(pattern);
  const uint64_t t1 = Ticks();
  // A pattern with only s bound gives 0 + 2 + 1, so counter 3. Items are the triples deleted, not
  // successful calls.
  PerformanceCounter& c = m_counters.del[DeleteShape(pattern)];
  c.AddItems(n);
  c.Record(TickSeconds(t0, t1));
  if (Verbose()) Line(" => " + Num(n));
  return n;
}

bool TVRDebugGraph::Find(const Pattern& pattern, IFindCallback* cb) const {
  const uint64_t spo[3] = {pattern.s, pattern.p, pattern.o};
  if (Verbose()) Line("Begin Find(" + TripleText(spo) + ")");
  // A null callback goes through as it came: the inner graph decides.
  FindProxy proxy(this, cb);
  const uint64_t t0 = Ticks();
  // The proxy calls its receiver without a test, so it is passed on only when there is one. With a
  // null callback its count stays 0.
  const bool r = m_graph->Find(pattern, cb ? &proxy : nullptr);
  const uint64_t t1 = Ticks();
  // The inner graph calls back during Find, so this time includes the receiver's own work and,
  // when verbose, the writing of the result lines.
  const double seconds = TickSeconds(t0, t1);
  AtomicAdd(m_counters.findSeconds, seconds);
  // Shape picks the table and the predicate picks the entry: with s unbound, p = 7 and o bound,
  // the call goes to entry 7 of table 2.
  const uint64_t calls = m_counters.find[FindShape(pattern)].Increment(pattern.p, seconds, proxy.count());
  // calls belongs to one predicate in one table, so the check runs at its 1024th, 2048th and later
  // multiples, not at every 1024th Find overall.
  if (calls % 1024 == 0) DumpProgressive();
  if (Verbose()) Line("End find(" + TripleText(spo) + ") => " + (r ? "1" : "0"));
  return r;
}

uint64_t TVRDebugGraph::Size() const {
  if (Verbose()) Line("Size()");
  const uint64_t n = m_graph->Size();
  // Only the call is counted. With the seconds left at 0, the report omits the elapsed time and
  // throughput.
  m_counters.size.Record(0);
  if (Verbose()) Line(" => " + Num(n));
  return n;
}

bool TVRDebugGraph::Clear() {
  if (Verbose()) Line("Clear()");
  const uint64_t t0 = Ticks();
  const bool r = m_graph->Clear();
  m_counters.clear.Record(TickSeconds(t0, Ticks()));
  return r;
}

// Passed straight through, neither traced nor counted.
SR<Sharable> TVRDebugGraph::GetChangeLog(uint64_t key) { return m_graph->GetChangeLog(key); }

uint64_t TVRDebugGraph::GetNumberOf(uint32_t kind) const {
  if (Verbose()) Line(std::string("GetNumberOf(") + (kind == 0 ? "SubjectOrObject" : "Predicate") + ")");
  const uint64_t n = m_graph->GetNumberOf(kind);
  m_counters.count.Record(0);
  if (Verbose()) Line(" => " + Num(n));
  return n;
}

void TVRDebugGraph::Statistics(Report& report, uint64_t level) {
  if (Verbose()) Line("Statistics()");
  m_graph->Statistics(report, level);
  m_counters.statistics.Record(0);
}

void TVRDebugGraph::GetStatistics(store::Statistics& out) {
  if (Verbose()) Line("GetStatistics()");
  // Traced but not counted, unlike Statistics above.
  m_graph->GetStatistics(out);
}

uint64_t TVRDebugGraph::Transaction(uint32_t op) {
  const uint64_t t0 = Ticks();
  const uint64_t r = m_graph->Transaction(op);
  m_counters.transaction.Record(TickSeconds(t0, Ticks()));
  // The single trace line is written after the call because it shows the operation and its result
  // together.
  if (Verbose()) Line(std::string("Transaction(") + TransactionOperationName(op) + ") => " + Num(r));
  return r;
}

void TVRDebugGraph::Steady() {
  if (Verbose()) Line("Steady()");
  const uint64_t t0 = Ticks();
  m_graph->Steady();
  m_counters.steady.Record(TickSeconds(t0, Ticks()));
}

namespace {
std::string UuidText(const uuid& id) {
  StringBuilder sb;
  sb << id;
  return sb.str();
}

std::string TermOf(const Blob& term) {
  StringBuilder sb;
  sb << BlobAsNode(term);
  return sb.str();
}
}  // namespace

bool TVRDebugGraph::Locate(uint8_t position, const Blob& term, uint64_t& id) const {
  // Lookups are traced only when DEBUG_LOCATE is set as well as DEBUG_VERBOSE; Reserve needs only
  // the latter. The counters are fed either way.
  const bool trace = Verbose() && (m_flags & DEBUG_LOCATE);
  if (trace) Line(std::string("Locate(") + PositionName(position) + "=" + TermOf(term) + ")");
  const uint64_t t0 = Ticks();
  const bool r = m_graph->Locate(position, term, id);
  const uint64_t t1 = Ticks();
  // The position is an index into three counters. A larger one still goes to the inner graph,
  // which decides the result, but is not counted.
  if (position < 3) {
    m_counters.locate[position].AddItems(r ? 1 : 0);
    m_counters.locate[position].Record(TickSeconds(t0, t1));
  }
  // The identifier is printed even after a failed lookup, when it is whatever the inner call left
  // in the caller's variable.
  if (trace) Line(std::string(" => ") + (r ? "1" : "0") + ", index=" + Num(id));
  return r;
}

bool TVRDebugGraph::Reserve(uint8_t position, const Blob& term, uint64_t& id) {
  if (Verbose()) Line(std::string("Reserve(") + PositionName(position) + "=" + TermOf(term) + ")");
  const uint64_t t0 = Ticks();
  const bool r = m_graph->Reserve(position, term, id);
  const uint64_t t1 = Ticks();
  if (position < 3) {
    m_counters.reserve[position].AddItems(r ? 1 : 0);
    m_counters.reserve[position].Record(TickSeconds(t0, t1));
  }
  if (Verbose()) Line(std::string(" => ") + (r ? "1" : "0") + ", index=" + Num(id));
  return r;
}

Blob TVRDebugGraph::ExtractBlob(uint8_t position, uint64_t id) const {
  if (Verbose()) Line(std::string("ExtractBlob(") + PositionName(position) + "=" + Num(id) + ")");
  const uint64_t t0 = Ticks();
  Blob b = m_graph->ExtractBlob(position, id);
  const uint64_t t1 = Ticks();
  // The second reading is taken before the term is formatted for the trace. No items are added, so
  // the report shows calls and time only.
  if (position < 3) m_counters.extract[position].Record(TickSeconds(t0, t1));
  if (Verbose()) Line(" => " + TermOf(b));
  return b;
}

// The inner graph's own object is returned, so work done through it does not pass the tracing
// graph.
dictionaries::Dictionaries* TVRDebugGraph::GetDictionaries() { return m_graph->GetDictionaries(); }

bool TVRDebugGraph::Configure(const char* option) {
  // Building a string from a null pointer is undefined, so null is shown as empty text; the inner
  // graph still gets the pointer as it came.
  if (Verbose()) Line(std::string("Configure(") + (option ? option : "") + ")");
  const uint64_t t0 = Ticks();
  const bool r = m_graph->Configure(option);
  const uint64_t t1 = Ticks();
  m_counters.configure.AddItems(r ? 1 : 0);
  m_counters.configure.Record(TickSeconds(t0, t1));
  if (Verbose()) Line(std::string(" => ") + (r ? "1" : "0"));
  return r;
}

void TVRDebugGraph::Freeze() {
  if (Verbose()) Line("Freeze()");
  const uint64_t t0 = Ticks();
  m_graph->Freeze();
  m_counters.freeze.Record(TickSeconds(t0, Ticks()));
}

bool TVRDebugGraph::CreateIndex(const char* name, const char** predicates, uint32_t flags) {
  if (Verbose()) {
    std::string text = m_prefix + "CreateIndex(" + (name ? name : "") + ", [ ";
    // The list ends at a null pointer, and a null array prints as an empty list. Names a and b
    // give "[ a , b ]".
    for (uint32_t i = 0; predicates && predicates[i]; ++i) {
      if (i) text += ", ";
      text += predicates[i];
      text += " ";
    }
    text += "], " + Num(flags) + "\n";
    WriteTraceText(text);
  }
  const uint64_t t0 = Ticks();
  const bool r = m_graph->CreateIndex(name, predicates, flags);
  const uint64_t t1 = Ticks();
  m_counters.index.AddItems(r ? 1 : 0);
  m_counters.index.Record(TickSeconds(t0, t1));
  if (Verbose()) Line(std::string(" => ") + (r ? "1" : "0"));
  return r;
}

bool TVRDebugGraph::IndexUuid(const char* name, uint8_t kind, uuid& out) {
  if (Verbose()) Line(std::string("IndexUuid(") + (name ? name : "") + "," + Num(kind));
  // Traced but neither timed nor counted.
  const bool r = m_graph->IndexUuid(name, kind, out);
  if (Verbose()) Line(std::string(" => ") + (r ? "1" : "0") + ", uuid=" + UuidText(out));
  return r;
}

store::DataSpace TVRDebugGraph::Open(const uuid& id) {
  if (Verbose()) Line("Open(" + UuidText(id) + ")");
  const uint64_t t0 = Ticks();
  store::DataSpace ds = m_graph->Open(id);
  const uint64_t t1 = Ticks();
  // Success is judged by the returned data space, as Open has no separate status.
  const bool ok = !ds.IsNull();
  m_counters.open.AddItems(ok ? 1 : 0);
  m_counters.open.Record(TickSeconds(t0, t1));
  if (Verbose()) Line(std::string(" => ") + (ok ? "ok" : "null"));
  return ds;
}

store::Property TVRDebugGraph::GetProperties() { return m_graph->GetProperties(); }

}  // namespace tvr::debug
