// The "plax_importer" command: plax chunks into a store, or resolved into an
// add-only file.
#include "tools/plax_importer.h"

#include <cstring>
#include <string>

#include "base/limited_message.h"
#include "tools/import/import_options.h"
#include "tools/plax_converter.h"
#include "tools/plax_import_context.h"
#include "tvr/cmd.h"
#include "tvr/io.h"
#include "tvr/report.h"

namespace tvr::tools {

namespace {

const char kUsage[] =
    "usage: plax_importer [options] store plax-file[.gz]\n"
    "  --configure arg  configure store\n"
    "  --scan-only      do not add anything into store\n"
    "  --dict-only      add only dictionary entries into store\n"
    "  --dict-store     store dictionary in store.dict\n"
    "  --delta-commit   commit every n processed triple\n"
    "plax_importer \n"
    "  exit status: 0 done; 1 usage error; 2 the plax file or a store not opened, a broken chunk,\n"
    "  triples refused, the add-only file not written, or a failed commit\n";

// Returns the status as well as printing, so a caller can leave with `return Usage()`. An explicit
// --help takes the same path and so also exits with 1.
int Usage() {
  Report() << kUsage;
  return 1;
}

// The name alone picks the reader; the content is not looked at. The result may be null, which the
// caller turns into status 2.
Reader* OpenPlaxFile(const std::string& name) { return HasGzSuffix(name) ? gzopen(name.c_str()) : open(name.c_str()); }

}  // namespace

// The whole command line is parsed before any file is opened, so an option error returns 1 without
// touching the store.
int plax_importer(int argc, const char** argv) {
  if (argc < 2) return Usage();
  PlaxImportOptions o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0) return Usage();
    if (std::strcmp(a, "--scan-only") == 0) {
      // The flags only ever switch a step off, so their order does not matter: --dict-only after
      // --scan-only still leaves both off.
      o.resolve = o.add = false;
    } else if (std::strcmp(a, "--dict-only") == 0) {
      o.add = false;
    } else if (std::strcmp(a, "--add-only") == 0) {
      o.resolve = false;
    } else if (std::strcmp(a, "--dict-store") == 0) {
      o.dict_store = true;
    } else if (a[0] == '-') {
      bool known = std::strcmp(a, "--configure") == 0 || std::strcmp(a, "--delta-commit") == 0 ||
                   std::strcmp(a, "--gen-add-only-file") == 0;
      if (i + 1 >= argc || !known) {
        Report() << "cannot parse command line : unknown option " << a << endl;
        return 1;
      }
      // Stepping `i` here keeps the value from being read as a path on the next turn. A value that
      // starts with '-' is taken as it stands.
      const char* value = argv[++i];
      if (std::strcmp(a, "--configure") == 0) {
        o.configure.emplace_back(value);
      } else if (std::strcmp(a, "--delta-commit") == 0) {
        int64_t n = 0;
        // The sign is tested while `n` is still signed: after the cast below, -1 would become a
        // huge commit interval.
        if (!ParseWholeNumber(value, n) || n <= 0) {
          Report() << "cannot parse command line : --delta-commit needs a positive whole number, not \"" << value
                   << "\"" << endl;
          return 1;
        }
        o.delta_commit = static_cast<uint64_t>(n);
      } else {
        o.add_only_path = value;
        o.add = false;
      }
    } else if (o.store_path.empty()) {
      // Bare words fill the store first, then the plax file. An empty argument leaves the field
      // empty, so the next word fills it instead.
      o.store_path = a;
    } else if (o.plax_path.empty()) {
      o.plax_path = a;
    } else {
      Report() << "cannot parse command line : unknown  " << a << endl;
      return 1;
    }
  }
  if (o.store_path.empty() || o.plax_path.empty()) {
    Report() << "cannot parse command line : missing plaxfile or store" << endl;
    return 1;
  }

  Report(stdout) << o.plax_path << "->" << o.store_path << endl;
  Reader* reader = OpenPlaxFile(o.plax_path);
  if (!reader) {
    Report() << "cannot parse open file " << o.plax_path << endl;
    return 2;
  }
  LimitRepeatedMessages(true);
  // This reference spans the constructor, which takes its own; the Release after it leaves the
  // reader to the context.
  reader->AddRef();
  auto* context = new PlaxImportContext(reader, o);
  reader->Release();
  int status = context->Ready() ? context->Run() : 2;
  // The destructor is private, so the context is deleted by the Release that drops its last
  // reference.
  context->Release();
  ReportRepeatedMessages();
  return status;
}

namespace {
const Cmd g_plax_importer("plax_importer", "store plax-file[.gz] # import a plaxfile into a store", plax_importer);
}  // namespace

}  // namespace tvr::tools
