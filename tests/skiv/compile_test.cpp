// Compiling query texts: accepted queries and their printed forms, rejected
// queries and their exact messages, the compile context's own work.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tvr/report.h"
#include "tvr/skiv.h"

using namespace tvr;
using namespace tvr::skiv;

namespace {

// Outcome of one compile. When no query comes back, query is null and printed stays empty.
struct Compiled {
  SR<Select> query;
  std::string printed;
  std::string errors;  // what went to the standard error stream
  uint32_t errorCount = 0;
};

// Only the compile itself runs under the capture, so errors holds nothing from printing. The
// caller owns the factory and can look up its variables, prefixes and action afterwards.
Compiled compile(const std::string& text, Factory& f) {
  Compiled c;
  testing::internal::CaptureStderr();
  c.query = f.Compile(text.c_str());
  c.errors = testing::internal::GetCapturedStderr();
  c.errorCount = f.ErrorCount();
  if (c.query) {
    StringBuilder sb;
    c.query->Print(sb);
    c.printed = sb.str();
  }
  return c;
}

// The factory is gone when this returns. The query lives on through its counted reference, and
// some tests go on to evaluate it.
Compiled compile(const std::string& text) {
  Factory f;
  return compile(text, f);
}

// A query text and the exact text that printing it must give.
struct Accepted {
  const char* text;
  const char* printed;
};

// Binary operations print inside parentheses, so the nesting shows how the text was grouped. The
// right side of ^ takes in sums and comparisons but stops at &&: ?a ^ ?b == ?c becomes
// (?a^(?b==?c)), while ?a ^ ?b && ?c becomes ((?a^?b)&&?c). A sign directly before digits is part
// of the number, so ?a -1 is two projected expressions and ?a - -1 is one. Some forms print
// rewritten: ?a >= ?b comes out as ?b<=?a, and 017 as 15.
const Accepted kAccepted[] = {
    {"SELECT ?s ?o WHERE { ?s <p> ?o FILTER (?o < 3) }", "SELECT ?s ?o\nWHERE {?s <p> ?o FILTER ((?o<3))\n }\n"},
    // precedence and grouping, shown by the parentheses of the printed form
    {"SELECT ?a*?b^?c+?d WHERE {?a ?b ?c}", "SELECT (?a*(?b^(?c+?d)))\nWHERE {?a ?b ?c }\n"},
    {"SELECT ?a ^ ?b && ?c ?a ^ ?b ^ ?c ?a ^ ?b == ?c WHERE {?a ?b ?c}",
     "SELECT ((?a^?b)&&?c) (?a^(?b^?c)) (?a^(?b==?c))\nWHERE {?a ?b ?c }\n"},
    {"SELECT - ?a ^ 2 WHERE {?a ?b ?c}", "SELECT (-(?a^2))\nWHERE {?a ?b ?c }\n"},
    {"SELECT ?a >= ?b ?a > ?b WHERE {?a ?b ?c}", "SELECT (?b<=?a) (?b<?a)\nWHERE {?a ?b ?c }\n"},
    {"SELECT ?a - -1 ?a -1 WHERE {?a ?b ?c}", "SELECT (?a--1) ?a -1\nWHERE {?a ?b ?c }\n"},
    {"SELECT ?a + ?b * ?c ?a * ?b + ?c ?a - ?b - ?c ?a / ?b % ?c WHERE {?a ?b ?c}",
     "SELECT (?a+(?b*?c)) ((?a*?b)+?c) ((?a-?b)-?c) ((?a/?b)%?c)\nWHERE {?a ?b ?c }\n"},
    {"SELECT ?a || ?b && ?c ?a | ?b & ?c ?a == ?b < ?c ?a & ?b != ?c WHERE {?a ?b ?c}",
     "SELECT (?a||(?b&&?c)) (?a|(?b&?c)) (?a==(?b<?c)) (?a&(?b!=?c))\nWHERE {?a ?b ?c }\n"},
    {"SELECT ?a <= ?b == ?c WHERE {?a ?b ?c}", "SELECT ((?a<=?b)==?c)\nWHERE {?a ?b ?c }\n"},
    {"SELECT !?a (~?a) (+?a) (-?a) WHERE {?a ?b ?c}", "SELECT (!?a) (~?a) (+?a) (-?a)\nWHERE {?a ?b ?c }\n"},
    // without parentheses a sign after an operand is a binary operator
    {"SELECT ~?a +?a -?a WHERE {?a ?b ?c}", "SELECT (((~?a)+?a)-?a)\nWHERE {?a ?b ?c }\n"},
    {"SELECT (?a AS ?z) ((?a)) WHERE {?a ?b ?c}", "SELECT (?a AS ?z) ?a\nWHERE {?a ?b ?c }\n"},
    {"SELECT skiv:sum(?c) skiv:int64(?c) skiv:int(?c ?a) IF(?a, 1, 2) skiv:between(?c, 1, 5.5) WHERE {?a ?b ?c}",
     "SELECT SUM(?c) skiv:int64(?c) skiv:int64(?c, ?a) IF(?a,1,2) (1<?c && ?c<5.5)\nWHERE {?a ?b ?c }\n"},
    {"SELECT \"a\" 'b' 1.5 017 0x10 true false <u> a WHERE {?a ?b ?c}",
     "SELECT \"a\" \"b\" 1.5 15 16 true false <u> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type>\n"
     "WHERE {?a ?b ?c }\n"},
    // WHERE elements
    {"SELECT ?s WHERE { ?s <p> ?o . OPTIONAL { ?s <q> ?z } ?s a <T> }",
     "SELECT ?s\nWHERE {?s <p> ?o.\nOPTIONAL {?s <q> ?z}.\n?s <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <T> }\n"},
    {"SELECT ?e WHERE { WITH SPATIAL INDEX <idx> INSIDE(0 .. 10 ?lo .. ?hi 3) => ?e . }",
     "SELECT ?e\nWHERE {WITH SPATIAL INDEX <idx> INSIDE(0..10 ?lo..?hi 3) => ?e }\n"},
    {"SELECT ?x WHERE { FILTER ?x }", "SELECT ?x\nWHERE { FILTER (?x)\n }\n"},
    {"SELECT ?x WHERE { FILTER ?x ?x ?p ?o }", "SELECT ?x\nWHERE {?x ?p ?o FILTER (?x)\n }\n"},
    // GROUP BY before LIMIT; the sign belongs to the integer
    {"SELECT ?x skiv:sum(?o) WHERE { ?x ?p ?o } GROUP BY ?x LIMIT 5",
     "SELECT ?x SUM(?o)\nWHERE {?x ?p ?o }\nGROUP BY ?x\n LIMIT 5"},
    {"SELECT ?x WHERE { ?x ?p ?o } LIMIT -1", "SELECT ?x\nWHERE {?x ?p ?o }\n LIMIT -1"},
    // prefixes: declared first, the last declaration wins
    {"PREFIX p: <a#> PREFIX p: <b#> SELECT p:c WHERE { ?s p:c ?o }", "SELECT <b#c>\nWHERE {?s <b#c> ?o }\n"},
    // comments, continuations and line breaks
    {"SELECT ?x # the subject\nWHERE {\\\n ?x ?p ?o\r\n}", "SELECT ?x\nWHERE {?x ?p ?o }\n"},
    // top-level conjunctions become separate filters, in place
    {"SELECT ?x WHERE { ?x ?p ?o FILTER ?x FILTER ?a && ?b FILTER ?y }",
     "SELECT ?x\nWHERE {?x ?p ?o FILTER (?x)\n FILTER (?a)\n FILTER (?b)\n FILTER (?y)\n }\n"},
    {"SELECT ?x WHERE { ?x ?p ?o FILTER ?a && ?b && ?c }",
     "SELECT ?x\nWHERE {?x ?p ?o FILTER (?a)\n FILTER (?b)\n FILTER (?c)\n }\n"},
    {"SELECT ?x WHERE { ?x ?p ?o FILTER (?a || ?b) && ?c FILTER !(?a && ?b) }",
     "SELECT ?x\nWHERE {?x ?p ?o FILTER ((?a||?b))\n FILTER (?c)\n FILTER ((!(?a&&?b)))\n }\n"},
};

TEST(SkivCompile, AcceptedQueriesPrintTheirStructure) {
  for (const Accepted& a : kAccepted) {
    Compiled c = compile(a.text);
    // An accepted query must leave the error stream empty, not just return a result.
    EXPECT_EQ(c.errors, "") << a.text;
    ASSERT_TRUE(c.query) << a.text;
    EXPECT_EQ(c.printed, a.printed) << a.text;
  }
}

// A query text and everything its compile must put on the error stream; an empty message marks a
// text that is accepted.
struct Rejected {
  const char* text;
  const char* message;
};

// Positions are line:column of the first and last character of the token, counted from 1, and the
// token's text closes the message. In the GROUP BY case the word GROUP fills columns 38 to 42.
// When the text ends too early, the position and text are those of the last token read, such as
// LIMIT at 30 to 34.
const Rejected kRejected[] = {
    {"",
     "** syntax error near 1:1..1:1 syntax error, unexpected $end, expecting tvr_SKIV_CREATE or tvr_SKIV_UPDATE or "
     "tvr_SKIV_SELECT or tvr_SKIV_PREFIX \n"},
    {"SELECT * WHERE { ?s ?p ?o }", "** syntax error near 1:8..1:8 syntax error, unexpected '*' *\n"},
    {"SELECT ?s WHERE { }", "** syntax error near 1:19..1:19 syntax error, unexpected '}' }\n"},
    {"SELECT ?x WHERE { ?x ?p ?o } LIMIT 5 GROUP BY ?x",
     "** syntax error near 1:38..1:42 syntax error, unexpected tvr_SKIV_GROUP, expecting $end GROUP\n"},
    {"SELECT ?x WHERE { ?x ex:p ?o }",
     "** unknown prefix ex:p\n"
     "** syntax error near 1:22..1:25 syntax error, unexpected tvr_SKIV_PREFIX ex:p\n"},
    {"SELECT ?x WHERE { ?x <p> \"a\\qb\" }", "invalid escape sequence: \"a\\qb\"\n"},
    {"SELECT ?x WHERE { ?x <p> \"\\u0041\" }", "invalid escape sequence: \"\\u0041\"\n"},
    {"SELECT ?x WHERE { ?x ?p ?o } LIMIT",
     "** syntax error near 1:30..1:34 syntax error, unexpected $end, expecting tvr_SKIV_INTEGER LIMIT\n"},
    {"SELECT ?x WHERE { ?x ?p ?o } LIMIT 5.0",
     "** syntax error near 1:36..1:38 syntax error, unexpected tvr_SKIV_NUMBER, expecting tvr_SKIV_INTEGER 5.0\n"},
    {"SELECT skiv:foo(?x) WHERE { ?x ?p ?o }", "** unknown native skiv:foo\n"},
    {"SELECT ?x, ?y WHERE { ?x ?p ?y }", "** syntax error near 1:10..1:10 syntax error, unexpected ',' ,\n"},
    {"SELECT WHERE {?s ?p ?o}", "** syntax error near 1:8..1:12 syntax error, unexpected tvr_SKIV_WHERE WHERE\n"},
    {"SELECT ?s WHERE { OPTIONAL { ?s ?p ?o . } }",
     "** syntax error near 1:39..1:39 syntax error, unexpected '.', expecting '}' .\n"},
    {"SELECT ?e WHERE { WITH SPATIAL INDEX <i> INSIDE(0 .. 1) => ?e }",
     "** syntax error near 1:63..1:63 syntax error, unexpected '}', expecting '.' }\n"},
    {"SELECT ?s WHERE { ?s ?p 1 + 2 }", "** syntax error near 1:27..1:27 syntax error, unexpected '+' +\n"},
    {"SELECT ?x WHERE { ?x ?p ?o", "** syntax error near 1:25..1:26 syntax error, unexpected $end ?o\n"},
    {"SELECT (?x WHERE { ?x ?p ?o }",
     "** syntax error near 1:12..1:16 syntax error, unexpected tvr_SKIV_WHERE, expecting ')' WHERE\n"},
    {"SELECT \xC8", "** syntax error near 1:8..1:8 syntax error, unexpected $undefined \xC8\n"},
    {"SELECT ?x WHERE { ?x ?p ?o } \xFF LIMIT 1", ""},  // the byte 0xFF ends the input
    {"SELECT ?x WHERE\n{ ?x ?p\n  ; }",
     "** syntax error near 3:3..3:3 syntax error, unexpected $undefined ;\n"},
};

TEST(SkivCompile, RejectedQueriesReportExactly) {
  for (const Rejected& r : kRejected) {
    Compiled c = compile(r.text);
    if (*r.message == 0) {
      // Accepted: the text ends at 0xFF.
      EXPECT_TRUE(c.query) << r.text;
      EXPECT_EQ(c.errors, "");
      continue;
    }
    EXPECT_FALSE(c.query) << r.text;
    EXPECT_GT(c.errorCount, 0u) << r.text;
    // The whole output is compared, so an extra, missing or reordered message fails the test.
    EXPECT_EQ(c.errors, r.message) << r.text;
  }
}

// nested(2) gives SELECT ((?x)) WHERE { ?x ?p ?o }.
std::string nested(int depth) {
  return "SELECT " + std::string(depth, '(') + "?x" + std::string(depth, ')') + " WHERE { ?x ?p ?o }";
}

// The limit comes from the parser's stack, so a grammar change that keeps more symbols on it moves
// these numbers.
TEST(SkivCompile, ParserStackHolds194NestedParentheses) {
  Compiled ok = compile(nested(194));
  EXPECT_TRUE(ok.query);
  EXPECT_EQ(ok.errors, "");
  Compiled deep = compile(nested(195));
  EXPECT_FALSE(deep.query);
  // SELECT and its space fill columns 1 to 7, the 195 opening parentheses 8 to 202 and ?x 203 to
  // 204. The error is therefore raised at the first closing parenthesis, column 205.
  EXPECT_EQ(deep.errors, "** syntax error near 1:205..1:205 memory exhausted )\n");
}

// A chain of + groups to the left, so each further term makes the tree one level taller without
// using more of the parser's stack.
TEST(SkivCompile, TallExpressionTreesAreRefusedOnce) {
  std::string text = "SELECT ?x";
  for (int i = 0; i < 5000; ++i) text += "+?x";
  text += " WHERE { ?x ?p ?o }";
  Compiled c = compile(text);
  EXPECT_FALSE(c.query);
  // Many of the 5000 additions lie above the bound, yet only one error is counted.
  EXPECT_EQ(c.errorCount, 1u);
  EXPECT_NE(c.errors.find("expression nested too deeply"), std::string::npos);
  // Just below the bound compiles.
  text = "SELECT ?x";
  // Starting from 1 adds MAX_EXPRESSION_DEPTH - 1 operators to the first ?x.
  for (uint32_t i = 1; i < MAX_EXPRESSION_DEPTH; ++i) text += "+?x";
  // substr(7) drops "SELECT " and so repeats the same expression as the filter. The right side is
  // built before text grows, so it sees only the select list.
  text += " WHERE { ?x ?p ?o FILTER " + text.substr(7) + " }";
  Compiled tall = compile(text);
  ASSERT_TRUE(tall.query);
  // Such a tree is still walked by recursion on a thread's stack.
  std::thread([&] {
    ExecutionContext ctx;
    // Variables are looked up by slot, so there must be an entry for each of them before anything
    // is evaluated.
    ctx.bindings.resize(tall.query->variableCount);
    tall.query->filters->At(0)->RequiredScope(ctx);
    SR<Expr> out;
    tall.query->projection->At(0)->Evaluate(out, ctx);
    EXPECT_TRUE(out);
  }).join();
  // rfind with position 0 tests for a prefix. In a tree that leans left all opening parentheses
  // come first, one for each operator.
  EXPECT_EQ(tall.printed.rfind("SELECT " + std::string(MAX_EXPRESSION_DEPTH - 1, '(') + "?x+?x)", 0), 0u);
}

// Order in the text decides, and the select list comes first: ?x gets 0, then ?y 1 and ?p 2. $x is
// the same variable as ?x, and a lookup takes the name with either sign or with none.
TEST(SkivCompile, VariablesGetSlotsInOrderOfFirstAppearance) {
  Factory f;
  Compiled c = compile("SELECT ?x WHERE { ?y ?p $x }", f);
  ASSERT_TRUE(c.query);
  EXPECT_EQ(c.query->variableCount, 3u);
  EXPECT_EQ(f.FindVariable("x")->Slot(), 0u);
  EXPECT_EQ(f.FindVariable("?y")->Slot(), 1u);
  EXPECT_EQ(f.FindVariable("$p")->Slot(), 2u);
  EXPECT_EQ(f.FindVariable("?x"), f.FindVariable("$x"));
  // Looking up a name does not create a variable; an unknown or null name gives null.
  EXPECT_EQ(f.FindVariable("z"), nullptr);
  EXPECT_EQ(f.FindVariable(nullptr), nullptr);
  // The projection, the pattern and the map share one node per variable.
  EXPECT_EQ(c.query->projection->At(0), f.FindVariable("x"));
}

// The error comes at the closing brace, after ?a and ?b have been given slots. Compile returns
// null, but the factory still holds the unfinished query with its count.
TEST(SkivCompile, VariableCountIsKeptAfterErrors) {
  Factory f;
  Compiled c = compile("SELECT ?a ?b WHERE { }", f);
  EXPECT_FALSE(c.query);
  EXPECT_EQ(f.VariableCount(), 2u);
  ASSERT_TRUE(f.Query());
  EXPECT_EQ(f.Query()->variableCount, 2u);
}

// The texts fail at different points: inside an empty WHERE, at a LIMIT without WHERE, and in the
// middle of a triple.
TEST(SkivCompile, NodesLeftByAnErrorAreFreed) {
  // The expressions below are built before the error but never attached to
  // the query: after the compile only the variable map holds ?x.
  const char* texts[] = {
      "SELECT ?x + 1 (?x * 2 AS ?y) skiv:int64(?x) IF(?x, 1, 2) WHERE { }",
      "SELECT (?x + ?x) ?x LIMIT 1",
      "SELECT skiv:sum(?x) skiv:between(?x, 1, 2) ?x ^ ?x WHERE { ?x ?p",
  };
  for (const char* text : texts) {
    Factory f;
    Compiled c = compile(text, f);
    EXPECT_FALSE(c.query) << text;
    ASSERT_TRUE(f.Query()) << text;
    // Shows that the select list had not been attached when the error struck, so freeing the query
    // alone would not release those expressions.
    EXPECT_FALSE(f.Query()->projection) << text;
    Variable* x = f.FindVariable("x");
    ASSERT_NE(x, nullptr) << text;
    // Each expression node that uses ?x holds a reference to it. A count of 1 is the map's own, so
    // a single leaked node would show up here.
    EXPECT_EQ(x->RefCount(), 1u) << text;
  }
}

// These statements yield an action instead of a query. Compile returns null for them without an
// error, so a null query alone does not mean failure.
TEST(SkivCompile, SpatialIndexStatementsAreActions) {
  const char* texts[] = {
      "PREFIX g: <geo#> CREATE SPATIAL INDEX <idx> (g:x0 g:y0 g:z0) (g:x1 g:y1 g:z1)",
      "UPDATE SPATIAL INDEX <idx> (<geo#x0> <geo#y0> <geo#z0>) (<geo#x1> <geo#y1> <geo#z1>)",
  };
  for (const char* text : texts) {
    Factory f;
    Compiled c = compile(text, f);
    EXPECT_EQ(c.errors, "");
    EXPECT_FALSE(c.query);
    ASSERT_TRUE(f.Action());
    auto* action = dynamic_cast<CreateSpatialIndex*>(f.Action().get());
    ASSERT_NE(action, nullptr);
    // Only the text that creates begins with PREFIX, so its first letter tells the two apart.
    EXPECT_EQ(action->create, text[0] == 'P' ? 1 : 0);
    StringBuilder sb;
    action->Print(sb);
    // UPDATE statements print with CREATE too.
    EXPECT_EQ(sb.str(), "CREATE SPATIAL INDEX <idx> (<geo#x0> <geo#y0> <geo#z0>) (<geo#x1> <geo#y1> <geo#z1>)\n");
  }
}

TEST(SkivCompile, PrefixesMustBeDeclaredBeforeUse) {
  Factory f;
  Compiled c = compile("SELECT p:b WHERE { ?s ?p ?o }", f);
  EXPECT_FALSE(c.query);
  // Only the start is compared, since a syntax error may follow the message about the prefix.
  EXPECT_EQ(c.errors.rfind("** unknown prefix p:b\n", 0), 0u);
  Factory g;
  ASSERT_TRUE(compile("PREFIX p: <a#> SELECT p:b WHERE { ?s ?p ?o }", g).query);
  // The map keeps the prefix without its colon and the address without its angle brackets.
  EXPECT_EQ(g.Prefixes().at("p"), "a#");
}

// The result is the decoded length, and 0 stands for an invalid escape. A backslash at the very
// end is invalid too, as it has nothing to escape.
TEST(SkivCompile, UnescapeLiteral) {
  struct {
    const char* source;
    const char* decoded;  // null: invalid
  } cases[] = {
      {"plain", "plain"},
      {"\\\"\\'\\\\", "\"'\\"},
      {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
      {"\\u0041", nullptr},
      {"ab\\", nullptr},
      {"\\x", nullptr},
  };
  for (auto& c : cases) {
    std::string src = c.source;
    // A buffer as long as the source is enough, because an escape takes two characters and gives
    // one.
    std::string out(src.size(), '\0');
    uint32_t n = UnescapeLiteral(out.data(), src.data(), static_cast<uint32_t>(src.size()));
    if (!c.decoded) {
      EXPECT_EQ(n, 0u) << c.source;
    } else {
      out.resize(n);
      EXPECT_EQ(out, c.decoded) << c.source;
    }
  }
  char none[1];
  // An empty literal also gives 0, so the result must be read together with the source length.
  EXPECT_EQ(UnescapeLiteral(none, "", 0), 0u);
}

TEST(SkivCompile, CompilesRunInParallelThreads) {
  // Each compile has its own scanner and parser state.
  const char* text = "PREFIX p: <a#> SELECT ?s (?o * 2 AS ?d) WHERE { ?s p:q ?o . OPTIONAL { ?o ?r \"x\\ty\" } FILTER ?o > 1 && ?o < 9 }";
  // Built by one compile before the threads start; they only read it.
  std::string expected;
  {
    Factory f;
    SR<Select> q = f.Compile(text);
    ASSERT_TRUE(q);
    StringBuilder sb;
    q->Print(sb);
    expected = sb.str();
  }
  std::vector<std::thread> threads;
  // Sized up front, and each thread changes only its own element, so the counts need no lock.
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Factory f;
        // Calls the factory directly, because the compile helper captures the error stream, which
        // belongs to the whole process and cannot be captured by several threads at once.
        SR<Select> q = f.Compile(text);
        // A failed compile is just not counted, so the total for this thread ends below 200.
        if (!q) continue;
        StringBuilder sb;
        q->Print(sb);
        if (sb.str() == expected) ++good[t];
      }
    });
  // The threads use text, expected and good by reference, so they must all end before the counts
  // are read and the locals go away.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 200);
}

}  // namespace
