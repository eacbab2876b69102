#include "tools/skiv_command.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/platform/file_map.h"
#include "base/platform/files.h"
#include "tvr/cmd.h"
#include "tvr/dictionaries.h"
#include "tvr/igraph.h"
#include "tvr/report.h"
#include "tvr/skiv.h"

namespace tvr::tools {

namespace {

const char* const kUsage =
    "usage : \n  skiv [--store] store [--query] request\n  skiv [--store] store --file request-file\nOptions:\n"
    "--file    query file\n--store   store existing store path\n--output  dump output into file\n"
    "--query   inline query\n--verbose enable trace\nskiv is not sparql.\nsupport some basic expr\n"
    "SELECT   without wild card\nWHERE    not empty\nFILTER\nGROUP BY one item\nLIMIT\n";

// The most of a request file that is read.
constexpr size_t kMaxRequestFile = 9999;

// Rows are printed into memory and written out in large pieces: a row's
// many small writes would each take the stream's lock.
class PrintSink : public skiv::RowSink {
 public:
  explicit PrintSink(FILE* out) : m_out(out) {}
  bool Accept(const skiv::Row& row, skiv::ExecutionContext&) override {
    row.Print(m_rows);
    if (m_rows.Length() >= kPiece) Flush();
    return true;
  }
  // Writes what is printed so far; the stream's error state tells a failure.
  void Flush() {
    const std::string_view text = m_rows.view();
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), m_out);
    m_rows.Clear();
  }

 private:
  static constexpr uint64_t kPiece = 64 << 10;
  FILE* m_out;
  StringBuilder m_rows;
};

class CountSink : public skiv::RowSink {
 public:
  bool Accept(const skiv::Row&, skiv::ExecutionContext&) override {
    ++count;
    return true;
  }
  // Accept ignores the row it is given, so this sink has no use for the values.
  bool NeedsValues() const override { return false; }
  uint64_t count = 0;
};

// What the command line asked for; owns the output file and the graph.
struct Request {
  // Runs on every return from the command once the Request exists, including argument errors.
  // Standard output is not this object's to close.
  ~Request() {
    if (output && output != stdout) std::fclose(output);
    if (graph) graph->Release();
  }

  uint8_t flags = skiv::ExecutionContext::PrefetchJoin;
  bool count = false;
  const char* store = nullptr;
  bool hasText = false;
  std::string text;
  const char* outputPath = nullptr;
  std::FILE* output = stdout;
  IGraph* graph = nullptr;
};

// Reads the request file (a FIFO or a process substitution like a file):
// false when it cannot be opened or read.
bool ReadRequestFile(const char* path, std::string& out, bool& cut) {
  cut = false;
  if (platform::KindOfPath(path, true) == platform::PathKind::Directory) return false;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  // One byte more than is used tells a longer file.
  out.assign(kMaxRequestFile + 1, '\0');
  size_t n = std::fread(out.data(), 1, kMaxRequestFile + 1, f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return false;
  cut = n > kMaxRequestFile;
  out.resize(cut ? kMaxRequestFile : n);
  // The request ends at its first NUL byte, as a text does.
  out.resize(std::strlen(out.c_str()));
  return true;
}

// Whether `name` is one of the files of the store whose main file is named
// `base` in the same directory: the main file, its log, its journal, a kept
// journal or an extension.
bool IsStoreFileName(const std::string& name, const std::string& base) {
  if (name.compare(0, base.size(), base) != 0) return false;
  const std::string rest = name.substr(base.size());
  if (rest.empty() || rest == ".log" || rest == ".journal") return true;
  auto digits = [](const std::string& t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
  };
  if (rest[0] == '.') return digits(rest.substr(1));
  const std::string kept = ".journal";
  return rest.size() == 1 + 8 + kept.size() && rest[0] == '-' && digits(rest.substr(1, 8)) &&
         rest.compare(9, std::string::npos, kept) == 0;
}

void SplitPath(const std::string& path, std::string& dir, std::string& leaf) {
  const size_t slash = path.find_last_of('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  leaf = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the file `out` is one of the files of the store at `store` (by
// identity, so links and other names of them count).
bool IsFileOfStore(const platform::FileIdentity& out, const char* store) {
  std::string storeDir, storeLeaf;
  SplitPath(store, storeDir, storeLeaf);
  auto same = [&](const std::string& path) {
    platform::FileIdentity id;
    return platform::IdentityOfPath(path.c_str(), id) && id == out;
  };
  const std::string s = store;
  if (same(s) || same(s + ".log") || same(s + ".journal")) return true;
  // One listing finds every extension and kept journal there is; a
  // directory that cannot be listed still guards the extensions' names.
  std::vector<std::string> names;
  if (!platform::ListDirectory(storeDir.c_str(), names)) {
    for (int i = 1; i < 128; ++i)
      if (same(s + "." + std::to_string(i))) return true;
    return false;
  }
  for (const std::string& n : names)
    if (IsStoreFileName(n, storeLeaf) && same(storeDir + "/" + n)) return true;
  return false;
}

// Whether writing to `output` would write into the store at `store`: the
// output is one of its files, or a file not there yet that the store would
// take as one of its own.
bool IsPartOfStore(const char* output, const char* store) {
  platform::FileIdentity out;
  if (platform::IdentityOfPath(output, out)) return IsFileOfStore(out, store);
  std::string storeDir, storeLeaf, outDir, outLeaf;
  SplitPath(store, storeDir, storeLeaf);
  SplitPath(output, outDir, outLeaf);
  platform::FileIdentity outDirId, storeDirId;
  return platform::IdentityOfPath(outDir.c_str(), outDirId) && platform::IdentityOfPath(storeDir.c_str(), storeDirId) &&
         outDirId == storeDirId && IsStoreFileName(outLeaf, storeLeaf);
}

// Opens the --output target, refusing the store's own files before anything
// is opened; 0, else the status.
int OpenOutput(Request& r, Report& err) {
  if (!r.outputPath) {
    // The shell may have pointed the standard output at the store itself.
    // Every file of a store is a regular file: a terminal, a pipe or a
    // device needs no search.
    platform::FileIdentity out;
    platform::PathKind kind = platform::PathKind::Other;
    if (r.store && platform::IdentityOfStream(stdout, out, &kind) && kind == platform::PathKind::Regular &&
        IsFileOfStore(out, r.store)) {
      err << "** the standard output is a file of the store " << r.store << endl;
      return 1;
    }
    return 0;
  }
  if (r.store && IsPartOfStore(r.outputPath, r.store)) {
    err << "** output file " << r.outputPath << " is a file of the store " << r.store << endl;
    return 1;
  }
  std::FILE* f = platform::KindOfPath(r.outputPath, true) == platform::PathKind::Directory
                     ? nullptr
                     : platform::OpenForOutput(r.outputPath);
  if (!f) {
    err << "** cannot open output file " << r.outputPath << endl;
    return 1;
  }
  r.output = f;
  return 0;
}

// Walks the arguments; 0 when they were all understood, else the status.
int ParseArguments(int argc, const char** argv, Request& r, Report& err) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--", 2) == 0) {
      if (std::strcmp(a, "--verbose") == 0) {
        r.flags |= skiv::ExecutionContext::Verbose;
        continue;
      }
      if (std::strcmp(a, "--range-optimize") == 0) {
        r.flags |= skiv::ExecutionContext::RangeOptimize;
        continue;
      }
      if (std::strcmp(a, "--query-time") == 0) {
        r.flags |= skiv::ExecutionContext::QueryTime;
        continue;
      }
      if (std::strcmp(a, "--count") == 0) {
        r.count = true;
        continue;
      }
      // Every other option takes a value.
      if (i + 1 >= argc) {
        err << "** unknown option" << a << endl;
        return 1;
      }
      const char* value = argv[++i];
      if (std::strcmp(a, "--query") == 0) {
        r.text = value;
        r.hasText = true;
      } else if (std::strcmp(a, "--store") == 0) {
        r.store = value;
      } else if (std::strcmp(a, "--output") == 0) {
        // Opened once the store is known: an output that is one of its files
        // is refused before anything is opened or truncated.
        r.outputPath = value;
      } else if (std::strcmp(a, "--file") == 0) {
        bool cut = false;
        if (!ReadRequestFile(value, r.text, cut)) {
          err << "** cannot open query file " << value << endl;
          return 1;
        }
        if (cut)
          err << "-- query file " << value << " is longer than " << static_cast<unsigned>(kMaxRequestFile)
              << " bytes: only its first " << static_cast<unsigned>(kMaxRequestFile) << " bytes are read" << endl;
        r.hasText = true;
      } else {
        err << "** unknown option" << endl;
        return 1;
      }
      continue;
    }
    if (!r.store) {
      r.store = a;
    } else if (!r.hasText) {
      r.text = a;
      r.hasText = true;
    } else {
      err << "** unknown parameter " << a << endl;
      return 1;
    }
  }
  return 0;
}

int RunSelect(Request& r, skiv::Factory& factory, skiv::Select* query, Report& err) {
  skiv::ExecutionContext ctx(r.graph);
  ctx.flags = r.flags;
  if (r.flags & skiv::ExecutionContext::Verbose)
    ctx << *query << "\nquery with " << query->variableCount << " variable\n" << flush;
  if (!ctx.Plan(query, factory)) return 1;
  Report out(r.output);
  bool ran;
  if (r.count) {
    CountSink sink;
    ran = ctx.Run(query, sink);
    if (ran) out << static_cast<unsigned long long>(sink.count) << " record(s) found" << endl;
  } else {
    out << flush;
    PrintSink sink(r.output);
    ran = ctx.Run(query, sink);
    sink.Flush();
  }
  out << flush;
  // Rows that did not reach the output (a full disk) are no answer.
  if (std::ferror(r.output) || std::fflush(r.output) != 0) {
    err << "** cannot write output file " << (r.outputPath ? r.outputPath : "<stdout>") << endl;
    return 1;
  }
  if (!ran) return 1;
  // A typed dictionary that could not be read makes its terms absent: the
  // rows printed are not the whole answer.
  dictionaries::Dictionaries* dicts = r.graph->GetDictionaries();
  if (dicts && dicts->UnboundDictionaries() != 0) {
    err << "** " << dicts->UnboundDictionaries() << " typed dictionary(ies) of " << r.store
        << " cannot be read: the answer is incomplete" << endl;
    return 1;
  }
  return 0;
}

}  // namespace

static int Skiv(int argc, const char** argv) {
  Report err(stderr);
  if (argc < 3) {
    err << kUsage << flush;
    return 1;
  }
  Request r;
  if (int status = ParseArguments(argc, argv, r, err)) return status;
  if (!r.hasText) {
    err << "** a request is not specified" << endl;
    return 1;
  }
  if (int status = OpenOutput(r, err)) return status;
  skiv::Factory factory;
  SR<skiv::Select> query = factory.Compile(r.text.c_str());
  if (factory.ErrorCount() != 0) {
    err << "** syntax error: cannot compile\n" << r.text.c_str() << endl;
    return 1;
  }
  // A query never creates a store: the path must name one that exists. A
  // SELECT cannot write it (so read-only files can be queried); only the
  // index statements open it for writing.
  const GenericSettings::Mode mode = query ? GenericSettings::CopyOnWrite : GenericSettings::ReadWrite;
  if (!r.store || !platform::FileExists(r.store) || !(r.graph = IGraph::CreatePersistentLayer(r.store, mode))) {
    err << "** cannot open store " << (r.store ? r.store : "") << endl;
    return 1;
  }
  if (!query) {
    auto* action = dynamic_cast<skiv::CreateSpatialIndex*>(factory.Action().get());
    if (!action) {
      err << "** cannot evaluate " << r.text.c_str() << endl;
      return 1;
    }
    skiv::ExecutionContext ctx(r.graph);
    ctx.flags = r.flags;
    return action->Apply(ctx) ? 0 : 1;
  }
  return RunSelect(r, factory, query.get(), err);
}

int skiv(int argc, const char** argv) {
  // The library throws nothing of its own; the standard containers it uses
  // throw when memory runs out, and that ends the request, not the process.
  try {
    return Skiv(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("** out of memory: the request was stopped\n", stderr);
    return 1;
  }
}

namespace {
const Cmd g_skiv("skiv",
                 "store-path skiv request  # perform a tiny sparql request\n\tstore-path --file request # apply tiny "
                 "glimmet request",
                 skiv);
}  // namespace

}  // namespace tvr::tools
