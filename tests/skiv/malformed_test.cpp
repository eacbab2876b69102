// Malformed query texts: each one is an error (counted, reported, no query),
// never a crash, a hang or a leak.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "tvr/report.h"
#include "tvr/skiv.h"

using namespace tvr;
using namespace tvr::skiv;

namespace {

// Builds the long and deeply nested inputs of the table below by plain concatenation; a count of
// zero gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Compiles quietly; true when the compile failed with a counted error.
bool rejected(const std::string& text, std::string* errors = nullptr) {
  Factory f;
  // The capture has to start before Compile, because the reports go to stderr while compiling.
  // gtest allows one stderr capture at a time, so a caller must not hold one open when it calls
  // this.
  testing::internal::CaptureStderr();
  SR<Select> q = f.Compile(text.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  if (errors) *errors = err;
  // All three signs must agree: no query, a counted error and some text on stderr. A compile that
  // returned null silently would come out as false here and fail the test.
  return !q && f.ErrorCount() > 0 && !err.empty();
}

TEST(SkivMalformed, TableOfBrokenQueries) {
  // This tail is well formed and starts with a space, so it can follow any select list directly.
  // The error then has to come from what stands before it, or from an open quote that swallows it.
  const std::string w = " WHERE { ?s ?p ?o }";
  const std::string cases[] = {
      // unbalanced
      "SELECT ((?s)" + w,
      "SELECT ?s)" + w,
      "SELECT ?s WHERE { ?s ?p ?o",
      "SELECT ?s WHERE ?s ?p ?o }",
      "SELECT ?s WHERE { { ?s ?p ?o } }",
      "SELECT IF(?s, 1" + w,
      "SELECT \"open" + w,
      "SELECT 'open" + w,
      "SELECT <open" + w,
      // truncated
      "SELECT",
      "SELECT ?s",
      "SELECT ?s WHERE",
      "SELECT ?s WHERE {",
      "SELECT ?s WHERE { ?s ?p }",
      "SELECT ?s WHERE { ?s ?p ?o } GROUP",
      "SELECT ?s WHERE { ?s ?p ?o } GROUP BY",
      "PREFIX",
      "PREFIX p:",
      "PREFIX p: <a#>",
      "CREATE SPATIAL INDEX <i> (<a> <b> <c>)",
      "UPDATE SPATIAL",
      "SELECT ?s WHERE { WITH SPATIAL INDEX <i> INSIDE(",
      "SELECT ?s WHERE { FILTER }",
      "SELECT ?s ?s +" + w,
      // bare LIMIT and bad counts
      "SELECT ?s WHERE { ?s ?p ?o } LIMIT",
      "SELECT ?s WHERE { ?s ?p ?o } LIMIT ?s",
      "SELECT ?s WHERE { ?s ?p ?o } LIMIT 1.5",
      "SELECT ?s WHERE { ?s ?p ?o } LIMIT 1 LIMIT 2",
      // huge numbers are clamped, but out of place they are still errors
      "SELECT ?s WHERE { ?s ?p ?o } LIMIT 99999999999999999999999999999999 5",
      "SELECT 1" + repeat("9", 5000) + ".5e999 ," + w,
      // deep nesting
      "SELECT " + repeat("(", 195) + "?s" + repeat(")", 195) + w,
      "SELECT " + repeat("-", 300) + "?s" + w,
      "SELECT " + repeat("!", 300) + "?s" + w,
      "SELECT ?s" + repeat(" ^ ?s", 300) + w,
      "SELECT ?s" + repeat(" * ?s", 5000) + w,
      "SELECT ?s WHERE { ?s ?p ?o FILTER ?s" + repeat(" && ?s", 5000) + " }",
      "SELECT " + repeat("skiv:int64(", 150) + "?s" + repeat(")", 150) + w,
      // bad escapes
      "SELECT \"a\\qb\"" + w,
      "SELECT \"\\u0041\"" + w,
      "SELECT 'tail\\'" + w,
      "SELECT \"ab\\\"" + w,
      // unknown natives and prefixes
      "SELECT skiv:foo(?s)" + w,
      "SELECT skiv:int64x(?s)" + w,
      "SELECT skiv:foo" + w,
      "SELECT ex:a" + w,
      "PREFIX p: <a#> SELECT q:a" + w,
      // language tags have no place in the language
      "SELECT ?s WHERE { ?s ?p \"v\"@" + repeat("x", 300) + " }",
      // stray bytes
      "SELECT ?s ; ?o" + w,
      "SELECT ?s = ?o" + w,
      "SELECT ?s WHERE { ?s ?p ?o } \x01",
      "\xC3\xA9",
      "SELECT ?s WHERE { ?s ?p ?o } ?s",
      "SELECT ?s WHERE { ?s ?p ?o . . }",
      "SELECT ?s WHERE { OPTIONAL { ?s ?p ?o . ?s ?p ?o } }",
  };
  for (const std::string& text : cases) {
    std::string errors;
    // EXPECT lets the loop go on to the remaining cases after a failure. The text is cut to 120
    // characters because some cases run to thousands of bytes.
    EXPECT_TRUE(rejected(text, &errors)) << text.substr(0, 120);
  }
}

TEST(SkivMalformed, EmptyTextNamesNoToken) {
  std::string errors;
  EXPECT_TRUE(rejected("", &errors));
  EXPECT_EQ(errors.find("(null)"), std::string::npos);
  EXPECT_EQ(errors.back(), '\n');
  // The message ends in a space and a newline: the place where the offending token would be named
  // stays blank when there is none.
  EXPECT_EQ(errors[errors.size() - 2], ' ');
  Factory f;
  testing::internal::CaptureStderr();
  // A null pointer must be reported exactly like the empty text, so the two captured messages are
  // compared as a whole.
  EXPECT_FALSE(f.Compile(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), errors);
}

TEST(SkivMalformed, RandomBytesNeverCrash) {
  // Mutations of good queries and plain noise; the result does not matter,
  // only that every compile returns (the sanitizer builds check the rest).
  const std::string seeds[] = {
      "PREFIX p: <a#> SELECT ?s (?o * 2 AS ?d) skiv:sum(?o) WHERE { ?s p:q ?o . OPTIONAL { ?o ?r 'x\\ty' } "
      "FILTER ?o > 1.5e3 && ?o < 0x10 } GROUP BY ?s LIMIT 10",
      "SELECT IF(?a, skiv:between(?a, 1, 2), skiv:int64(?a)) WHERE { WITH SPATIAL INDEX <i> INSIDE(0 .. 1 ?a) => ?e . "
      "?e a ?a }",
      "CREATE SPATIAL INDEX <i> (<a> <b> <c>) (<d> <e> <f>)",
  };
  const char alphabet[] = "SELECTWHRF?$<>{}()\"'\\.:,-+*/%^&|!~=#\n\t 0123456789aeskiv_x";
  // The fixed seed gives the same 3000 texts on each run, so a failing round can be repeated.
  std::mt19937 rng(12345);
  testing::internal::CaptureStderr();
  int compiled = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[round % 3];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The position lies inside the text, or is 0 when earlier edits emptied it. That avoids a
      // remainder by zero, and 0 is still valid for the insert and substr below.
      size_t at = text.empty() ? 0 : rng() % text.size();
      switch (rng() % 4) {
        case 0:
          if (!text.empty()) text.erase(at, 1 + rng() % 4);
          break;
        // The size is reduced by one to leave out the array's terminating zero.
        case 1: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 2:
          // Values run from 1 to 255. A zero byte would end the text early, since Compile receives
          // it as a C string.
          if (!text.empty()) text[at] = static_cast<char>(1 + rng() % 255);
          break;
        default: text = text.substr(0, at); break;
      }
    }
    Factory f;
    SR<Select> q = f.Compile(text.c_str());
    if (q) {
      ++compiled;
      StringBuilder sb;
      q->Print(sb);
      ExecutionContext ctx;
      // Variables look up their binding by slot, so there must be one entry for each variable
      // before anything is evaluated. The entries stay empty, and evaluation has to cope with
      // that.
      ctx.bindings.resize(q->variableCount);
      if (q->projection)
        for (auto& p : q->projection->elements) {
          SR<Expr> out;
          p->Evaluate(out, ctx);
        }
    }
  }
  testing::internal::GetCapturedStderr();
  // At least one mutated text must still compile, or printing and evaluating would never have been
  // exercised.
  EXPECT_GT(compiled, 0);
}

}  // namespace
