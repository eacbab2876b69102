// N-Triples through plax_converter and plax_importer against "tvr import" of
// the same file: the same triple count, and every term of the input found in
// both stores and extracted from them byte for byte alike. lubm1 by default;
// TVR_PLAX_ROUND_TRIP="lubm10.nt.gz watdiv10.nt.gz" runs those as well.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/media_support.h"
#include "support/ntriples_load.h"
#include "support/shared_data.h"
#include "tvr/igraph.h"

namespace tvr::testing {
namespace {

int Tool(const std::string& dir, const std::string& args) {
  std::string line = "cd '" + dir + "' && '" TVR_TOOL_PATH "' " + args + " >/dev/null 2>'" + dir + "/err.txt'";
  int rc = std::system(line.c_str());
  // A signal becomes 128 plus its number, for example 137 for signal 9, so a crashed tool cannot
  // pass the checks for status 0.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

void RoundTrip(const std::string& name) {
  std::string path;
  TVR_SHARED_DATA_OR_SKIP(path, name.c_str());
  ScratchDir dir;
  ASSERT_EQ(Tool(dir.path(), "import n.db '" + path + "'"), 0) << name;
  ASSERT_EQ(Tool(dir.path(), "plax_converter f.plax '" + path + "'"), 0) << name;
  // The importer reads the f.plax that the converter has just written, so these two runs cannot
  // change places.
  ASSERT_EQ(Tool(dir.path(), "plax_importer p.db f.plax"), 0) << name;

  IGraph* n = IGraph::CreatePersistentLayer(dir.file("n.db").c_str(), GenericSettings::CopyOnWrite);
  IGraph* p = IGraph::CreatePersistentLayer(dir.file("p.db").c_str(), GenericSettings::CopyOnWrite);
  ASSERT_TRUE(n && p);
  EXPECT_EQ(p->Size(), n->Size()) << name;

  // This third graph only serves to parse the input; the comparison walks the terms collected in
  // triples.
  SR<IGraph> scratch = SR<IGraph>::adopt(IGraph::CreateTavrel());
  std::vector<LoadedTriple> triples;
  ASSERT_GT(LoadNTriples(scratch.get(), path, EMPLACE_SKIP, &triples), 0);
  std::set<std::string> seen;
  uint64_t missing = 0, different = 0;
  for (const LoadedTriple& t : triples) {
    const Blob* terms[3] = {&t.s, &t.p, &t.o};
    for (uint8_t pos = 0; pos < 3; ++pos) {
      const Blob& b = *terms[pos];
      // Subjects and objects share the prefix 0 and predicates get 1, so a term seen as a subject
      // is not compared again as an object, but is compared again as a predicate. The type keeps
      // equal texts of different types apart.
      std::string key = std::to_string(pos == 1) + ":" + std::to_string(b.type) + ":" + std::string(b.str());
      if (!seen.insert(key).second) continue;
      uint64_t in = 0, ip = 0;
      // An identifier of 0 counts as not found, even when Locate answers true.
      bool fn = n->Locate(pos, b, in) && in != 0, fp = p->Locate(pos, b, ip) && ip != 0;
      // Passes only when both stores know the term; one that both lack is missing too.
      if (fn != fp || !fp) {
        // Prints the first five failures only, while the counter goes on for the final check.
        if (++missing <= 5) ADD_FAILURE() << name << ": term " << b.str() << " found in import " << fn << ", plax " << fp;
        continue;
      }
      Blob en = n->ExtractBlob(pos, in), ep = p->ExtractBlob(pos, ip);
      if (!(en == ep) || en.type != ep.type) {
        if (++different <= 5) ADD_FAILURE() << name << ": term " << b.str() << " extracts differently";
      }
    }
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(different, 0u);
  std::printf("-- %s: %llu triples, %zu distinct terms compared\n", name.c_str(),
              static_cast<unsigned long long>(p->Size()), seen.size());
  n->Release();
  p->Release();
}

TEST(PlaxRoundTrip, Lubm1) { RoundTrip("lubm1.nt.gz"); }

TEST(PlaxRoundTrip, LargeFilesWhenAsked) {
  const char* list = std::getenv("TVR_PLAX_ROUND_TRIP");
  if (!list || !*list) GTEST_SKIP() << "set TVR_PLAX_ROUND_TRIP to the shared data files to compare";
  std::istringstream names(list);
  for (std::string name; names >> name;) RoundTrip(name);
}

}  // namespace
}  // namespace tvr::testing
