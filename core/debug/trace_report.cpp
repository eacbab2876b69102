// The counter reports of a tracing graph: the full report (DumpCounters),
// its Find table, and the progressive dump of long-running Finds.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/platform/platform.h"
#include "core/debug/trace_graph.h"
#include "core/debug/trace_registry.h"
#include "tvr/report.h"

namespace tvr::debug {

namespace {

// Rows of the Find table beyond which the negligible tail is cut.
constexpr size_t kUncutRows = 8;

// Composes the lines of one section; each line gets the graph's prefix.
class Section {
 public:
  // Keeps a reference to the prefix, not a copy, so the string must outlive the section; here it
  // is the graph's own m_prefix.
  explicit Section(const std::string& prefix) : m_prefix(prefix) {}
  // Starts a new line; the returned report appends to it.
  Report& Line() {
    // The line break goes in front of each further line rather than after it, so the caller can go
    // on appending to the report it was given.
    if (m_open) m_sb << "\n";
    m_sb << m_prefix;
    m_open = true;
    return m_sb;
  }
  // Hands over all lines in one WriteTraceText call, so traces of other threads cannot land inside
  // a section. With no line started it writes nothing; afterwards the section is empty and can be
  // used again.
  void Write() {
    if (!m_open) return;
    m_sb << "\n";
    WriteTraceText(m_sb.str());
    m_sb.Clear();
    m_open = false;
  }

 private:
  const std::string& m_prefix;
  StringBuilder m_sb;
  bool m_open = false;
};

void Single(Section& s, const char* label, const PerformanceCounter& c) {
  const CounterValue v = c.Value();
  if (!v.calls) return;
  FormatCounter(s.Line() << "  - " << label << ": ", v);
  s.Write();
}

// Left out only when all three positions are unused; otherwise all three rows are printed,
// including those with zero calls.
void ByPosition(Section& s, const char* label, const PerformanceCounter (&c)[3]) {
  if (!c[0].Value().calls && !c[1].Value().calls && !c[2].Value().calls) return;
  s.Line() << "  - " << label << ":";
  for (uint32_t i = 0; i < 3; ++i) FormatCounter(s.Line() << "      " << PositionName(i) << ": ", c[i].Value());
  s.Write();
}

void ByDeleteShape(Section& s, const PerformanceCounter (&c)[8]) {
  bool any = false;
  for (const auto& k : c) any = any || k.Value().calls;
  if (!any) return;
  s.Line() << "  - IGraph.Delete:";
  // The index holds one bit per position: 4 for the first, 2 for the second, 1 for the third, and
  // a set bit prints as "*". Index 5 (binary 101) gives "(*,X,*)". Shapes without calls are
  // skipped.
  for (int i = 0; i < 8; ++i) {
    const CounterValue v = c[i].Value();
    if (!v.calls) continue;
    Report& line = s.Line();
    line << "        (" << ((i & 4) ? "*" : "X") << "," << ((i & 2) ? "*" : "X") << "," << ((i & 1) ? "*" : "X") << "): ";
    FormatCounter(line, v);
  }
  s.Write();
}

struct FindRow {
  CounterValue c;
  std::string label;
};

void FindRowText(Report& out, const FindRow& r) {
  out << "      " << r.label << ": " << r.c.calls << " call" << (r.c.calls > 1 ? "s" : "") << ", " << r.c.items
      << " result" << (r.c.items > 1 ? "s" : "");
  // Leaves out the timing when no time was recorded, which also avoids dividing by zero.
  if (r.c.seconds != 0)
    out << ", elapse=" << r.c.seconds << "s, throughput="
        << _Throughput(static_cast<double>(r.c.calls) / r.c.seconds, "");
}

}  // namespace

// Writes section by section, each taking TraceLock by itself in WriteTraceText. The caller must
// therefore not hold that lock; ReportLeakedGraphs lets go of it before it comes here.
void TVRDebugGraph::DumpCounters() const {
  {
    Section head(m_prefix);
    head.Line() << ContentText();
    head.Line() << "Method calls details:";
    head.Write();
  }
  const GraphCounters& c = m_counters;
  Section s(m_prefix);
  Single(s, "IGraph.Add_async(EmplaceContext )", c.add);
  Single(s, "IGraph.Steady", c.steady);
  ByDeleteShape(s, c.del);

  // The Find table.
  std::vector<FindRow> rows;
  // The shape covers only the first (bit 2) and third (bit 1) positions; the second comes from the
  // snapshot key p, where 0 stands for "*". Shape 2 with p = 0 reads "(*,*,X)".
  for (int shape = 0; shape < 4; ++shape) {
    for (const auto& [p, v] : c.find[shape].Snapshot()) {
      FindRow r{v, "("};
      r.label += (shape & 2) ? "*" : "X";
      r.label += ",";
      if (p == 0) {
        r.label += "*";
      } else {
        const Blob term = m_graph->ExtractBlob(1, p);
        StringBuilder sb;
        sb << BlobAsNode(term);
        r.label += sb.str();
      }
      r.label += ",";
      r.label += (shape & 1) ? "*" : "X";
      r.label += ")";
      rows.push_back(std::move(r));
    }
  }
  if (!rows.empty()) {
    FindRow total{{}, "total"};
    for (const FindRow& r : rows) {
      total.c.calls += r.c.calls;
      total.c.items += r.c.items;
      total.c.seconds += r.c.seconds;
    }
    // Time ranks the rows only once the Finds took more than half a second in total; below that
    // the number of calls does. The stable sort keeps equal rows in the order they were gathered.
    const bool bySeconds = total.c.seconds > 0.5;
    std::stable_sort(rows.begin(), rows.end(), [bySeconds](const FindRow& a, const FindRow& b) {
      return bySeconds ? a.c.seconds > b.c.seconds : a.c.calls > b.c.calls;
    });
    s.Line() << "  - IGraph.Find:";
    FindRowText(s.Line(), total);
    // The extra one is the total line: 7 rows plus the total make 8 and are printed in full, while
    // 8 rows may be cut.
    const bool mayCut = rows.size() + 1 > kUncutRows;
    uint64_t runCalls = 0;
    double runSeconds = 0;
    for (const FindRow& r : rows) {
      FindRowText(s.Line(), r);
      runCalls += r.c.calls;
      runSeconds += r.c.seconds;
      // Once all calls are accounted for, nothing worth mentioning is left, so a table printed to
      // its last row never ends with the "others" line.
      if (!mayCut || runCalls == total.c.calls) continue;
      // The row that crosses the 95% mark has already been printed. Of 20 s in total, the cut
      // comes after the row that takes the running sum above 19 s.
      const bool past = bySeconds ? runSeconds > total.c.seconds / 100 * 95 : runCalls > total.c.calls / 100 * 95;
      if (past) {
        s.Line() << "      others: negligible";
        break;
      }
    }
    s.Write();
  }

  Single(s, "IGraph.Size", c.size);
  Single(s, "IGraph.Clear", c.clear);
  Single(s, "IGraph.GetNumberOf", c.count);
  Single(s, "IGraph.Statistics", c.statistics);
  Single(s, "IGraph.Commit", c.transaction);
  ByPosition(s, "IGraph.Locate", c.locate);
  ByPosition(s, "IGraph.Reserve", c.reserve);
  ByPosition(s, "IGraph.ExtractBlob", c.extract);
  Single(s, "IGraph.Configure", c.configure);
  Single(s, "IGraph.Freeze", c.freeze);
  Single(s, "IGraph.CreateIndex", c.index);
  Single(s, "IGraph.Open", c.open);
  Line("");
}

// Dumps when the time spent in Find has grown by more than m_threshold since the last dump, so the
// cost of reporting is tied to the work done rather than to the number of calls.
void TVRDebugGraph::DumpProgressive() const {
  if (!(m_flags & DEBUG_PROGRESSIVE)) return;
  const double total = m_counters.findSeconds.load();
  double last = m_lastDump.load();
  if (!(total - last > m_threshold.load())) return;
  // Stored before the dump, so Finds that end while it is being written are measured from the new
  // mark.
  m_lastDump.store(total);
  const uint64_t t0 = Ticks();
  char date[256];
  if (!platform::LocalTimeText("%d %B %Y %H:%M:%S", date, sizeof date)) std::snprintf(date, sizeof date, "???");
  Line("Dumping graph (" + m_name + ") performance informations (" + date + "):");
  DumpCounters();
  const double took = TickSeconds(t0, Ticks());
  // A dump of 1200 s raises the threshold to 120000 s of Find time, which keeps dumping near one
  // percent of the time spent in Find.
  if (took > 1000.0) {
    StringBuilder sb;
    sb << "[W] Dump is slow, increasing treshold from " << m_threshold.load() << "s to " << 100 * took << "s";
    Line(sb.str());
    m_threshold.store(100 * took);
  }
}

}  // namespace tvr::debug
