// The "plax_converter" command: N-Triples into local plax chunks, through
// the import pipeline with a sink of its own.
#include "tools/plax_converter.h"

#include <cstring>
#include <string>

#include "base/limited_message.h"
#include "base/platform/file_map.h"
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

const char kUsage[] =
    "usage: plax_converter plax-file ntriple[.gz]\n  convert a ntriple file into a plax\n"
    "  exit status: 0 done; 1 usage error; 2 the input not opened or ended early, lines dropped,\n"
    "  or the plax file not written (cut back to its last whole chunk)\n";

int Usage() {
  Report() << kUsage;
  return 1;
}

// The output, appended to ("ab": an existing file keeps its chunks). A .gz
// name has no writer: compressed output is not supported.
Writer* OpenPlaxOutput(const std::string& path) {
  return HasGzSuffix(path) ? gzopen_writer(path.c_str(), false) : open_writer(path.c_str(), false);
}

// Cuts the file back to `size` bytes; false (the file left as it is) when
// that cannot be done.
bool CutBack(const std::string& path, uint64_t size) {
  int fd = platform::FileOpen(path.c_str(), platform::OpenMode::ReadWrite);
  if (fd < 0) return false;
  bool ok = platform::FileTruncate(fd, size);
  platform::FileClose(fd);
  return ok;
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
    if (std::strcmp(a, "--help") == 0) return Usage();
    if (a[0] == '-') {
      Report() << "cannot parse command line : unknown option " << a << endl;
      return 1;
    }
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

  LimitRepeatedMessages(true);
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
  // What the file held before: a failed write leaves it at most cut back
  // to here plus the chunks written whole.
  uint64_t before = 0;
  if (!platform::PathSize(plax.c_str(), before)) before = 0;

  Report(stdout) << ntriples << "->" << plax << endl;
  int status = 0;
  bool write_failed = false;
  uint64_t whole = 0;
  {
    ImportOptions options;
    DstExporterSink sink(writer);
    auto* pipeline = new ImportPipeline(display, reader, options, sink);
    bool ran = pipeline->Run();
    bool failed = pipeline->InputFailed();
    pipeline->Release();
    if (!ran) {
      Report() << "** cannot start the conversion tasks of " << display << endl;
      status = 2;
    } else if (failed) {
      Report() << "** " << display << " ended early: the plax file holds the triples read before" << endl;
      status = 2;
    }
    ReportRepeatedMessages();
    if (sink.Dropped() != 0) status = 2;
    write_failed = sink.WriteFailed();
    whole = sink.WholeBytes();
  }
  // Closing the file may write (and fail) once more: cut back only after it.
  writer->Release();
  reader->Release();
  if (write_failed) {
    status = 2;
    if (CutBack(plax, before + whole)) {
      Report() << "** cannot write plax file " << plax << " (disk full or file-size limit): cut back to its last whole chunk, "
               << static_cast<unsigned long long>(before + whole) << " bytes" << endl;
    } else {
      Report() << "** cannot write plax file " << plax << ", and cannot cut it back to its last whole chunk ("
               << static_cast<unsigned long long>(before + whole) << " bytes): chunks appended later will not be read" << endl;
    }
  }
  return status;
}

namespace {
const Cmd g_plax_converter("plax_converter", "plax-file n-triple-file # convert a n-triple-file into a plax", plax_converter);
}  // namespace

}  // namespace tvr::tools
