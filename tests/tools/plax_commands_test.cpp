// The "plax_converter" and "plax_importer" commands through the tvr binary:
// chunk sizes and bytes, appending, messages, exit codes, broken chunks, and
// the importer's modes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/media_support.h"
#include "support/plax_memory_io.h"
#include "support/tool_run.h"
#include "tvr/datatypes.h"
#include "tvr/igraph.h"
#include "tvr/plax/export_chunk.h"
#include "tvr/plax/import_chunk.h"

namespace fs = std::filesystem;

namespace tvr::testing {
namespace {

std::string Slurp(const std::string& path) { return SlurpFile(path); }

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The triple counts of the chunks of a plax file; -1 after a broken one.
std::vector<int64_t> ChunkCounts(const std::string& bytes) {
  // The stream below works on this reader, so the reader is declared first and outlives it.
  SR<Reader> r(new MemoryReader(ToBytes(bytes)));
  plax::InputStream in(r.get());
  std::vector<int64_t> counts;
  while (!r->Eof()) {
    plax::ImportChunk c;
    if (!c.Read(in)) {
      counts.push_back(-1);
      // After a failed read the position within the bytes means nothing, so no further chunk is
      // tried.
      break;
    }
    // The last pass meets the end of the input and succeeds without a chunk; its count is left
    // out, or a file of three chunks would report four. A chunk that really holds no triples is
    // still listed, as 0.
    if (!r->Eof()) counts.push_back(static_cast<int64_t>(c.TripleCount()));
  }
  return counts;
}

// The object carries the running number, so triples with different numbers differ, while subjects
// repeat after 997 and predicates after 5. Number 1000 gives s3, p0 and "v1000". Ranges that do
// not overlap, such as 0 to 9999 and 20000 to 20299, share no triple.
std::string Triples(int n, int from = 0) {
  std::string s;
  for (int i = from; i < from + n; ++i)
    s += "<http://x/s" + std::to_string(i % 997) + "> <http://x/p" + std::to_string(i % 5) + "> \"v" +
         std::to_string(i) + "\" .\n";
  return s;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own scratch folder
// and no store.
class PlaxCommands : public ::testing::Test {
 protected:
  ScratchDir dir;
  // Uses dir in its initializer and must stay declared after it, since members are initialized in
  // the order of declaration.
  std::string db = dir.file("s.db");

  // Runs inside the scratch folder, so the plain file names in args refer to the files that Write
  // and WriteGz made.
  ToolRun Tool(const std::string& args) { return RunToolIn(dir.path(), args); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir.file(name);
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before a command reads it.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // keep counts compressed bytes: the finished file is cut to that length, which gives a gzip
  // stream that breaks off in the middle. Left at its default, the file stays whole.
  std::string WriteGz(const std::string& name, const std::string& text, size_t keep = std::string::npos) {
    std::string p = dir.file(name);
    gzFile g = ::gzopen(p.c_str(), "wb");
    EXPECT_NE(g, nullptr);
    gzwrite(g, text.data(), static_cast<unsigned>(text.size()));
    gzclose(g);
    if (keep != std::string::npos) fs::resize_file(p, keep);
    return p;
  }
  // A graph of the store, opened without writing to it.
  IGraph* Open(const std::string& path) {
    return IGraph::CreatePersistentLayer(path.c_str(), GenericSettings::CopyOnWrite);
  }
  uint64_t Size(const std::string& path) {
    IGraph* g = Open(path);
    // A store that does not open yields the largest 64-bit value. That differs from any count
    // expected here, 0 included, so a check for an empty store also proves that the store exists.
    if (!g) return ~uint64_t{0};
    uint64_t n = g->Size();
    // The size is read first, because the graph must not be used after its release.
    g->Release();
    return n;
  }
};

TEST_F(PlaxCommands, ConverterWritesTheWorkedBytesAndAppends) {
  Write("one.nt", "<a> <p> <b> .\n");
  ToolRun r = Tool("plax_converter one.plax one.nt");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string once = Slurp(dir.file("one.plax"));
  // The length is passed explicitly because the bytes include a NUL, at which a constructor taking
  // just the pointer would stop.
  const std::string expected(
      "\x22\x01\x01\x01\x01\x01\x70\x02\x01\x01\x00\x07--URI--\x01\x02\x01\x01\x01\x61\x02\x01\x01\x62\x03\x04\x01"
      "\x01\x09\x23",
      35);
  EXPECT_EQ(once, expected);
  EXPECT_NE(r.out.find("one.nt->one.plax"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 triples processed in "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(std::string(50, '=') + " Average (Mt/s)"), std::string::npos) << r.err;
  ASSERT_EQ(Tool("plax_converter one.plax one.nt").status, 0);
  // The second run adds its chunk behind the first and leaves the existing bytes alone, so the
  // file is the same chunk twice.
  EXPECT_EQ(Slurp(dir.file("one.plax")), expected + expected);
}

TEST_F(PlaxCommands, ConverterCutsChunksOfTenThousand) {
  Write("25k.nt", Triples(25000) + "<broken line .\n");
  ToolRun r = Tool("plax_converter 25k.plax 25k.nt");
  // The broken line is dropped, counted, and makes the status 2.
  ASSERT_EQ(r.status, 2) << r.err;
  // 25000 triples fill two chunks of 10000 and leave 5000 for a last, shorter one. The dropped
  // line takes no place in any chunk.
  EXPECT_EQ(ChunkCounts(Slurp(dir.file("25k.plax"))), (std::vector<int64_t>{10000, 10000, 5000}));
  EXPECT_NE(r.out.find("25000 triples processed in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n1 lines dropped"), std::string::npos) << r.out;

  WriteGz("20k.nt.gz", Triples(20000));
  ASSERT_EQ(Tool("plax_converter 20k.plax 20k.nt.gz").status, 0);
  std::string twenty = Slurp(dir.file("20k.plax"));
  // When the count is an exact multiple of 10000, a chunk without triples closes the file. The
  // last nine bytes, compared below, are that chunk.
  EXPECT_EQ(ChunkCounts(twenty), (std::vector<int64_t>{10000, 10000, 0}));
  EXPECT_EQ(twenty.substr(twenty.size() - 9), std::string("\x22\x01\x00\x02\x00\x01\x00\x03\x23", 9));
}

TEST_F(PlaxCommands, ConverterArgumentsAndFailures) {
  Write("in.nt", Triples(3));
  // Stands in the place of an output file that already has content, to show what a run with an
  // unreadable input does to it.
  Write("keep.plax", "precious");
  WriteGz("cut.nt.gz", Triples(5000), 300);
  struct Case {
    const char* args;
    // Status 1 goes with a command line that cannot be used, status 2 with a run that started and
    // failed on a file.
    int status;
    const char* message;
  } cases[] = {
      {"", 1, "usage: plax_converter plax-file ntriple[.gz]\n  convert a ntriple file into a plax\n"},
      {"--help", 1, "usage: plax_converter"},
      {"-x out.plax in.nt", 1, "cannot parse command line : unknown option -x"},
      {"out.plax in.nt more", 1, "cannot parse command line : unknown  more"},
      {"out.plax", 1, "cannot parse command line : missing plaxfile or n-triple-file"},
      {"keep.plax missing.nt", 2, "Could not open:missing.nt"},
      {"out.plax.gz in.nt", 2, "** cannot open plax file out.plax.gz for writing"},
      {"cut.plax cut.nt.gz", 2, "ended early"},
  };
  for (const Case& c : cases) {
    ToolRun r = Tool(std::string("plax_converter ") + c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    // Looks for the message anywhere in stderr, so a case names just the part that matters to it.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
  }
  EXPECT_EQ(Slurp(dir.file("keep.plax")), "precious");  // a missing input truncates nothing
  // An output name ending in .gz is refused before anything is created under it.
  EXPECT_FALSE(fs::exists(dir.file("out.plax.gz")));
}

TEST_F(PlaxCommands, ImporterLoadsWhatTheConverterWrote) {
  // 23000 generated triples and three written out below make the 23003 that the messages and the
  // store must show. The three cover a language tag, a datatype and a blank node.
  std::string text = Triples(23000) +
                     "<http://x/a> <http://x/q> \"chat\"@fr .\n"
                     "<http://x/a> <http://x/q> \"42\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n"
                     "_:b1 <http://x/q> <http://x/a> .\n";
  Write("in.nt", text);
  ASSERT_EQ(Tool("plax_converter in.plax in.nt").status, 0);
  ToolRun r = Tool("plax_importer s.db in.plax");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("in.plax->s.db"), std::string::npos) << r.out;
  for (const char* stage : {"~23003\n", "Start drain of 23003t took ", "Start commit of 23003t took ",
                            "Commit of 23003t took ", "Dico of 23003t took ", "Adder of 23003t took ",
                            "ms average rate: "})
    EXPECT_NE(r.err.find(stage), std::string::npos) << stage << "\n" << r.err;
  EXPECT_EQ(Size(db), 23003u);
  IGraph* g = Open(db);
  ASSERT_TRUE(g);
  uint64_t id = 0;
  // The first argument is the position in the triple: 0 subject, 1 predicate, 2 object. The length
  // 7 covers chat, the NUL and fr; a shorter one would ask for a different term.
  EXPECT_TRUE(g->Locate(2, Blob("chat\0fr", 7, TYPE_RAW), id) && id != 0);  // the tag kept
  // s996 is the highest subject that the generator can produce, since its numbers are taken modulo
  // 997.
  EXPECT_TRUE(g->Locate(0, Blob("http://x/s996", TYPE_URI), id) && id != 0);
  EXPECT_TRUE(g->Locate(1, Blob("http://x/q", TYPE_URI), id) && id != 0);
  g->Release();

  // A second import of the same file adds nothing new.
  ASSERT_EQ(Tool("plax_importer s.db in.plax").status, 0);
  EXPECT_EQ(Size(db), 23003u);
}

TEST_F(PlaxCommands, ImporterArgumentsAndFailures) {
  Write("in.nt", Triples(10));
  ASSERT_EQ(Tool("plax_converter in.plax in.nt").status, 0);
  // The rows show that options belong before the store and the file: --configure after them is
  // reported as unknown. A word that the store does not accept is reported too, but the import
  // goes on and ends with status 0.
  struct Case {
    const char* args;
    int status;
    const char* message;
  } cases[] = {
      {"", 1, "usage: plax_importer [options] store plax-file[.gz]\n  --configure arg  configure store\n"},
      {"--help", 1, "  --delta-commit   commit every n processed triple\nplax_importer "},
      {"--bogus s.db in.plax", 1, "cannot parse command line : unknown option --bogus"},
      {"s.db in.plax --configure", 1, "cannot parse command line : unknown option --configure"},
      {"s.db in.plax extra", 1, "cannot parse command line : unknown  extra"},
      {"s.db", 1, "cannot parse command line : missing plaxfile or store"},
      {"--delta-commit lots s.db in.plax", 1, "--delta-commit needs a positive whole number"},
      {"s.db missing.plax", 2, "cannot parse open file missing.plax"},
      {"no/such/dir/s.db in.plax", 2, "** cannot open store no/such/dir/s.db"},
      {"--gen-add-only-file a.gz s.db in.plax", 2, "** cannot open add-only file a.gz for writing"},
      {"--configure no-such-word :volatile: in.plax", 0, "** store cannot be configured with no-such-word"},
      {":volatile: in.plax", 0, "~10\n"},
  };
  for (const Case& c : cases) {
    ToolRun r = Tool(std::string("plax_importer ") + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
  }
  // A failed open for reading must not leave an empty file behind.
  EXPECT_FALSE(fs::exists(dir.file("missing.plax")));
}

// A stray byte between two chunks: the first chunk is committed, nothing of
// what follows is applied, and the status says so. A truncated .gz likewise.
TEST_F(PlaxCommands, BrokenChunkKeepsWhatCameBefore) {
  Write("a.nt", Triples(10000));
  // Numbered from 20000, so none of these 300 triples is also in a.nt, and the store sizes below
  // tell exactly which parts were loaded.
  Write("b.nt", Triples(300, 20000));
  ASSERT_EQ(Tool("plax_converter a.plax a.nt").status, 0);
  ASSERT_EQ(Tool("plax_converter b.plax b.nt").status, 0);
  std::string a = Slurp(dir.file("a.plax")), b = Slurp(dir.file("b.plax"));
  // Without the stray byte the two files joined would be a valid input, since a plax file is a
  // plain sequence of chunks.
  Write("broken.plax", a + std::string(1, '\x07') + b);
  ToolRun r = Tool("plax_importer s.db broken.plax");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("# broken chunk\n"), std::string::npos) << r.err;
  EXPECT_EQ(Size(db), 10000u);

  // Takes away the last three bytes, so the chunk with the 300 triples is incomplete and none of
  // them may reach the store.
  std::string cut = b.substr(0, b.size() - 3);
  Write("cut.plax", a + cut);
  EXPECT_EQ(Tool("plax_importer t.db cut.plax").status, 2);
  EXPECT_EQ(Size(dir.file("t.db")), 10000u);

  WriteGz("whole.plax.gz", a + b);
  ToolRun whole = Tool("plax_importer u.db whole.plax.gz");
  EXPECT_EQ(whole.status, 0) << whole.err;
  // The control case: the same two parts, compressed but undamaged, load completely, 10000 + 300.
  EXPECT_EQ(Size(dir.file("u.db")), 10300u);
  // Keeps 200 compressed bytes. How many triples they still hold is not checked, only the status
  // and the message.
  WriteGz("trunc.plax.gz", a + b + a + b, 200);
  ToolRun trunc = Tool("plax_importer v.db trunc.plax.gz");
  EXPECT_EQ(trunc.status, 2);
  EXPECT_NE(trunc.err.find("# broken chunk"), std::string::npos) << trunc.err;
}

TEST_F(PlaxCommands, ImporterModes) {
  Write("in.nt", Triples(12000));
  ASSERT_EQ(Tool("plax_converter in.plax in.nt").status, 0);

  ASSERT_EQ(Tool("plax_importer --scan-only s.db in.plax").status, 0);
  // A size of 0 means that the store was created and can be opened, but took no triples.
  EXPECT_EQ(Size(db), 0u);

  // Resolved against s.db, written, then added to the same store without
  // resolving again.
  ToolRun gen = Tool("plax_importer --gen-add-only-file add.plax s.db in.plax");
  ASSERT_EQ(gen.status, 0) << gen.err;
  // Resolving puts the terms into the store's dictionary but adds no triples yet.
  EXPECT_EQ(Size(db), 0u);
  std::string resolved = Slurp(dir.file("add.plax"));
  ASSERT_FALSE(resolved.empty());
  // Marks a resolved chunk: the converter's own chunks begin with 0x22 instead.
  EXPECT_EQ(resolved[0], '\x24');
  // Has to name the store that the file was resolved against, because the identifiers in the file
  // stand for terms in that store.
  ToolRun add = Tool("plax_importer --add-only s.db add.plax");
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(Size(db), 12000u);

  // A local chunk cannot be added without resolution.
  ToolRun local = Tool("plax_importer --add-only l.db in.plax");
  // in.plax comes straight from the converter and still carries its terms as text, so there are no
  // identifiers to add.
  EXPECT_EQ(local.status, 2);
  EXPECT_NE(local.err.find("not resolved"), std::string::npos) << local.err;

  ToolRun split = Tool("plax_importer --dict-store --delta-commit 5000 d.db in.plax");
  ASSERT_EQ(split.status, 0) << split.err;
  EXPECT_NE(split.err.find("-- d.db holds the triples as identifiers of the terms in d.db.dict"), std::string::npos)
      << split.err;
  EXPECT_TRUE(fs::exists(dir.file("d.db.dict")));
  IGraph* terms = Open(dir.file("d.db.dict"));
  ASSERT_TRUE(terms);
  uint64_t id = 0;
  EXPECT_TRUE(terms->Locate(0, Blob("http://x/s5", TYPE_URI), id) && id != 0);
  // The dictionary store knows the terms but holds no triples, while the main store below has all
  // 12000.
  EXPECT_EQ(terms->Size(), 0u);
  terms->Release();
  EXPECT_EQ(Size(dir.file("d.db")), 12000u);
}

// Counts line feeds, so text after the last one is not counted as a line.
size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Both plax commands under a file-size limit: non-zero status, a few
// whole message lines, the converter's output cut back to whole chunks (so
// chunks appended later are read), and a store that checks clean.
TEST_F(PlaxCommands, FileSizeLimitAndFullStore) {
  Write("in.nt", Triples(60000));
  // prlimit caps the size of a file that this one process may write. Runs started through Tool
  // have no such limit.
  ToolRun r = RunToolIn(dir.path(), "plax_converter cut.plax in.nt", "prlimit --fsize=300000");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("** cannot write plax file cut.plax"), std::string::npos) << r.err;
  EXPECT_LT(Lines(r.err), 10u) << r.err;
  std::string cut = Slurp(dir.file("cut.plax"));
  EXPECT_LE(cut.size(), 300000u);
  std::vector<int64_t> counts = ChunkCounts(cut);
  ASSERT_FALSE(counts.empty());
  // The full input would give six chunks of 10000. Any other number, or the -1 of a broken chunk,
  // would mean that a partly written chunk was left in the file.
  for (int64_t n : counts) EXPECT_EQ(n, 10000) << "a whole chunk";
  Write("more.nt", Triples(7, 90000));
  ASSERT_EQ(Tool("plax_converter cut.plax more.nt").status, 0);
  counts = ChunkCounts(Slurp(dir.file("cut.plax")));
  ASSERT_FALSE(counts.empty());
  // Had a partial chunk stayed in the middle, reading would end there and the seven new triples
  // would not be found.
  EXPECT_EQ(counts.back(), 7) << "the appended chunk is reached";

  std::string big;
  // Pads each object so that 30000 of them come to about 45 million bytes, well above the 34
  // million allowed for the store. The import therefore has to run out of space partway.
  const std::string pad(1500, 'x');
  for (int i = 0; i < 30000; ++i)
    big += "<http://ex.org/s" + std::to_string(i) + "> <http://ex.org/p" + std::to_string(i % 7) + "> \"v" +
            std::to_string(i) + " " + pad + "\" .\n";
  Write("big.nt", big);
  ASSERT_EQ(Tool("plax_converter big.plax big.nt").status, 0);
  r = RunToolIn(dir.path(), "plax_importer s.db big.plax", "prlimit --fsize=34000000");
  EXPECT_EQ(r.status, 2) << r.err.substr(0, 4000);
  EXPECT_NE(r.err.find(" triples refused\n"), std::string::npos) << r.err.substr(0, 4000);
  EXPECT_LT(Lines(r.err), 30u) << r.err.substr(0, 4000);
  // With thousands of triples refused, one message for each would go far beyond these bounds.
  EXPECT_LT(r.err.size(), 8000u) << r.err.substr(0, 4000);
  ToolRun c = Tool("check s.db");
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  // Some triples must be absent. The all-ones value that Size returns for a store it cannot open
  // would fail here as well.
  EXPECT_LT(Size(db), 30000u);
}

// Lines the converter cannot use are counted and make the status 2; a line
// of thousands of bad escapes makes one bounded message.
TEST_F(PlaxCommands, ConverterCountsDroppedLinesAndBoundsEscapeMessages) {
  std::string bad;
  for (int i = 0; i < 20000; ++i) bad += "\\uZZZZ";
  Write("in.nt", "<http://a> <http://p> \"" + bad + "\" .\n<http://a> <http://p> <http://b\n" + Triples(3));
  ToolRun r = Tool("plax_converter out.plax in.nt");
  EXPECT_EQ(r.status, 2) << r.err.substr(0, 2000);
  EXPECT_LT(r.err.size(), 2000u) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("(20000 invalid escapes on line 1)\n"), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_NE(r.out.find("4 triples processed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n1 lines dropped"), std::string::npos) << r.out;
}

// A node the dictionaries refuse (a variable) leaves its triple out of the
// resolved file; the chunk's other triples are written and load.
TEST_F(PlaxCommands, ResolvedFileLeavesOutRefusedTriples) {
  plax::ExportChunk chunk(nullptr);
  Blob s("http://x/a", TYPE_URI), p("http://x/p", TYPE_URI), o("http://x/b", TYPE_URI);
  // The variable v becomes the subject of the second triple, between two ordinary ones, so the
  // test also shows that the triple after the refused one is kept.
  Blob v("v", TYPE_VARIABLE), p2("http://x/p", TYPE_URI), o2("http://x/c", TYPE_URI);
  Blob s3("http://x/d", TYPE_URI), p3("http://x/q", TYPE_URI), o3("http://x/e", TYPE_URI);
  chunk.Add(s, p, o);
  chunk.Add(v, p2, o2);
  chunk.Add(s3, p3, o3);
  SR<MemoryWriter> w(new MemoryWriter);
  {
    // The inner block ends the stream's life before the writer's bytes are read below.
    plax::OutputStream out(w.get());
    ASSERT_TRUE(chunk.Write(out));
  }
  Write("mixed.plax", std::string(w->bytes.begin(), w->bytes.end()));
  ToolRun gen = Tool("plax_importer --gen-add-only-file add.plax s.db mixed.plax");
  // The status is 2 although a file was written: a refused triple counts as a failure of the run,
  // while the rest of its work stands.
  EXPECT_EQ(gen.status, 2) << gen.err;
  EXPECT_NE(gen.err.find("** 1 triples refused"), std::string::npos) << gen.err;
  std::vector<int64_t> counts = ChunkCounts(Slurp(dir.file("add.plax")));
  // Three triples went in and one was refused. The chunk's count is the number actually written,
  // so a reader does not wait for a third.
  EXPECT_EQ(counts, (std::vector<int64_t>{2}));
  ToolRun add = Tool("plax_importer --add-only s.db add.plax");
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(Size(db), 2u);
}

// A commit that fails (a folder holds the journal's name): status 2.
TEST_F(PlaxCommands, ImporterFailedCommitIsStatusTwo) {
  Write("in.nt", Triples(10));
  ASSERT_EQ(Tool("plax_converter in.plax in.nt").status, 0);
  ASSERT_EQ(Tool("plax_importer s.db in.plax").status, 0);
  // With a folder under that name, the journal file cannot be created there.
  fs::create_directory(dir.file("s.db.journal"));
  // Numbers 500 to 509 are new to the store. Importing the first file again would add nothing and
  // might leave the commit without work to do.
  Write("more.nt", Triples(10, 500));
  ASSERT_EQ(Tool("plax_converter more.plax more.nt").status, 0);
  ToolRun r = Tool("plax_importer s.db more.plax");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("failed: the store does not hold this import"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tvr::testing
