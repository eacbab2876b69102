// "configure store-path --set|--test|--reset|--get|--list ...". Every term
// is an IRI (a Blob of type 1 over the argument's text); terms are printed
// as RDF terms. Results go to stdout, messages to stderr.
#include "tools/configure_command.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/platform/file_map.h"
#include "base/platform/files.h"
#include "tvr/cmd.h"
#include "tvr/graph.h"
#include "tvr/igraph.h"
#include "tvr/report.h"
#include "tvr/sharable.h"
#include "tvr/store/media_header.h"

namespace tvr::tools {

namespace pf = tvr::platform;

namespace {

const char* const kUsage =
    "configure store-path --set subject predicate object\n"
    "configure store-path --test subject predicate object\n"
    "configure store-path --reset subject predicate\n"
    "configure store-path --get subject predicate\n"
    "configure store-path --list\n"
    "** notice : this version does not support typed  property **\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

// Whether path is a regular file that begins with a valid store header:
// opening anything else as a graph would format it as a new store.
bool IsStore(const char* path) {
  uint64_t size = 0;
  // A missing path fails the first test and a file shorter than the header the second, so neither
  // is opened at all.
  if (!pf::PathSize(path, size) || size < store::MediaHeader::HEADER_SIZE) return false;
  // Aligned to eight bytes because the buffer is later read in place as a MediaHeader.
  alignas(8) uint8_t head[store::MediaHeader::HEADER_SIZE] = {};
  const int fd = pf::FileOpen(path, pf::OpenMode::Read);
  if (fd < 0) return false;
  uint64_t got = 0;
  // A short read counts as a failure, so a partly filled header is never validated. The result is
  // kept in a variable so that the descriptor is closed on both outcomes.
  const bool read = pf::FileReadAt(fd, 0, head, sizeof head, got) && got == sizeof head;
  pf::FileClose(fd);
  return read && reinterpret_cast<const store::MediaHeader*>(head)->Validate(nullptr);
}

Blob Iri(const char* text) { return Blob(text, 1); }

// Type, size and bytes must all agree. Empty terms skip memcmp, so their data pointers are not
// used.
bool SameTerm(const Blob& a, const Blob& b) {
  return a.type == b.type && a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

int List(store::Property& props) {
  Report out(stdout);
  out << "-- number of property " << props.Size() << endl;
  btree::Cursor c = props.Iterator();
  // Min and Next answer 1 while the cursor stands on a row, so an empty table prints the count
  // line alone.
  if (c.Min() == 1) {
    do {
      const char* row = c.Data();
      if (!row) break;
      store::Property::Entry e;
      // Copied out instead of cast, so the row bytes need no particular alignment.
      std::memcpy(&e, row, sizeof e);
      const Blob s = props.Extract(e.key.first);
      const Blob p = props.Extract(e.key.second);
      Blob v = props.Extract(e.value.value);
      // A nonzero tag in the row overrides the type of the extracted value; 0 leaves the type as
      // it was extracted.
      if (e.value.tag != 0) v.type = e.value.tag;
      out << BlobAsNode(s) << " " << BlobAsNode(p) << " " << BlobAsNode(v) << "." << endl;
    } while (c.Next() == 1);
  }
  out.flush();
  return 0;
}

// Commits the change and waits for it to reach the disk: 0, or 2 with a
// message when a commit failed (the change is not in the store).
int Commit(IGraph* graph, const char* path) {
  graph->Transaction(COMMIT_STORE);
  graph->Steady();
  GraphRefusals r;
  if (GetGraphRefusals(graph, r) && r.failed_commits != 0) {
    std::fprintf(stderr, "** commit of %s failed: the property is not stored\n", path);
    return 2;
  }
  return 0;
}

int Run(IGraph* graph, int argc, const char** argv) {
  const std::string verb = argv[2];
  store::Property props = graph->GetProperties();
  if (verb == "--set") {
    if (argc != 6) return Usage();
    if (props.Set(Iri(argv[3]), Iri(argv[4]), Iri(argv[5])) < 0) {
      std::fputs("** cannot set property\n", stderr);
      return 2;
    }
    return Commit(graph, argv[1]);
  }
  if (verb == "--test") {
    if (argc != 6) return Usage();
    const Blob value = props.Get(Iri(argv[3]), Iri(argv[4]));
    if (value.size == 0) {
      std::fputs("** does not exists\n", stderr);
      return 3;
    }
    const Blob want = Iri(argv[5]);
    if (SameTerm(value, want)) return 0;
    Report() << BlobAsNode(value) << " does not match " << BlobAsNode(want) << endl;
    return 2;
  }
  if (verb == "--reset") {
    if (argc != 5) return Usage();
    if (props.Reset(Iri(argv[3]), Iri(argv[4])) < 0) {
      std::fputs("** property does not exists\n", stderr);
      return 2;
    }
    return Commit(graph, argv[1]);
  }
  if (verb == "--get") {
    if (argc != 5) return Usage();
    const Blob value = props.Get(Iri(argv[3]), Iri(argv[4]));
    Report out(stdout);
    if (value.size != 0) out << BlobAsNode(value);
    out << endl;
    out.flush();
    if (value.size == 0) {
      std::fputs("** does not exists\n", stderr);
      return 3;
    }
    return 0;
  }
  if (verb == "--list") {
    if (argc != 3) return Usage();
    return List(props);
  }
  // The prefix ends in a blank and every argument brings its own.
  std::string line = "** invalid usage: ";
  for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
  std::fprintf(stderr, "%s\n", line.c_str());
  return Usage();
}

}  // namespace

int ConfigureMain(int argc, const char** argv) {
  // The bounds come from the shortest form, --list with argc 3, and the longest, --set or --test
  // with argc 6. Run relies on this when it reads argv[2].
  if (argc < 3 || argc > 6) return Usage();
  for (int i = 0; i < argc; ++i)
    if (!argv[i]) return Usage();
  const char* path = argv[1];
  // IsStore has to come first, as the graph is opened for direct writing. A refused header and a
  // failed open both end in the same message.
  IGraph* graph = IsStore(path) ? IGraph::CreatePersistentLayer(path, GenericSettings::DirectWrite) : nullptr;
  if (!graph) {
    std::fprintf(stderr, "** cannot open store %s\n", path);
    return 1;
  }
  // The status is held until the graph is released, so every path through Run gives up the
  // reference.
  const int rc = Run(graph, argc, argv);
  graph->Release();
  return rc;
}

namespace {
const Cmd g_configure("configure", " store-path ...        # configure a store", ConfigureMain);
}  // namespace

}  // namespace tvr::tools
