/*
 * Measures the matrices open in a partition cache and writes the findings as indented report text.
 * Inside one visit of the cache, a statistics object takes in each matrix once, folding its record
 * into minima, maxima, sums, size classes and two rankings of three. Only then does it print the
 * totals, means, rankings and histogram. That order matters, because printing turns the sums into
 * means in place. The rankings keep identifiers only, so the ranked matrices are measured a second
 * time when their lines are written.
 */
#include "core/debug/matrix_stats.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/platform/platform.h"
#include "core/ingestion/partitions.h"
#include "tvr/report.h"

namespace tvr {

namespace {

constexpr int kSmall = 4;    // matrices of exactly 0, 1, 2 and 3 triples
constexpr int kClasses = 10;  // size classes by decade
constexpr uint64_t kProgressEvery = 100;

// floor(a * 100 / b) in double precision; 0 for a divisor of 0.
uint64_t Pct(uint64_t a, uint64_t b) {
  if (b == 0) return 0;
  // Multiplying as doubles avoids a 64-bit overflow of a * 100 for large byte counts. Pct(2, 3)
  // gives 66, not 67.
  return static_cast<uint64_t>(std::floor(static_cast<double>(a) * 100.0 / static_cast<double>(b)));
}

// ceil(a / b); 0 for a divisor of 0.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : a / b + (a % b != 0); }

_HumanReadableSize Size(uint64_t v) { return _HumanReadableSize(static_cast<double>(v)); }

// Size class: 0 up to 8 triples, else floor(log10 t) within 1..9.
int SizeClass(uint64_t t) {
  // 9 is above the first class but has no second digit, so the loop leaves 0 and the return raises
  // it to 1. 250 goes 250, 25, 2 and gives class 2. The cap at 9 keeps the result a valid index
  // into the kClasses tallies.
  if (t <= 8) return 0;
  int c = 0;
  for (uint64_t v = t; v >= 10; v /= 10) ++c;
  return c < 1 ? 1 : c > 9 ? 9 : c;
}

std::string Indent(int units) { return std::string(2 * units, ' '); }

struct Tally {
  uint64_t matrices = 0;
  uint64_t allocated = 0;
};

struct Place {
  uint64_t predicate = 0;  // 0: empty place
  uint64_t value = 0;
};

// A value takes the first place whose value it exceeds (empty places hold
// 0, so a 0 never enters); equal values go after those already there.
void Offer(Place (&top)[3], uint64_t predicate, uint64_t value) {
  // With 50, 20, 10 in place, an offered 30 stops at the second place; 20 moves to the third, 10
  // drops out, and the result is 50, 30, 20. The shift runs from the back so that no place is
  // overwritten before it is copied.
  for (int i = 0; i < 3; ++i) {
    if (value <= top[i].value) continue;
    for (int k = 2; k > i; --k) top[k] = top[k - 1];
    top[i] = {predicate, value};
    return;
  }
}

// Without hard the matrix is not touched and the record stays all zeros. With it, the matrix's own
// lock is held only for the count and is released at the end of the block.
AMMatrixUsage Measure(IAdjacencyMatrix* m, bool hard) {
  AMMatrixUsage u;
  if (hard) {
    threading::shared_lock<threading::mutex> hold(*m->GetLock());
    u.triples = m->Count();
  }
  return u;
}

// Field i of a record, in declaration order.
uint64_t& F(AMMatrixUsage& u, int i) {
  // Access by index lets one loop fold, average or print all seven fields. The numbering must stay
  // in step with the rows table in Summary; an index outside 0..5 lands on finalDepth.
  switch (i) {
    case 0: return u.triples;
    case 1: return u.side;
    case 2: return u.allocated;
    case 3: return u.effective;
    case 4: return u.tripleCost;
    case 5: return u.internalDepth;
    default: return u.finalDepth;
  }
}

// Accumulate must run once for each of the n matrices before Summary runs, and Summary only once,
// since it overwrites the sums. n must not be 0, as it divides them. The report and the graph
// summary are held by reference and must outlive the object.
class AMUsageStatistics {
 public:
  AMUsageStatistics(Report& report, const AMGraphSummary& graph, bool hard, uint64_t n)
      : m_start(platform::MonotonicNs()), m_hard(hard), m_report(report), m_graph(graph), m_n(n) {
    // The minima start at the largest value so that the first matrix replaces them; maxima and
    // sums start at 0 from the record's own defaults.
    for (int i = 0; i < 7; ++i) F(m_min, i) = ~uint64_t{0};
  }

  void Accumulate(uint64_t p, IAdjacencyMatrix* m) {
    AMMatrixUsage u = Measure(m, m_hard);
    for (int i = 0; i < 7; ++i) {
      const uint64_t v = F(u, i);
      if (v < F(m_min, i)) F(m_min, i) = v;
      if (v > F(m_max, i)) F(m_max, i) = v;
      F(m_sum, i) += v;
    }
    Tally& d = m_decades[SizeClass(u.triples)];
    ++d.matrices;
    d.allocated += u.allocated;
    // These tallies are an extra detail: a matrix of 0 to 3 triples is also counted in decade
    // class 0 above. The test keeps the index inside m_small.
    if (u.triples < kSmall) {
      ++m_small[u.triples].matrices;
      m_small[u.triples].allocated += u.allocated;
    }
    Offer(m_topTriples, p, u.triples);
    Offer(m_topMemory, p, u.allocated);
    // The counter is raised afterwards, so the first matrix already prints a line. With 250
    // matrices the lines read 0%, 40% and 80%. The carriage return lets each one overwrite the
    // last, and the flush is needed because no line end follows.
    if (m_processed % kProgressEvery == 0) {
      m_report << Indent(3) << Pct(m_processed, m_n) << "%, elapsed time : " << Seconds() << "s\r";
      m_report.flush();
    }
    ++m_processed;
  }

  void Summary(const std::vector<std::pair<uint64_t, IAdjacencyMatrix*>>& open) {
    Report& r = m_report;
    r << "\r" << Indent(3) << "100%, elapsed time : " << Seconds() << "s" << endl;
    // The totals are copied out first because the next step replaces the sums by means, and the
    // percentages further down still need the totals.
    const uint64_t totAllocated = m_sum.allocated, totEffective = m_sum.effective, totTriples = m_sum.triples;
    // Integer division drops the remainder: 11 triples in 4 matrices give a mean of 2.
    for (int i = 0; i < 7; ++i) F(m_sum, i) /= m_n;  // the means
    // The share of the store's memory is printed only when as many matrices are open as the graph
    // has predicates; otherwise it would compare a part with the whole.
    const bool all = m_n == m_graph.predicates;

    r << Indent(2) << "[memory] " << Size(totAllocated) << " allocated ";
    if (all) r << "ie " << Pct(totAllocated, m_graph.allocated) << "% ";
    r << "(" << Size(totEffective) << " effective ie " << Pct(totEffective, totAllocated) << "%" << endl;
    r << Indent(3) << Size(CeilDiv(totAllocated, totTriples)) << " is the triple cost" << endl;

    r << Indent(2) << (m_n == 1 ? "[facts]" : "[mean facts] (min, max)") << endl;
    struct Row {
      const char* label;
      bool size;
    } rows[7] = {{"triples", false},
                 {"is the corresponding adjacency square matrix sides size", false},
                 {"is the allocated memory", true},
                 {"is the effective memory", true},
                 {"is the triple cost", true},
                 {"is the depth of the internal dynamic AM-tree", false},
                 {"is the depth of the final dynamic AM-tree", false}};
    // Printed order: triples, allocated, effective, cost, side, depths.
    const int order[7] = {0, 2, 3, 4, 1, 5, 6};
    // k selects both the row and the field of the same number, so the printed order can change
    // without touching either numbering.
    for (int k : order) {
      r << Indent(3);
      Value(rows[k].size, F(m_sum, k));
      r << " " << rows[k].label;
      // With one matrix the minimum and maximum equal the mean, so they are left out.
      if (m_n > 1) {
        r << " (";
        Value(rows[k].size, F(m_min, k));
        r << ", ";
        Value(rows[k].size, F(m_max, k));
        r << ")";
      }
      r << endl;
    }

    if (m_n > 1) {
      r << Indent(2) << "[top3 triples]" << endl;
      TopLines(m_topTriples, open, totTriples, totAllocated);
      r << Indent(2) << "[top3 memory footprint] ";
      bool same = true;
      // Places are compared one by one, so the same three predicates in another order count as
      // different. Two empty places match, both holding 0.
      for (int i = 0; i < 3; ++i) same = same && m_topMemory[i].predicate == m_topTriples[i].predicate;
      if (same) {
        r << "same as above" << endl;
      } else {
        r << endl;
        TopLines(m_topMemory, open, totTriples, totAllocated);
      }
    }
    Histogram(totAllocated);
  }

 private:
  double Seconds() const { return static_cast<double>(platform::MonotonicNs() - m_start) / 1e9; }

  void Value(bool size, uint64_t v) {
    if (size)
      m_report << Size(v);
    else
      m_report << v;
  }

  void TopLines(const Place (&top)[3], const std::vector<std::pair<uint64_t, IAdjacencyMatrix*>>& open,
                uint64_t totTriples, uint64_t totAllocated) {
    static const char* const kMedal[3] = {"gold", "silver", "bronze"};
    Report& r = m_report;
    // Places fill from the front, so the first empty one ends the list.
    for (int i = 0; i < 3 && top[i].predicate != 0; ++i) {
      // Calling an empty std::function throws, hence the test; an empty Blob is printed in its
      // place.
      const Blob term = m_graph.extract ? m_graph.extract(1, top[i].predicate) : Blob();
      r << Indent(3) << "the " << kMedal[i] << " is for " << term << endl;
      AMMatrixUsage u;
      for (const auto& [p, m] : open)
        if (p == top[i].predicate) u = Measure(m, m_hard);
      r << Indent(4) << u.triples << " triples ";
      if (totTriples) r << "(" << Pct(u.triples, totTriples) << "%) ";
      r << Size(u.triples) << " / " << Size(u.allocated) << " ";
      if (totAllocated) r << "(" << Pct(u.allocated, totAllocated) << "%) ";
      r << u.side << "^2 <" << u.internalDepth << "|" << u.finalDepth << ">" << endl;
      r << Indent(5) << Size(CeilDiv(u.allocated, u.triples)) << " is the triple cost" << endl;
    }
  }

  void TallyText(const Tally& t, uint64_t totAllocated) {
    m_report << " " << t.matrices << " (" << Pct(t.matrices, m_n) << "%) take " << Size(t.allocated) << " ("
             << Pct(t.allocated, totAllocated) << "%)";
  }

  void Histogram(uint64_t totAllocated) {
    static const char* const kSmallNames[kSmall] = {"[empty AM-trees]", "[mono-triple AM-trees]",
                                                    "[bi-triple AM-trees]", "[tri-triple AM-trees]"};
    Report& r = m_report;
    for (int i = 0; i < kSmall; ++i) {
      r << Indent(2) << kSmallNames[i];
      if (m_small[i].matrices == 0)
        r << " none";
      else
        TallyText(m_small[i], totAllocated);
      r << endl;
    }
    for (int c = 0; c < kClasses; ++c) {
      // Empty decades are skipped, unlike the small sizes above, which print "none".
      if (m_decades[c].matrices == 0) continue;
      r << Indent(2);
      if (c == 0)
        r << "[max 8 triples AM-trees]";
      else if (c == 1)
        r << "[from 8 to 100 triples AM-trees]";
      else if (c == 9)
        r << "[triple billionaire AM-trees]";
      else
        r << "[from 10^" << c << " to 10^" << (c + 1) << " triples AM-trees] ";
      TallyText(m_decades[c], totAllocated);
      r << endl;
    }
  }

  uint64_t m_start;
  uint64_t m_processed = 0;
  bool m_hard;
  Report& m_report;
  const AMGraphSummary& m_graph;
  uint64_t m_n;
  AMMatrixUsage m_min, m_max, m_sum;
  Tally m_small[kSmall];
  Tally m_decades[kClasses];
  Place m_topTriples[3];
  Place m_topMemory[3];
};

}  // namespace

void SurveyMatrices(partitioning::Partitions& partitions, Report& report, const AMGraphSummary& graph, bool hard) {
  partitions.VisitCached([&](const std::vector<std::pair<uint64_t, IAdjacencyMatrix*>>& open) {
    const uint64_t n = open.size(), m = graph.predicates;
    if (n != m) {
      report << n << " bound predicate tables over " << m;
      if (m != 0) report << " (" << Pct(n, m) << "%)";
    } else {
      report << "all the " << n << " predicate tables are bound";
    }
    report << endl;
    // Leaving here keeps Summary from dividing by zero.
    if (n == 0) return;
    report << Indent(2) << "[indexing]" << endl;
    if (n != m) report << Indent(2) << "[WARNING] all AM-trees are not bound, and force loading is not available yet" << endl;
    report << Indent(2)
           << "[WARNING] we are doing a hard scan of AM-trees, triples number aren't cached, so this might take a while ..."
           << endl;
    AMUsageStatistics stats(report, graph, hard, n);
    for (const auto& [p, matrix] : open) stats.Accumulate(p, matrix);
    stats.Summary(open);
  });
}

}  // namespace tvr
