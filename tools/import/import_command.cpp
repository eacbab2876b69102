// The "import" command: N-Triples files into a store (or checked against it).
#include "tools/import/import_command.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "base/limited_message.h"
#include "base/platform/platform.h"
#include "tools/import/graph_building_sink.h"
#include "tools/import/import_pipeline.h"
#include "tvr/cmd.h"

namespace tvr::tools {

namespace {

const char kUsage[] =
    "tvr import store-path [--configure Store option] [options] ntriple-file...\n"
    "import an n-triple file into store-path ntriple-file can be gzipped.\n"
    "--set=max nnn     # max number of record to proceed\n"
    "--set=skip nnn    # skip a number of record before processing\n"
    "--rdf-graph=async # insure asynchronous insert\n"
    "--rdf-graph=dict  # only populate dictionary\n"
    "\n"
    "exit status: 0 done; 1 usage or option error; 2 an input not opened or ended early, a store not opened,\n"
    "  triples refused (a full store) or a failed commit; 12 --check found triples missing\n"
    "\n"
    "Store options\n"
    "read-write          allow read-write\n"
    "dirty-page-profiler basic profile (output produced into e:/tmp/dirty_page_profile.txt)\n"
    "                    use: tvr debug -c prof\n"
    "no-async-commit     disable write back thread\n"
    "no-flush-buffer     disable buffer flush (faster commit)\n"
    "no-log              disable debug log\n"
    "no-journal          disable the journal file (faster commit)\n"
    "force-no-journal    disable the journal while using asynchronous commit is enabled\n"
    "read-only           create a read-only store\n"
    "copy-on-write       .. change are never commited to disk\n"
    "use-write           use file write instead of copy to rw memory map\n"
    "volatile            create a full in-memory store\n"
    "direct-write        write change without using a memory log\n"
    "tiny-store          allow tiny media size (test purpose)\n"
    "\n";

// Printed when ApplyPopulateMode refuses a mode; the run then goes on with the flags unchanged.
const char kPopulateModes[] = "--rdf-graph=[scan|sync|async|dict] set populate mode\n";

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint32_t kDotIterations = 20000;

// The working-set restriction of the import: the machine's memory less
// 4 GiB. Only reported here: the store maps up to 128 files of 2 GiB, and an
// address-space limit would break it.
void RestrictWorkingSet(Report& r) {
  uint64_t physical = platform::PhysicalMemory();
  // A size of 0 is taken as unknown and gives 8 GiB. A machine of 16 GiB gives 12 GiB, while one
  // of 4 GiB or less keeps its whole size, so the unsigned subtraction cannot wrap.
  uint64_t limit = physical == 0 ? 8 * kGiB : physical > 4 * kGiB ? physical - 4 * kGiB : physical;
  r << "-- physical memory is: " << _HumanReadableSize(static_cast<double>(physical), "Bi") << endl;
  r << "-- restricting working space to: " << _HumanReadableSize(static_cast<double>(limit), "Bi") << endl;
}

// Modes accumulate instead of replacing each other. From the default 0x2000, "dict" gives 0x6000
// and a later "sync" gives 0x4000; no mode clears 0x1000 or 0x4000 once set. An unknown value
// returns false and leaves flags as they were.
bool ApplyPopulateMode(const char* value, uint32_t& flags) {
  if (std::strcmp(value, "scan") == 0) {
    flags |= 0x1000;
  } else if (std::strcmp(value, "sync") == 0) {
    flags &= ~uint32_t{0x2000};
  } else if (std::strcmp(value, "async") == 0) {
    flags |= 0x2000;
  } else if (std::strcmp(value, "dict") == 0) {
    flags |= 0x4000;
  } else {
    return false;
  }
  return true;
}

// The first non-zero code wins for the whole run: if one file sets 2 and a later check finds
// missing triples, the exit code stays 2, not 12.
void SetExitCode(ImportOptions& o, uint32_t code) {
  if (o.exit_code == 0) o.exit_code = code;
}

// Imports (or checks) one input once, with the options given so far.
void ImportOnce(const std::string& name, ImportOptions& o) {
  std::string display;
  Reader* reader = OpenImportInput(name, display);
  if (!reader) {
    Report() << "Could not open:" << name << endl
             << "-- check if input file exists or tvrPlugin and zlib are avalaible" << endl;
    SetExitCode(o, 2);
    return;
  }
  // Holds the reader while the pipeline is built. The pipeline's constructor takes a reference of
  // its own, so the Release below leaves the reader alive until the pipeline is destroyed.
  reader->AddRef();
  RdfGraphBuildingSink sink;
  auto* pipeline = new ImportPipeline(display, reader, o, sink);
  reader->Release();
  // Blocks until the started reader and inserter tasks have ended, so the sink's counters can be
  // read afterwards without a lock.
  bool ran = pipeline->Run();
  // Must be read before the Release below, which may destroy the pipeline.
  bool failed = pipeline->InputFailed();
  pipeline->Release();
  // Comes after the run because it works from what Summary left in the sink, and before the exit
  // code is chosen.
  sink.Finish(o);
  ReportRepeatedMessages();
  // False when either task could not be started. The sink's counters then say nothing about the
  // file, so the checks below are left out.
  if (!ran) {
    Report() << "** cannot start the import tasks of " << display << endl;
    SetExitCode(o, 2);
    return;
  }
  if (!sink.Opened() || failed || sink.Refused() != 0 || sink.FailedCommits() != 0) SetExitCode(o, 2);
  if (sink.Mismatches() != 0) {
    Report() << "** some entry are not found " << static_cast<unsigned long long>(sink.Mismatches()) << endl;
    SetExitCode(o, 12);
  }
}

void ImportFile(const std::string& name, ImportOptions& o) {
  // The store path "." repeats the import of each input kDotIterations times. Every round opens
  // the input again with a new sink and pipeline, so max and skip apply to each round afresh.
  if (o.store_path != ".") {
    ImportOnce(name, o);
    return;
  }
  for (uint32_t i = 0; i < kDotIterations; ++i) {
    o.report << "iter:" << i << endl;
    ImportOnce(name, o);
  }
}

// The value of an option that takes one: the next argument. Null (with a
// message) when there is none.
const char* ValueOf(int argc, const char** argv, int& i) {
  if (i + 1 >= argc) {
    Report() << "cannot parse command line : missing value for " << argv[i] << endl;
    return nullptr;
  }
  // Advances the caller's index, so the argument loop steps over the value. The value is taken as
  // it is, even when it begins with a dash.
  return argv[++i];
}

bool NumberOption(const char* option, const char* text, int64_t& out) {
  if (!ParseWholeNumber(text, out)) {
    Report() << "cannot parse command line : " << option << " needs a whole number, not \"" << text << "\"" << endl;
    return false;
  }
  return true;
}

}  // namespace

// Runs on every return from import, so the error paths there need not close the metrics file.
ImportOptions::~ImportOptions() {
  if (metrics) std::fclose(metrics);
}

bool ParseWholeNumber(const char* text, int64_t& out) {
  if (!text || !*text) return false;
  const char* end = text + std::strlen(text);
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over here.
  const char* p = *text == '+' ? text + 1 : text;
  auto [rest, ec] = std::from_chars(p, end, out);
  // The whole text must be used up: "12k" stores 12 in out but returns false, so out counts only
  // after true. A number too large for int64_t fails through ec.
  return ec == std::errc() && rest == end && p != end;
}

int import(int argc, const char** argv) {
  if (argc <= 1) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  // A full store repeats its failure for every term: once per cause here.
  LimitRepeatedMessages(true);
  // One set of options serves all the files of the run; settings and the exit code carry over from
  // one to the next.
  ImportOptions o;
  ApplyPopulateMode("async", o.flags);
  RestrictWorkingSet(o.report);
  o.store_path = argv[1];
  // Arguments act in the order they come: a file is imported as soon as it is met, so an option
  // affects only the files after it.
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    // Standard input, as OpenImportInput reads this name. The test has to precede the one for
    // unknown options, which would also match it.
    if (std::strcmp(a, "--") == 0) {
      ImportFile(a, o);
    } else if (std::strncmp(a, "--rdf-graph=", 12) == 0) {
      if (!ApplyPopulateMode(a + 12, o.flags)) o.report << kPopulateModes;
    } else if (std::strcmp(a, "--check") == 0) {
      o.check = true;
    } else if (std::strcmp(a, "--configure") == 0) {
      const char* v = ValueOf(argc, argv, i);
      // An option error ends the run with 1 whatever code earlier files left; what they imported
      // stays done.
      if (!v) return 1;
      o.configure.emplace_back(v);
    } else if (std::strcmp(a, "--metrics") == 0) {
      const char* v = ValueOf(argc, argv, i);
      if (!v) return 1;
      FILE* f = std::fopen(v, "w");
      if (!f) {
        Report() << "cannot open metrics files" << v << endl;
        return 1;
      }
      // A repeated --metrics replaces the earlier file, which is closed only once the new one is
      // open.
      if (o.metrics) std::fclose(o.metrics);
      o.metrics = f;
      o.report << "-- use of metrics files: " << v << endl;
    } else if (std::strcmp(a, "--set=max") == 0 || std::strcmp(a, "--set=skip") == 0 ||
               std::strcmp(a, "--set=min_dirty_size") == 0 || std::strcmp(a, "--set=BUFLEN") == 0) {
      const char* v = ValueOf(argc, argv, i);
      int64_t n = 0;
      if (!v || !NumberOption(a, v, n)) return 1;
      if (n < 0) {
        Report() << "cannot parse command line : " << a << " cannot be negative (" << v << ")" << endl;
        return 1;
      }
      // Skips the six characters of "--set=", leaving for example "max".
      const char* what = a + 6;
      if (std::strcmp(what, "max") == 0) {
        // A max of 0 reads no lines at all; it does not mean unlimited.
        o.max = static_cast<uint64_t>(n);
        o.report << "setting max: " << static_cast<long long>(n) << endl;
      } else if (std::strcmp(what, "skip") == 0) {
        o.skip = static_cast<uint64_t>(n);
        o.report << "setting skip: " << static_cast<long long>(n) << endl;
      } else if (std::strcmp(what, "min_dirty_size") == 0) {
        o.min_dirty_size = static_cast<uint64_t>(n);
      } else {
        // Checked in MiB before the shift below, so the byte count cannot overflow; zero would
        // leave the line buffer no room.
        if (n == 0 || static_cast<uint64_t>(n) > MAX_BUFLEN_MIB) {
          Report() << "cannot parse command line : --set=BUFLEN takes 1 to " << static_cast<unsigned long long>(MAX_BUFLEN_MIB)
                   << " (MiB), not " << v << endl;
          return 1;
        }
        // MiB to bytes: 8 gives 8388608, the default.
        o.BUFLEN = static_cast<uint64_t>(n) << 20;
      }
    } else if (a[0] == '-' && i + 1 < argc) {
      Report() << "cannot parse command line : unknown option " << a << endl;
      return 1;
    } else {
      ImportFile(a, o);
    }
  }
  return static_cast<int>(o.exit_code);
}

namespace {
const Cmd g_import("import", "store-path n-triple-file # import into a store an n-triple-file", import);
}  // namespace

}  // namespace tvr::tools
