// The store debugger's graph commands: amlist, amstat, amusage, amdump and
// amgrid. Each builds a temporary graph over the debugger's store (opened
// read-only), which opens only matrices the store already holds and is
// released on every path; a store without a graph header is refused.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "core/graph/basic_graph.h"
#include "tvr/codecs.h"
#include "tvr/dictionaries.h"
#include "tvr/report.h"
#include "tvr/store/debug.h"

namespace tvr {
// Weak as in the partition cache: without the AM-tree module every matrix
// is a B-tree matrix.
IAdjacencyMatrix* OpenOrCreateAM(store::Store& store, uint64_t predicate) __attribute__((weak));
}  // namespace tvr

namespace tvr {

namespace {

using store::DebugArgs;
using store::DebugState;

// The temporary graph of one command.
class TempGraph {
 public:
  // A failed Attach is only recorded in m_ok, so the object is still fully constructed and its
  // destructor releases the graph. Commands must test ok() before they use the graph.
  explicit TempGraph(DebugState& s) : m_graph(new BasicGraph()) {
    if (!m_graph->Attach(s.m_store)) {
      s.m_report << "** not a graph store: " << (s.m_store.GetStoreFileName() ? s.m_store.GetStoreFileName() : "")
                 << endl;
      m_ok = false;
    }
  }
  ~TempGraph() { m_graph->Release(); }
  TempGraph(const TempGraph&) = delete;
  TempGraph& operator=(const TempGraph&) = delete;

  bool ok() const { return m_ok; }
  BasicGraph* operator->() const { return m_graph; }
  dictionaries::Dictionaries& dicts() const { return *m_graph->GetDictionaries(); }

  // Whether the store holds a matrix for p: the partition cache would
  // create a missing one. A B-tree matrix lives in the B-tree data space
  // {p, 2}, which Store::Open (data spaces only) never finds; it is looked
  // up inside a read transaction, so that nothing is made when it is absent.
  bool HasMatrix(uint64_t p) const {
    const bool btree = m_graph->Header().UsesBtree() || &OpenOrCreateAM == nullptr;
    store::Store st = m_graph->GraphStore();
    if (!btree) return !st.Open(uuid::FromHalves(p, 0)).IsNull();
    store::Transaction read(st, store::ReadMode);
    store::Handle tree;
    tree._adopt(st.OpenBtree(8, 8, uuid::FromHalves(p, 2)));
    return !tree.IsNull();
  }
  // Find over p's matrix when the store holds one (else nothing matches).
  void FindPredicate(uint64_t p, IFindCallback* cb) const {
    if (HasMatrix(p)) m_graph->Find(Pattern{0, p, 0}, cb);
  }

 private:
  BasicGraph* m_graph;
  bool m_ok = true;
};

// Compares bytes within term.size, so the term needs no terminating zero. An empty pattern matches
// before the data is looked at, so amlist without a pattern lists a term without data too.
bool Contains(const Blob& term, const char* pattern, size_t n) {
  if (n == 0) return true;
  if (!term.data || term.size < n) return false;
  // Written as a sum because size - n would wrap for a term shorter than the pattern; the last
  // start tried is size - n.
  for (size_t at = 0; at + n <= term.size; ++at)
    if (std::memcmp(term.data + at, pattern, n) == 0) return true;
  return false;
}

uint32_t AmList(DebugState& s, const DebugArgs& a) {
  // The count includes the command's own name, so 2 means one argument. Further arguments end the
  // command without output.
  if (a.count() > 2) return store::Ok;
  TempGraph g(s);
  if (!g.ok()) return store::Failed;
  const char* pattern = a.count() == 2 ? a[1] : "";
  const size_t n = std::strlen(pattern);
  if (a.count() == 2) s.m_report << "pattern:" << Blob(pattern, 0) << endl;
  const uint64_t max = g.dicts().MaxPredicateId();
  for (uint64_t i = 1; i <= max; ++i) {
    const Blob term = g.dicts().Extract(1, i);
    if (Contains(term, pattern, n)) s.m_report << i << "->" << BlobAsNode(term) << endl;
  }
  return store::Ok;
}

uint32_t AmStat(DebugState& s, const DebugArgs& a) {
  TempGraph g(s);
  if (!g.ok()) return store::Failed;
  // Word 0 is the command name; each later word is looked up as a predicate. Unknown terms are
  // skipped without a message, while a known term without a matrix is reported.
  for (uint32_t w = 1; w < a.count(); ++w) {
    const Blob term(a[w], 1);
    uint64_t id = 0;
    if (!g->Locate(1, term, id) || id == 0) continue;
    // HasMatrix has to come first, as GetAM goes through the partition cache.
    IAdjacencyMatrix* m = g.HasMatrix(id) ? g->partitions().GetAM(id) : nullptr;
    if (!m) {
      s.m_report << BlobAsNode(term) << " associated adjacency matrix not found" << endl;
      continue;
    }
    const store::Handle h = m->GetHandle();
    s.m_report << BlobAsNode(term) << " dataspace id " << h.GetId() << ", inode " << h.GetInode() << ", size "
               << _HumanReadableSize(static_cast<double>(h.AllocationSize())) << "/"
               << _HumanReadableSize(static_cast<double>(h.Size())) << endl;
    // Gives back the reference obtained from GetAM, once per matrix found.
    m->Release();
  }
  return store::Ok;
}

uint32_t AmUsage(DebugState& s, const DebugArgs& a) {
  if (a.count() > 2) return store::Ok;
  TempGraph g(s);
  if (!g.ok()) return store::Failed;
  // The level defaults to 1; text that does not start with a number parses as 0.
  const uint64_t level = a.count() == 2 ? std::strtoull(a[1], nullptr, 10) : 1;
  g->Statistics(s.m_report, level);
  return store::Ok;
}

// Writes "subject, object" per triple.
class AMPairPrinter final : public IFindCallback {
 public:
  explicit AMPairPrinter(Report& out) : m_out(out) {}
  bool OnTriple(const uint64_t spo[3], void*) override {
    m_out << spo[0] << ", " << spo[2] << endl;
    // Returning true keeps the scan going; a matrix's Match stops at the first false.
    return true;
  }

 private:
  Report& m_out;
};

// Counts triples per 65,536 x 65,536 block of identifiers.
class AMGridVisitor final : public IFindCallback {
 public:
  // The lowest subject and object identifiers of a block, both multiples of 65,536.
  struct Pair {
    uint64_t a, b;
    bool operator==(const Pair& o) const { return a == o.a && b == o.b; }
  };
  struct PairHash {
    size_t operator()(const Pair& p) const {
      // The low 16 bits of both halves are zero in every key, so they are shifted out before
      // mixing. Block (0x20000, 0x30000) hashes to 2 * 37 + 3 = 77.
      return static_cast<uint32_t>(static_cast<uint32_t>(p.a >> 16) * 37u + static_cast<uint32_t>(p.b >> 16));
    }
  };

  bool OnTriple(const uint64_t spo[3], void*) override {
    // Clearing the low 16 bits finds the block: subject 70000 (0x11170) falls to 0x10000 and
    // object 5 to 0. A block seen for the first time starts from zero, so the map holds only
    // blocks with at least one triple.
    ++cells[Pair{spo[0] & ~uint64_t{0xFFFF}, spo[2] & ~uint64_t{0xFFFF}}];
    ++total;
    return true;
  }

  std::unordered_map<Pair, uint64_t, PairHash> cells;
  uint64_t total = 0;
};

// An output file for amdump and amgrid; closed by the destructor.
class OutFile {
 public:
  // Opening for writing empties an existing file. When it fails, the report is bound to stderr so
  // that it still has a valid stream, and callers stop on ok().
  OutFile(DebugState& s, const char* path) : m_file(std::fopen(path, "w")), m_report(m_file ? m_file : stderr) {
    if (!m_file) s.m_report << "** cannot write " << path << endl;
  }
  ~OutFile() {
    if (m_file) std::fclose(m_file);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  bool ok() const { return m_file != nullptr; }
  Report& report() { return m_report; }

 private:
  // Must stay declared before m_report, whose initializer reads it.
  std::FILE* m_file;
  Report m_report;
};

uint32_t AmDump(DebugState& s, const DebugArgs& a) {
  // Needs the command name, at least one predicate and the output path.
  if (a.count() < 3) {
    s.m_report << "usage : amdump predicate ... csv" << endl;
    return store::Failed;
  }
  TempGraph g(s);
  if (!g.ok()) return store::Failed;
  // Opened only after the graph attached, so a store that is refused leaves an existing output
  // file untouched.
  OutFile out(s, a[a.count() - 1]);
  if (!out.ok()) return store::Failed;
  AMPairPrinter printer(out.report());
  // Stops before the last word, which is the output path: with "amdump p q out.csv" the count is 4
  // and w takes 1 and 2. All the predicates' pairs go into the same file.
  for (uint32_t w = 1; w + 1 < a.count(); ++w) {
    const Blob term(a[w], 0);
    uint64_t id = 0;
    if (!g->Locate(1, term, id) || id == 0) continue;
    s.m_report << "predicate " << BlobAsNode(term) << " is " << id << endl;
    g.FindPredicate(id, &printer);
  }
  return store::Ok;
}

uint32_t AmGrid(DebugState& s, const DebugArgs& a) {
  if (a.count() < 2) {
    s.m_report << "usage : amcell nt" << endl;
    return store::Failed;
  }
  TempGraph g(s);
  if (!g.ok()) return store::Failed;
  OutFile out(s, a[a.count() - 1]);
  if (!out.ok()) return store::Failed;
  Report& f = out.report();
  f << "@prefix amtree <" << kVocabularyBase << "amtree#>" << endl;
  const uint64_t max = g.dicts().MaxPredicateId();
  for (uint64_t i = 1; i <= max; ++i) {
    const Blob name = g.dicts().Extract(1, i);
    // A fresh visitor per predicate keeps the counts apart. A predicate without a matrix leaves it
    // empty and is still written, with zero totals.
    AMGridVisitor grid;
    g.FindPredicate(i, &grid);
    const uint64_t cells = grid.cells.size();
    // Whole-number average over occupied blocks: 10 triples in 4 blocks give 2. The test avoids
    // dividing by zero when nothing matched.
    const uint64_t avg = cells ? grid.total / cells : 0;
    s.m_report << "predicate " << BlobAsNode(name) << " is " << i << "#" << grid.total << " cells:" << cells
               << " avg:" << avg << endl;
    f << BlobAsNode(name) << " amtree:count " << grid.total << ";" << endl;
    // The map is unordered, so blocks come out in no fixed order and two dumps need not list them
    // alike.
    for (const auto& [pair, count] : grid.cells) {
      f << " amtree:grid_cell \"" << hex(pair.a) << "x" << hex(pair.b) << "\";\n";
      f << " amtree:grid_count " << count << ";\n";
    }
    // Closes the predicate's statement with a full stop; the lines before it end in semicolons to
    // continue the same subject.
    f << " amtree:total_grid_count " << cells << "." << endl;
  }
  return store::Ok;
}

// The handlers are local to this file, so the debugger reaches them through these objects, which
// pair each command name with its function.
const store::DebugCommand g_amlist("amlist", "list predicate", AmList, true);
const store::DebugCommand g_amstat("amstat", "stat about a predicate predicate", AmStat, true);
const store::DebugCommand g_amusage("amusage", "Usage statistics on AM-trees", AmUsage, true);
const store::DebugCommand g_amdump("amdump", "dump predicate", AmDump, true);
const store::DebugCommand g_amgrid("amgrid", "dump predicate grid", AmGrid, true);

}  // namespace

}  // namespace tvr
