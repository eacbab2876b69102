#include "tools/skiv_command.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/platform/file_map.h"
#include "tvr/cmd.h"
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

class PrintSink : public skiv::RowSink {
 public:
  explicit PrintSink(Report& out) : m_out(out) {}
  bool Accept(const skiv::Row& row, skiv::ExecutionContext&) override {
    row.Print(m_out);
    return true;
  }

 private:
  Report& m_out;
};

class CountSink : public skiv::RowSink {
 public:
  bool Accept(const skiv::Row&, skiv::ExecutionContext&) override {
    ++count;
    return true;
  }
  bool NeedsValues() const override { return false; }
  uint64_t count = 0;
};

// What the command line asked for; owns the output file and the graph.
struct Request {
  ~Request() {
    if (output && output != stdout) std::fclose(output);
    if (graph) graph->Release();
  }

  uint8_t flags = skiv::ExecutionContext::PrefetchJoin;
  bool count = false;
  const char* store = nullptr;
  bool hasText = false;
  std::string text;
  std::FILE* output = stdout;
  IGraph* graph = nullptr;
};

bool ReadRequestFile(const char* path, std::string& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  out.assign(kMaxRequestFile, '\0');
  size_t n = std::fread(out.data(), 1, kMaxRequestFile, f);
  std::fclose(f);
  out.resize(n);
  // The request ends at its first NUL byte, as a text does.
  out.resize(std::strlen(out.c_str()));
  return true;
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
        if (r.output != stdout) std::fclose(r.output);
        r.output = stdout;
        // No symbolic link is followed at the last step: the output never
        // lands on a file the link points to.
        std::FILE* f = platform::OpenNoFollow(value);
        if (!f) {
          err << "** cannot open output file " << value << endl;
          return 1;
        }
        r.output = f;
      } else if (std::strcmp(a, "--file") == 0) {
        if (!ReadRequestFile(value, r.text)) {
          err << "** cannot open query file " << value << endl;
          return 1;
        }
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
    PrintSink sink(out);
    ran = ctx.Run(query, sink);
  }
  out << flush;
  (void)err;
  return ran ? 0 : 1;
}

}  // namespace

int skiv(int argc, const char** argv) {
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

namespace {
const Cmd g_skiv("skiv",
                 "store-path skiv request  # perform a tiny sparql request\n\tstore-path --file request # apply tiny "
                 "glimmet request",
                 skiv);
}  // namespace

}  // namespace tvr::tools
