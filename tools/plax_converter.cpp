// The "plax_converter" command: N-Triples into local plax chunks, through
// the import pipeline with a sink of its own.
#include "tools/plax_converter.h"

#include <cstring>
#include <string>

#include "tools/import/import_options.h"
#include "tools/import/import_pipeline.h"
#include "tools/plax_exporter_sink.h"
#include "tvr/cmd.h"
#include "tvr/io.h"
#include "tvr/report.h"

namespace tvr::tools {

namespace {

// HasGzSuffix compares against this exact text, so a name ending in ".GZ" counts as uncompressed.
const std::string kGzSuffix = ".gz";

const char kUsage[] = "usage: plax_converter plax-file ntriple[.gz]\n  convert a ntriple file into a plax\n";

int Usage() {
  Report() << kUsage;
  return 1;
}

// The output, appended to ("ab": an existing file keeps its chunks). A .gz
// name has no writer: compressed output is not supported.
Writer* OpenPlaxOutput(const std::string& path) {
  return HasGzSuffix(path) ? gzopen_writer(path.c_str(), false) : open_writer(path.c_str(), false);
}

}  // namespace

bool HasGzSuffix(const std::string& name) {
  // The length test comes first because the subtraction would wrap for a name shorter than the
  // suffix. "a.nt.gz" has 7 characters, so the comparison starts at 4 and matches; ".gz" alone
  // matches too.
  return name.size() >= kGzSuffix.size() && name.compare(name.size() - kGzSuffix.size(), kGzSuffix.size(), kGzSuffix) == 0;
}

int plax_converter(int argc, const char** argv) {
  if (argc < 2) return Usage();
  std::string plax, ntriples;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Tested before the dash rule below, which would otherwise reject it as an unknown option. It
    // ends the command with status 1 wherever it stands.
    if (std::strcmp(a, "--help") == 0) return Usage();
    if (a[0] == '-') {
      Report() << "cannot parse command line : unknown option " << a << endl;
      return 1;
    }
    // The output comes first and the input second. An empty argument fills neither place, so the
    // next one takes it.
    if (plax.empty()) {
      plax = a;
    } else if (ntriples.empty()) {
      ntriples = a;
    } else {
      Report() << "cannot parse command line : unknown  " << a << endl;
      return 1;
    }
  }
  if (plax.empty() || ntriples.empty()) {
    Report() << "cannot parse command line : missing plaxfile or n-triple-file" << endl;
    return 1;
  }

  // The input first: a missing input leaves the output untouched.
  std::string display;
  Reader* reader = OpenImportInput(ntriples, display);
  if (!reader) {
    Report() << "Could not open:" << ntriples << endl
             << "-- check if input file exists or tvrPlugin and zlib are avalaible" << endl;
    return 2;
  }
  reader->AddRef();
  Writer* writer = OpenPlaxOutput(plax);
  if (!writer) {
    Report() << "** cannot open plax file " << plax << " for writing" << endl;
    reader->Release();
    return 2;
  }
  writer->AddRef();

  Report(stdout) << ntriples << "->" << plax << endl;
  int status = 0;
  {
    ImportOptions options;
    // Declared outside the pipeline's life and inside this block: the sink outlasts the pipeline
    // that calls it, and gives back its own writer reference before the command gives back the
    // last one held here.
    DstExporterSink sink(writer);
    auto* pipeline = new ImportPipeline(display, reader, options, sink);
    bool ran = pipeline->Run();
    // Asked before Release, after which the pipeline may no longer exist.
    bool failed = pipeline->InputFailed();
    pipeline->Release();
    if (!ran) {
      Report() << "** cannot start the conversion tasks of " << display << endl;
      status = 2;
    } else if (failed) {
      Report() << "** " << display << " ended early: the plax file holds the triples read before" << endl;
      status = 2;
    }
    // Tested apart from the two cases above, since a write can fail whatever became of the input.
    // The sink goes on consuming records after a failed write and only remembers it, so the run
    // itself does not report it.
    if (sink.WriteFailed()) {
      Report() << "** cannot write plax file " << plax << endl;
      status = 2;
    }
  }
  writer->Release();
  reader->Release();
  return status;
}

namespace {
const Cmd g_plax_converter("plax_converter", "plax-file n-triple-file # convert a n-triple-file into a plax", plax_converter);
}  // namespace

}  // namespace tvr::tools
