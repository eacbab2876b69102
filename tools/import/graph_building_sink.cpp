/*
 * Takes parsed triples one at a time and either adds them to a graph or, in check mode, looks them
 * up and counts the missing ones. Open picks the graph; Consume sorts the records and calls
 * Progress as the triple count grows. Summary waits for the queued adds, commits and prints the
 * counts; Finish closes the store and says where the data ended up. Consume and Summary use the
 * graph without testing it, so Open must have succeeded first. Finish words its closing line from
 * what Summary settled, so it comes last.
 */
#include "tools/import/graph_building_sink.h"

#include <cstdio>
#include <cstring>

#include "base/platform/platform.h"
#include "tvr/codecs.h"
#include "tvr/datatypes.h"
#include "tvr/graph.h"
#include "tvr/io.h"

namespace tvr::tools {

namespace {

// Progress also divides this number by the time since the last report, so the step and the printed
// rate cannot be changed apart.
constexpr uint64_t kProgressStep = 100000;
// Adds between two looks at the graph's refusals.
constexpr uint32_t kRefusalCheckStep = 4096;
constexpr char kImportVocabulary[] = TVR_VOCABULARY_BASE "drov/import#";
constexpr char kImportedData[] = TVR_VOCABULARY_BASE "drov/imported/";

double Seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// A rate; 666.666 when there is nothing to divide by.
double Rate(double amount, double seconds) { return seconds > 0 ? amount / seconds : 666.666; }

// Store option words that choose how a store is created or opened: on an
// open graph they cannot take effect any more.
bool IsOpeningWord(const std::string& w) {
  static const char* const kWords[] = {"read-write", "read-only",    "volatile",
                                       "copy-on-write", "direct-write", "tiny-store"};
  for (const char* k : kWords)
    if (w == k) return true;
  return false;
}

bool OpensAsFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

}  // namespace

// Finish clears the pointer after its own release, so this one acts when Finish was not reached
// and does not release twice.
RdfGraphBuildingSink::~RdfGraphBuildingSink() {
  if (m_graph) m_graph->Release();
}

bool RdfGraphBuildingSink::Open(ImportPipeline* pipeline) {
  ImportOptions& o = pipeline->Options();
  m_check = o.check;
  const std::string& path = o.store_path;
  if (path == ".") {
    m_target_kind = 0;
    m_graph = IGraph::CreateTavrel();
  } else if (OpensAsFile(path)) {
    // 0 is a graph in memory, 1 a store that was there, 2 a path that could not be opened as a
    // file. Finish words its last line by this number.
    m_target_kind = 1;
    m_graph = IGraph::CreatePersistentLayer(
        path.c_str(), m_check ? GenericSettings::CopyOnWrite : GenericSettings::DirectWrite);
  } else {
    m_target_kind = 2;
    // A check must not create the store it was asked to compare with, so a graph in memory takes
    // its place and the triples are then counted as mismatches.
    m_graph = m_check ? IGraph::CreateTavrel() : IGraph::CreatePersistentLayer(path.c_str(), GenericSettings::DirectWrite);
  }
  if (!m_graph) {
    Report() << "** cannot  open store " << path << endl;
    return false;
  }
  m_opened = true;
  for (const std::string& w : o.configure) {
    if (IsOpeningWord(w)) {
      Report() << "** store option " << w << " ignored: it cannot take effect on an open store" << endl;
    } else if (!m_graph->Configure(w.c_str())) {
      Report() << "** store option " << w << " refused" << endl;
    }
  }
  m_flags = o.flags;
  if (o.metrics) {
    std::fprintf(o.metrics, "@prefix import <%s> \n", kImportVocabulary);
    std::fprintf(o.metrics, "@prefix data   <%s> \n", kImportedData);
  }
  return true;
}

bool RdfGraphBuildingSink::Consume(ImportPipeline* pipeline, ParsedRecord& record) {
  uint64_t now = 0;
  // Both are tested because records that fail to parse leave m_triples at 0; the clock must start
  // at the first record and not again.
  if (m_triples == 0 && m_first_ns == 0) {
    now = platform::MonotonicNs();
    m_first_ns = m_last_report_ns = now;
  }
  TermSlot* t = record.terms;
  if (!t[0].blob.data || !t[1].blob.data || !t[2].blob.data) {
    // A term without data cannot be used, and its type tells why. One broken term outweighs a
    // refused one: the record then counts as a parsing failure.
    bool refused = false, broken = false;
    for (int i = 0; i < 3; ++i) {
      if (t[i].blob.data) continue;
      if (t[i].blob.type == DATATYPE_REFUSED)
        refused = true;
      else
        broken = true;
    }
    if (refused && !broken) {
      // A datatype past the registry's bound: the triple cannot be stored
      // (nor be in the store, for a check).
      if (m_check) {
        ++m_mismatches;
        ++m_triples;
      } else {
        // Kept apart from the graph's own refusals until Summary adds the two.
        ++m_datatype_refused;
      }
    } else {
      ++m_parsing_failures;
    }
    return true;
  }
  // Widening the first size makes the whole sum 64-bit. It is taken before the terms are moved out
  // of the record below.
  uint64_t bytes = uint64_t{t[0].blob.size} + t[1].blob.size + t[2].blob.size;
  m_term_bytes += bytes;
  m_bytes_since_report += bytes;
  if (m_check) {
    // An unknown term means the triple is missing; an unresolved identifier
    // must never reach Contains, where 0 would mean "any".
    uint64_t id[3] = {0, 0, 0};
    bool found = true;
    for (uint8_t i = 0; i < 3 && found; ++i) found = m_graph->Locate(i, t[i].blob, id[i]) && id[i] != 0;
    if (!found || !m_graph->Contains(Pattern{id[0], id[1], id[2]})) ++m_mismatches;
  } else if (m_store_full) {
    // Every further add would be refused again, one slow try per term.
    ++m_not_added;
  } else {
    EmplaceContext ctx;
    ctx.flags = m_flags;
    for (int i = 0; i < 3; ++i) ctx.term[i].Move(t[i].blob);
    m_graph->Add_async(ctx);
    // The result of an asynchronous add is not known here, so the graph is asked after every 4,096
    // adds. A store that fills up at add 4,097 is noticed at 8,192.
    if (++m_since_refusal_check >= kRefusalCheckStep) {
      m_since_refusal_check = 0;
      GraphRefusals refusals;
      if (GetGraphRefusals(m_graph, refusals) && refusals.store_full) {
        m_store_full = true;
        // Records that still arrive after this request are counted in m_not_added without trying
        // an add.
        pipeline->RequestStop();
        Report() << "** " << pipeline->Options().store_path << " is full: the import stops adding" << endl;
      }
    }
  }
  ++m_triples;
  if (m_triples % kProgressStep == 0) Progress(pipeline);
  return true;
}

void RdfGraphBuildingSink::Progress(ImportPipeline* pipeline) {
  ImportOptions& o = pipeline->Options();
  uint64_t now = platform::MonotonicNs();
  double e = Seconds(now - m_first_ns), p = Seconds(now - m_last_report_ns);
  double n = static_cast<double>(m_triples), tb = static_cast<double>(m_term_bytes),
         b = static_cast<double>(m_bytes_since_report);
  if (o.metrics) {
    store::Statistics st;
    m_graph->GetStatistics(st);
    // Numbers in the C locale whatever the host's: %llu and a dot.
    char pe[32], el[32];
    std::snprintf(pe, sizeof pe, "%.3f", p);
    std::snprintf(el, sizeof el, "%.3f", e);
    std::fprintf(o.metrics,
                 "data:%llu import:count %llu;\n import:progress_elapsed %s;\n import:progress_bytes %llu;\n"
                 " import:bytes %llu;\n import:elapsed %s;\n import:allocated_size %llu;\n import:total_size %llu.\n",
                 static_cast<unsigned long long>(m_triples), static_cast<unsigned long long>(m_triples), pe,
                 static_cast<unsigned long long>(m_bytes_since_report),
                 static_cast<unsigned long long>(m_term_bytes), el, static_cast<unsigned long long>(st.allocated),
                 static_cast<unsigned long long>(st.capacity));
    std::fflush(o.metrics);
    m_report << (m_triples % 1000000 == 0 ? "|" : ".") << flush;
    // A mark stands for 100,000 triples, so 5,000,000 fill a row of 50; the carriage return then
    // writes the totals over it.
    if (m_triples % 5000000 == 0) {
      m_report << "\r" << static_cast<unsigned long long>(m_triples / 1000000) << "M " << e << "s "
               << _HumanReadableSize(tb, "iB") << " " << _HumanReadableSize(static_cast<double>(st.allocated), "iB")
               << endl;
    }
  } else {
    m_report << _HumanReadableSize(n, "triples") << " (" << _Throughput(Rate(kProgressStep, p)) << " | "
             << _Throughput(Rate(b, p), "iB") << "), " << static_cast<unsigned long long>(e) << "s elapsed "
             << "(average " << _Throughput(Rate(n, e)) << " | " << _Throughput(Rate(tb, e), "iB") << ")"
             << "                            \r" << flush;
  }
  m_last_report_ns = now;
  m_bytes_since_report = 0;
}

void RdfGraphBuildingSink::Summary(ImportPipeline* pipeline) {
  ImportOptions& o = pipeline->Options();
  Report& r = m_report;
  r << endl << " >> steady graph ... " << flush;
  uint64_t t0 = platform::MonotonicNs();
  // The queued adds must be finished before the commit, or it might not cover them all.
  m_graph->Steady();
  m_graph->Transaction(COMMIT_STORE);
  // Waits for that commit's job, so that its failure is counted below.
  m_graph->Steady();
  uint64_t took = (platform::MonotonicNs() - t0) / 1000000;
  r << "ok (took " << static_cast<unsigned long long>(took) << "ms) <<";
  GraphRefusals refusals;
  m_refused = m_datatype_refused;
  if (GetGraphRefusals(m_graph, refusals)) {
    m_refused += refusals.refused;
    m_failed_commits = refusals.failed_commits;
  }
  // A file without a triple took no time.
  double e = m_triples ? Seconds(platform::MonotonicNs() - m_first_ns) : 0.0;
  double n = static_cast<double>(m_triples), tb = static_cast<double>(m_term_bytes);
  r << endl << "=====================" << endl << "-> from " << pipeline->DisplayName();
  if (m_check) {
    r << endl << static_cast<unsigned long long>(m_triples) << " triples searched, ";
    if (m_mismatches) {
      r << static_cast<unsigned long long>(m_mismatches) << " mismatches";
    } else {
      r << "all matched";
    }
  } else {
    r << endl << static_cast<unsigned long long>(m_triples) << " triples inserted (" << _HumanReadableSize(tb, "iB")
      << ")" << endl << "duplicates count is not available";
  }
  r << endl;
  if (m_parsing_failures) r << m_parsing_failures << " parsing failures" << endl;
  if (m_refused) r << static_cast<unsigned long long>(m_refused) << " triples refused" << endl;
  if (m_not_added)
    r << static_cast<unsigned long long>(m_not_added) << " triples not added after the store was found full" << endl;
  if (m_failed_commits)
    r << static_cast<unsigned long long>(m_failed_commits) << " commits of " << o.store_path << " failed" << endl;
  r << "[elapsed] " << (m_check ? "search" : "import") << " took " << e << "s" << endl;
  // The rate is cut to a whole number: 1,250,000 triples in 2 s print as 625K, and an input
  // without triples prints 0K, from 666.666 / 1000.
  r << "Average throughput : " << static_cast<unsigned long long>(Rate(n, e) / 1000) << "K triples/s | "
    << _Throughput(Rate(tb, e), "iB") << endl << flush;
  m_summarised = true;
  // Parsing failures are left out: they are printed above but do not change how Finish describes
  // the store.
  m_incomplete = pipeline->InputFailed() || m_refused != 0 || m_store_full;
  // Read now because Finish gives up the graph.
  m_expected_size = m_graph->Size();
}

void RdfGraphBuildingSink::Finish(const ImportOptions& o) {
  // A second call, or one after a failed Open, finds no graph and does nothing. Without a Summary
  // the store is still closed, but nothing is printed.
  if (!m_graph) return;
  m_graph->Release();  // closes the store: every commit has ended
  m_graph = nullptr;
  if (!m_summarised) return;
  Report& r = m_report;
  r << "=====================" << endl << "-> graph ";
  // The order of the tests matters: graphs in memory and checks save nothing, so they are sorted
  // out first, and a failed commit outweighs an incomplete import.
  if (m_target_kind == 0 || (m_target_kind == 2 && m_check)) {
    r << "in-memory will be lost";
  } else if (m_check) {
    r << "opened from " << o.store_path;
  } else if (m_failed_commits) {
    // Nothing since the last good commit is on disk.
    r << "not saved (commit failed) into " << o.store_path;
  } else if (m_incomplete) {
    // What was accepted is committed, but the file is not all there.
    r << "incomplete (" << (m_refused || m_store_full ? "triples refused" : "input failed") << "), committed into "
      << o.store_path;
  } else {
    // Kind 0 is handled by now, so what is not 1 here is a store made by this run.
    r << (m_target_kind == 1 ? "updated into " : "saved into ") << o.store_path;
  }
  r << endl << flush;
}

}  // namespace tvr::tools
