/*
 * Loads plax chunks into a graph, or rewrites resolved ones to an add-only file, through four
 * tasks joined by queues: read, resolve against the dictionary, add, and drain, which counts and
 * frees. A chunk node belongs to the task holding it until a queue takes it. The end of input
 * travels the same way, as each producer disconnects its output queue once it has finished. The
 * constructor must have reached m_ready before Run, which uses the graphs untested and releases
 * them at its end, so a context serves one run.
 */
#include "tools/plax_import_context.h"

#include "base/platform/platform.h"
#include "tools/plax_converter.h"
#include "tvr/graph.h"

namespace tvr::tools {

namespace {

// A store path equal to this word gets a CreateTavrel graph instead of a persistent layer. The
// dictionary then takes the same word without ".dict", since a suffix would make OpenGraph treat
// it as a file path.
constexpr char kVolatile[] = ":volatile:";

double Seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// One task of the run: holds a reference on the context while it lives.
class PlaxTask : public threading::FunctorBasic {
 public:
  using Body = void (*)(PlaxImportContext&, int);
  PlaxTask(PlaxImportContext* context, Body body, int arg) : m_context(context), m_body(body), m_arg(arg) {
    // Taken before the task is queued: Run waits for the drain's signal, not for the tasks to be
    // destroyed, so a task may outlive the caller's own use of the context.
    m_context->AddRef();
  }
  ~PlaxTask() override { m_context->Release(); }
  void Run() override { m_body(*m_context, m_arg); }

 private:
  PlaxImportContext* m_context;
  Body m_body;
  int m_arg;
};

}  // namespace

PlaxImportContext::PlaxImportContext(Reader* reader, const PlaxImportOptions& options)
    : m_reader(reader), m_options(options) {
  m_reader->AddRef();
  for (auto& q : m_queue) q.SetName("plax");
  m_target = OpenGraph(m_options.store_path);
  // Each early return leaves m_ready unset and later members null, which is why the destructor
  // tests the graphs and the add-only writer.
  if (!m_target) return;
  for (const std::string& word : m_options.configure)
    if (!m_target->Configure(word.c_str())) m_report << "** store cannot be configured with " << word << endl;
  if (m_options.dict_store) {
    m_dictionary = OpenGraph(m_options.store_path == kVolatile ? m_options.store_path : m_options.store_path + ".dict");
    if (!m_dictionary) return;
    for (const std::string& word : m_options.configure) m_dictionary->Configure(word.c_str());
  } else {
    m_dictionary = m_target;
    // One graph in both roles carries two references, so the destructor and Run can release both
    // pointers without asking whether they are equal.
    m_dictionary->AddRef();
  }
  if (!m_options.add_only_path.empty()) {
    const char* path = m_options.add_only_path.c_str();
    // Appended to, like the converter's output; no compressed writer exists.
    m_add_only = HasGzSuffix(m_options.add_only_path) ? gzopen_writer(path, false) : open_writer(path, false);
    if (!m_add_only) {
      m_report << "** cannot open add-only file " << m_options.add_only_path << " for writing" << endl;
      return;
    }
    m_add_only->AddRef();
  }
  // Pairs with the single Disconnect each producing task makes. Done before any task exists, so
  // that a consumer starting early does not take its queue for a finished one.
  for (auto& q : m_queue) q.Connect();
  m_start_ns = platform::MonotonicNs();
  m_next_commit = m_options.delta_commit;
  m_ready = true;
}

PlaxImportContext::~PlaxImportContext() {
  for (auto& q : m_queue) q.Kill();
  if (m_dictionary) m_dictionary->Release();
  if (m_target) m_target->Release();
  if (m_add_only) m_add_only->Release();
  m_reader->Release();
}

IGraph* PlaxImportContext::OpenGraph(const std::string& path) {
  IGraph* g = path == kVolatile ? IGraph::CreateTavrel()
                                : IGraph::CreatePersistentLayer(path.c_str(), GenericSettings::DirectWrite);
  if (!g) m_report << "** cannot open store " << path << endl;
  return g;
}

void PlaxImportContext::ReadChunks() {
  for (;;) {
    threading::unique_lock<threading::mutex> lock(m_start_lock);
    // Holds the reader back until Run has tried to queue all the tasks. The wait is timed and the
    // flag is read again under the lock, so a missed notification costs only a delay.
    if (m_start) break;
    m_start_cv._wait_for(lock, 10000000);
  }
  plax::InputStream in(m_reader);
  while (!m_reader->Eof()) {
    auto* node = new ChunkNode;
    // The end is tested only between chunks, so a chunk cut short fails here. Chunks queued
    // earlier still go through, and m_broken makes Run return 2.
    if (!node->chunk.Read(in)) {
      m_report << "# broken chunk" << endl;
      m_broken = true;
      delete node;
      break;
    }
    // Non-zero means the queue did not take the node, as after a Kill, so it is still owned here.
    if (m_queue[0]._PutWait(node, m_queue[0].Capacity()) != 0) {
      delete node;
      break;
    }
  }
  m_queue[0].Disconnect(0);
}

void PlaxImportContext::Resolve(plax::ImportChunk& chunk) {
  if (m_options.resolve && chunk.IsLocal()) chunk.Resolve(m_dictionary);
}

void PlaxImportContext::AddChunk(plax::ImportChunk& chunk) {
  if (m_options.add && !m_store_full) {
    // A full store refuses every further add, each after a slow try.
    GraphRefusals r;
    // Asked before each chunk until the answer is yes. From then on chunks are only counted as
    // skipped, but still flow to the drain so that the pipeline empties normally.
    if (GetGraphRefusals(m_target, r) && r.store_full) {
      m_store_full = true;
      m_report << "** " << m_options.store_path << " is full: the import stops adding" << endl;
    }
  }
  if (m_options.add && m_store_full) {
    m_skipped += chunk.TripleCount();
  } else if (m_options.add) {
    if (uint64_t refused = chunk.AddTo(m_target, m_dictionary)) m_refused += refused;
  } else if (m_add_only) {
    if (!chunk.IsLocal() || !chunk.IsResolved()) {
      if (chunk.TripleCount() != 0) {
        m_report << "** chunk of " << static_cast<unsigned long long>(chunk.TripleCount())
                 << " triples has no global identifiers to write: skipped" << endl;
        m_refused += chunk.TripleCount();
      }
    } else {
      uint64_t left_out = 0;
      if (!chunk.WriteResolved(m_add_only, &left_out) || m_add_only->Flush() != 0) {
        // The exchange lets only the first failure print.
        if (!m_write_failed.exchange(true)) m_report << "** cannot write add-only file " << m_options.add_only_path << endl;
      }
      m_refused += left_out;
    }
  }
  uint64_t drained = m_drained.load();
  // Counts triples that have left the last queue, so it trails what this stage has added. With
  // delta_commit 1,000,000 and chunks of 10,000, a drained count of 1,000,000 does not commit;
  // 1,010,000 does, and moves the next threshold to 2,010,000.
  if (drained > m_next_commit) {
    m_next_commit = drained + m_options.delta_commit;
    m_target->Transaction(COMMIT_STORE);
    if (m_options.dict_store) m_dictionary->Transaction(COMMIT_STORE);
  }
}

void PlaxImportContext::RunStage(int stage) {
  threading::QueueBaseList& input = m_queue[stage];
  threading::QueueBaseList& output = m_queue[stage + 1];
  double busy = 0;
  for (;;) {
    auto* node = static_cast<ChunkNode*>(input._GetWithTimeout());
    if (!node) {
      // No node can mean a mere timeout; only an inactive queue ends the stage.
      if (!input.IsActive()) break;
      continue;
    }
    uint64_t t0 = platform::MonotonicNs();
    if (stage == 0)
      Resolve(node->chunk);
    else
      AddChunk(node->chunk);
    // Only the work is timed, not the waits on either queue.
    busy += Seconds(platform::MonotonicNs() - t0);
    if (output._PutWait(node, output.Capacity()) != 0) delete node;
  }
  // Stored before the Disconnect that lets the drain finish, since Run reads it after the drain's
  // signal.
  m_stage_seconds[stage] = busy;
  output.Disconnect(0);
}

void PlaxImportContext::Drain() {
  for (;;) {
    auto* node = static_cast<ChunkNode*>(m_queue[2]._GetWithTimeout());
    if (!node) {
      if (!m_queue[2].IsActive()) break;
      continue;
    }
    uint64_t n = node->chunk.TripleCount();
    uint64_t total = m_drained.fetch_add(n) + n;
    delete node;
    // An empty chunk leaves the total unchanged and would print the same progress mark twice.
    if (n == 0) continue;
    if (total % 1000000 == 0) m_report << "." << flush;
    if (total % 50000000 == 0) {
      double s = Seconds(platform::MonotonicNs() - m_start_ns);
      m_report << " " << (s > 0 ? static_cast<double>(total) / s / 1e6 : 0.0) << endl;
    }
  }
  m_report << "~" << static_cast<unsigned long long>(m_drained.load()) << endl;
  threading::unique_lock<threading::mutex> lock(m_done_lock);
  m_done = true;
  m_done_cv.notify_all();
}

void PlaxImportContext::ReportStageRate(const char* label, double seconds) {
  // For example, 2,000,000 triples in 4 seconds give 4000ms and 0.5Mt/s.
  uint64_t total = m_drained.load();
  m_report << label << " of " << static_cast<unsigned long long>(total) << "t took "
           << static_cast<unsigned long long>(seconds * 1000 + 0.5) << "ms average rate: "
           << (seconds > 0 ? static_cast<double>(total) / 1e6 / seconds : 0.0) << "Mt/s" << endl;
}

int PlaxImportContext::Run() {
  PlaxTask::Body bodies[4] = {
      [](PlaxImportContext& c, int) { c.ReadChunks(); },
      [](PlaxImportContext& c, int) { c.RunStage(0); },
      [](PlaxImportContext& c, int) { c.RunStage(1); },
      [](PlaxImportContext& c, int) { c.Drain(); },
  };
  for (int i = 0; i < 4; ++i) {
    if (threading::pool::AddTask(new PlaxTask(this, bodies[i], 0)) != 0) {
      // A missing stage would leave the others waiting: stop every queue so
      // that the started tasks end, and do not wait for the drain.
      m_report << "** cannot start the plax import tasks" << endl;
      for (auto& q : m_queue) q.Kill();
      threading::unique_lock<threading::mutex> lock(m_done_lock);
      m_done = true;
      m_broken = true;
      break;
    }
  }
  {
    threading::unique_lock<threading::mutex> lock(m_start_lock);
    // Set even when a task could not be queued: a reader already started must leave its wait to
    // find its queue killed.
    m_start = true;
    m_start_cv.notify_all();
  }
  {
    threading::unique_lock<threading::mutex> lock(m_done_lock);
    while (!m_done) m_done_cv._wait_for(lock, 50000000);
  }
  uint64_t drained_ns = platform::MonotonicNs();
  m_target->Steady();
  if (m_options.dict_store) m_dictionary->Steady();
  uint64_t steady_ns = platform::MonotonicNs();
  m_target->Transaction(COMMIT_STORE);
  if (m_options.dict_store) m_dictionary->Transaction(COMMIT_STORE);
  // Waits for those commits' jobs, so that a failure is counted below.
  m_target->Steady();
  if (m_options.dict_store) m_dictionary->Steady();
  uint64_t commit_ns = platform::MonotonicNs();
  // These three times all run from m_start_ns, so each includes the one before. The two stage
  // figures after them are busy times, which overlap because the stages work in parallel.
  ReportStageRate("Start drain", Seconds(drained_ns - m_start_ns));
  ReportStageRate("Start commit", Seconds(steady_ns - m_start_ns));
  ReportStageRate("Commit", Seconds(commit_ns - m_start_ns));
  ReportStageRate("Dico", m_stage_seconds[0]);
  ReportStageRate("Adder", m_stage_seconds[1]);
  // The chunks' own refusals and the graph's (a full store refuses queued
  // adds after they were accepted), and commits that did not reach the disk.
  uint64_t refused = m_refused.load() + m_skipped, failed_commits = 0;
  // A shared graph is listed once, or its refusals would count double.
  IGraph* graphs[2] = {m_target, m_options.dict_store ? m_dictionary : nullptr};
  for (IGraph* g : graphs) {
    GraphRefusals r;
    if (!g || !GetGraphRefusals(g, r)) continue;
    refused += r.refused;
    failed_commits += r.failed_commits;
  }
  // Every stage is done with the graphs.
  m_dictionary->Release();
  // Nulled so that the destructor does not release it again.
  m_dictionary = nullptr;
  m_target->Release();
  m_target = nullptr;
  if (m_options.dict_store && m_options.store_path != kVolatile)
    m_report << "-- " << m_options.store_path << " holds the triples as identifiers of the terms in " << m_options.store_path
             << ".dict: opened alone it counts them (Size) but finds none by term" << endl;
  if (refused != 0) m_report << "** " << static_cast<unsigned long long>(refused) << " triples refused" << endl;
  if (failed_commits != 0)
    m_report << "** " << static_cast<unsigned long long>(failed_commits) << " commits of " << m_options.store_path
             << (m_options.dict_store ? " (or its .dict)" : "") << " failed: the store does not hold this import" << endl;
  // The conditional binds looser than ||, so any one of the four conditions gives 2.
  return m_broken || m_write_failed || refused != 0 || failed_commits != 0 ? 2 : 0;
}

}  // namespace tvr::tools
