// The query model's value conversions and the evaluation of operators,
// conditionals, ranges, SUM, AS and natives.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tvr/report.h"
#include "tvr/skiv.h"

using namespace tvr;
using namespace tvr::skiv;

namespace {

// A missing value prints as "null", so the tables below can expect it like any other result: 1 / 0
// gives "null".
std::string print(const Expr* e) {
  if (!e) return "null";
  StringBuilder sb;
  e->Print(sb);
  return sb.str();
}

// The inner Blob is a view of the caller's text; Copy turns it into an owned one, which then moves
// into the term. Type 6 makes a literal and type 1 a URI.
SR<BlobTerm> fetched(const char* text, uint32_t type = 6) {
  Blob b;
  b.Copy(Blob(text, type));
  return SR<BlobTerm>(new BlobTerm(std::move(b)));
}

TEST(SkivModel, TextConversions) {
  // Truth and falsehood are separate columns because a text can be neither: "False" and "12ab"
  // answer no to both questions.
  struct {
    const char* text;
    bool isTrue, isFalse;
    int64_t integer;
    double number;
  } cases[] = {
      {"false", false, true, 0, 0.0},
      {"true", true, false, 0, 0.0},
      {"False", false, false, 0, 0.0},
      {"1234567890123456789012345678901234567890", false, false, 0, 0.0},  // over 30 bytes
      {"12ab", false, false, 12, 12.0},
      {"ab", false, false, 0, 0.0},
      {"  -7.5e1", false, false, -7, -75.0},
      {"99999999999", false, false, 2147483647, 99999999999.0},  // integers are read in 32 bits
  };
  for (auto& c : cases) {
    SR<BlobTerm> b = fetched(c.text);
    EXPECT_EQ(b->IsTrue(), c.isTrue) << c.text;
    EXPECT_EQ(b->IsFalse(), c.isFalse) << c.text;
    EXPECT_EQ(b->AsInteger(), c.integer) << c.text;
    EXPECT_EQ(b->AsDouble(), c.number) << c.text;
    // The flags are read after both conversions ran. They must be set even for a text without a
    // number, such as "ab", which converts to 0.
    EXPECT_TRUE(b->flags & Expr::HasInteger);
    EXPECT_TRUE(b->flags & Expr::HasDouble);
    // A term written in the query must judge truth the same way as a fetched one, so the same
    // texts go through both classes.
    SR<StringTerm> s(new StringTerm(KIND_LITERAL, c.text));
    EXPECT_EQ(s->IsTrue(), c.isTrue) << c.text;
    EXPECT_EQ(s->IsFalse(), c.isFalse) << c.text;
  }
  // The kind plays no part in the truth test: a URI spelled "true" is true as well, while its Blob
  // still gets the URI type.
  SR<StringTerm> iri(new StringTerm(KIND_URI, "true"));
  EXPECT_TRUE(iri->IsTrue());
  Blob out;
  iri->ToBlob(out);
  EXPECT_EQ(out.type, 1u);
  EXPECT_EQ(fetched("x", 1)->kind, static_cast<uint32_t>(KIND_URI));
  EXPECT_EQ(fetched("x", 6)->kind, static_cast<uint32_t>(KIND_LITERAL));
}

TEST(SkivModel, BlobTermOwnsItsValue) {
  // A view handed in is copied: the node keeps its value when the bytes it
  // was made from change or go away.
  std::string bytes = "12";
  SR<BlobTerm> t(new BlobTerm(Blob(bytes.data(), static_cast<uint32_t>(bytes.size()), 6u)));
  // The new text has the same length, so it overwrites the bytes in place. A term that had kept
  // the view would now read "99".
  bytes = "99";
  EXPECT_TRUE(t->Value().owned);
  EXPECT_EQ(t->Value().str(), "12");
  EXPECT_EQ(t->AsInteger(), 12);
  Blob owned;
  owned.Copy(Blob("abc", 1));
  // The address is taken before the move, to show afterwards that the term took over the buffer
  // and did not copy it.
  const uint8_t* data = owned.data;
  SR<BlobTerm> u(new BlobTerm(std::move(owned)));
  EXPECT_EQ(u->Value().data, data);  // an owned Blob is taken over
  EXPECT_EQ(u->kind, static_cast<uint32_t>(KIND_URI));
}

TEST(SkivModel, NumberAndBooleanTerms) {
  SR<IntegerTerm> zero(new IntegerTerm(0));
  EXPECT_TRUE(zero->IsFalse());
  EXPECT_FALSE(zero->IsTrue());
  SR<DoubleTerm> negZero(new DoubleTerm(-0.0));
  EXPECT_TRUE(negZero->IsFalse());
  // An integer term carries the constant flag alone, without HasInteger, whereas a double term has
  // HasDouble from the start.
  EXPECT_EQ(zero->flags, static_cast<uint32_t>(Expr::Constant));
  EXPECT_EQ(negZero->flags, static_cast<uint32_t>(Expr::Constant | Expr::HasDouble));
  // Get hands out one shared object per truth value, so comparing the pointers is enough.
  EXPECT_EQ(BooleanTerm::Get(true), BooleanTerm::Get(true));
  EXPECT_NE(BooleanTerm::Get(true), BooleanTerm::Get(false));
  EXPECT_EQ(BooleanTerm::Get(false)->flags, 6u);
  // double to integer saturates; NaN converts to 0
  EXPECT_EQ(SR<DoubleTerm>(new DoubleTerm(1e300))->AsInteger(), INT64_MAX);
  EXPECT_EQ(SR<DoubleTerm>(new DoubleTerm(-1e300))->AsInteger(), INT64_MIN);
  EXPECT_EQ(SR<DoubleTerm>(new DoubleTerm(NAN))->AsInteger(), 0);
  // Conversion cuts towards zero, so -2.9 becomes -2 and not -3.
  EXPECT_EQ(SR<DoubleTerm>(new DoubleTerm(-2.9))->AsInteger(), -2);
  Blob b;
  SR<DoubleTerm>(new DoubleTerm(3.5))->ToBlob(b);
  EXPECT_EQ(b.str(), "3.5");
  EXPECT_EQ(b.type, 10u);
  // The same Blob serves several conversions in a row; each must replace the text and the type
  // left by the one before.
  SR<IntegerTerm>(new IntegerTerm(-42))->ToBlob(b);
  EXPECT_EQ(b.str(), "-42");
  BooleanTerm::Get(false)->ToBlob(b);
  EXPECT_EQ(b.str(), "false");
  EXPECT_EQ(b.type, 0u);
}

TEST(SkivModel, TupleEvaluation) {
  ExecutionContext ctx;
  SR<Tuple> t(new Tuple());
  SR<Expr> out;
  t->Evaluate(out, ctx);
  EXPECT_FALSE(out);  // an empty tuple has no value
  Factory f;
  SR<Select> q = f.Compile("SELECT 1/0 2 \"x\" true WHERE { ?s ?p ?o }");
  ASSERT_TRUE(q);
  SR<Tuple> nulls(new Tuple());
  // The element is 1/0, which has no value. A tuple made of nothing but such elements has no value
  // itself, just like the empty one.
  nulls->Append(q->projection->At(0));
  nulls->Append(q->projection->At(0));
  nulls->Evaluate(out, ctx);
  EXPECT_FALSE(out);
  q->projection->Evaluate(out, ctx);
  ASSERT_TRUE(out);
  // Evaluation must build a new tuple and leave the projection as it was. The valueless 1/0 is
  // dropped, so three of the four elements remain.
  EXPECT_NE(out.get(), q->projection.get());
  EXPECT_EQ(print(out.get()), "2, \"x\", true");
}

// Evaluates every SELECT expression of the text, without a graph.
std::string evaluate(const std::string& expressions) {
  Factory f;
  testing::internal::CaptureStderr();
  SR<Select> q = f.Compile(("SELECT " + expressions + " WHERE { ?s ?p ?o }").c_str());
  std::string err = testing::internal::GetCapturedStderr();
  // A compile error is returned as text, so it shows up in the failed comparison instead of
  // stopping the table.
  if (!q) return "compile error: " + err;
  ExecutionContext ctx;
  std::string result;
  for (auto& e : q->projection->elements) {
    SR<Expr> out;
    e->Evaluate(out, ctx);
    if (!result.empty()) result += " ";
    result += print(out.get());
  }
  return result;
}

TEST(SkivModel, OperatorsOnConstants) {
  const char* big = "(-2147483648 * -2147483648)";  // 2^62
  std::string min = std::string("(") + big + " * 2)";  // wraps to INT64_MIN
  // One text may hold several expressions: "7 % -2 -7 % 2" is two of them, giving 1 and -1,
  // because -7 starts a new one. In the overflow cases 2^62 * 4 wraps to 0, while an infinite
  // double saturates to INT64_MAX, whose lowest bit makes "& 1" yield 1. NaN has no value under
  // "&", although AsInteger alone turns it into 0.
  struct {
    std::string text;
    const char* result;
  } cases[] = {
      {"7 / 2", "3"},
      {"7 / 2.0", "3.5"},
      {"7 % -2 -7 % 2", "1 -1"},
      {"6 & 3 6 | 3 6 ^ 3 ~6", "2 7 5 -7"},
      {"1.9 & 3", "1"},
      {"\"7\" / \"2\"", "3.5"},  // two texts use double arithmetic
      {"\"7\" / 2", "3"},
      // no undefined behaviour: these have no value, or wrap
      {"1 / 0 1 % 0 1.0 / 0", "null null inf"},
      {min + " / -1 " + min + " % -1 " + min + " % 1", "null null 0"},
      {min + " (" + big + " * 4) (-" + min + ") (" + min + " - 1)", "-9223372036854775808 0 -9223372036854775808 9223372036854775807"},
      {"(0.0 / 0) & 1 ~(0.0 / 0) skiv:int64(0.0 / 0) (1.0e300 * 1.0e300) & 1", "null null null 1"},
      {"1 + (1 / 0) !(1 / 0) (-(1 / 0)) IF(1 / 0, 1, 2) (1 / 0) < 1", "null null null null null"},
      // comparisons: NaN compares equal to everything
      {"(0.0 / 0) == 1 (0.0 / 0) < 1 (0.0 / 0) <= 1", "true false true"},
      {"1 < 2 2 <= 2 2 > 1 1 >= 2 1 != 1 10 == 10.0", "true true true false false true"},
      {"\"b\" < \"a\" \"a\" == \"a\" true == \"true\"", "false true false"},
      // && and || yield an operand
      {"\"a\" && 1 \"a\" || 1 true && 5 false && 5 false || 5 true || 5", "\"a\" \"a\" 5 false 5 true"},
      // unary signs
      {"(-(5)) (+(5)) (-(2.5)) (-(\"x\")) (+(\"12\")) !0 !1", "-5 5 -2.5 -0 12 true false"},
      {"IF(0, 1, 2) IF(1, 1, 2) IF(\"x\", 1, 2)", "2 1 2"},
      {"skiv:between(5, 1, 5) skiv:between(3, 1, 5) skiv:between(0.0 / 0, 1, 5)", "false true false"},
      {"skiv:int64(1 2) skiv:int64(\"123456789012\") skiv:int64(2.7) skiv:int(\"-5x\")", "0 2147483647 2 -5"},
  };
  for (auto& c : cases) EXPECT_EQ(evaluate(c.text), c.result) << c.text;
}

TEST(SkivModel, CompareFetchedValues) {
  SR<BlobTerm> ten = fetched("10"), nine = fetched("9");
  SR<IntegerTerm> nineConst(new IntegerTerm(9));
  EXPECT_EQ(Compare(*ten, *nineConst), 1);  // numeric against a number
  EXPECT_EQ(Compare(*ten, *nine), -1);      // bytes against a fetched value
  // NaN is neither less nor greater, so Compare answers 0 from either side. That is why the
  // operator table expects NaN == 1 to be true.
  SR<DoubleTerm> nan(new DoubleTerm(NAN));
  EXPECT_EQ(Compare(*nan, *ten), 0);
  EXPECT_EQ(Compare(*ten, *nan), 0);
}

TEST(SkivModel, EachSumKeepsItsOwnTotal) {
  Factory f;
  SR<Select> q = f.Compile(
      "SELECT (skiv:sum(skiv:int64(?a)) * 2) (skiv:sum(skiv:int64(?a)) + skiv:sum(skiv:int64(?a))) skiv:sum(?a) "
      "WHERE { ?a ?p ?o }");
  ASSERT_TRUE(q);
  // A bound parameter supplies the value, so neither a graph nor bindings are needed.
  f.FindVariable("a")->SetValue(Blob("3"));
  ExecutionContext ctx;
  SR<Row> row(new Row(3));
  // SUM needs a current row; without one it merely warns and passes its argument through.
  ctx.currentRow = row;
  for (int solution = 0; solution < 3; ++solution)
    for (uint32_t j = 0; j < 3; ++j) {
      // The column has to be set before its expression is evaluated. With ?a = 3 the totals after
      // three solutions are 9, hence 9 * 2 = 18, 9 + 9 = 18 and 9. If the two sums in the middle
      // column shared a total, each 3 would be counted twice.
      ctx.aggregateIndex = j;
      SR<Expr> out;
      q->projection->At(j)->Evaluate(out, ctx);
      row->values[j] = out;
    }
  // The fetched text sums as a double; the integer sums stay integers.
  EXPECT_EQ(print(row.get()), "18 18 9\n");
}

TEST(SkivModel, SumTurnsDoubleAndStaysDouble) {
  ExecutionContext ctx;
  SR<Row> row(new Row(1));
  ctx.currentRow = row;
  Factory f;
  SR<Select> q = f.Compile("SELECT skiv:sum(?v) WHERE { ?v ?p ?o }");
  ASSERT_TRUE(q);
  Variable* v = f.FindVariable("v");
  SR<Expr> out;
  // The double turns the total from 1 into 3.5, and the integer after it gives 4.5: the sum does
  // not go back to integers.
  SR<Expr> values[] = {new IntegerTerm(1), new DoubleTerm(2.5), new IntegerTerm(1)};
  const char* totals[] = {"1", "3.5", "4.5"};
  // Give ?v its value through a binding: an AS target is unsolved (scope -1).
  ctx.bindings.resize(1);
  for (int i = 0; i < 3; ++i) {
    ctx.bindings[0].value = values[i];
    q->projection->At(0)->Evaluate(out, ctx);
    EXPECT_EQ(print(out.get()), totals[i]);
  }
  EXPECT_EQ(out->kind, static_cast<uint32_t>(KIND_NUMBER));
  (void)v;
  // Without a current row SUM warns and yields its argument.
  ExecutionContext bare;
  bare.bindings.resize(1);
  bare.bindings[0].value = values[0];
  testing::internal::CaptureStderr();
  q->projection->At(0)->Evaluate(out, bare);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "-- cannot aggregate\n");
  // The result is the bare argument 1, not the earlier total carried on to 5.5.
  EXPECT_EQ(print(out.get()), "1");
}

TEST(SkivModel, AsBindsUnsolvedVariables) {
  Factory f;
  SR<Select> q = f.Compile("SELECT (1 + 2 AS ?z) ?z (?s AS ?s) WHERE { ?s ?p ?o }");
  ASSERT_TRUE(q);
  ExecutionContext ctx;
  ctx.bindings.resize(4);
  // A scope of 0 or more marks the variable as solved, so the third expression must refuse to bind
  // ?s, while ?z is still free.
  ctx.bindings[f.FindVariable("s")->Slot()].scope = 0;  // solved by a scope
  SR<Expr> out;
  // This has to run before the second expression, which reads the value that AS stores in the
  // binding of ?z.
  q->projection->At(0)->Evaluate(out, ctx);
  EXPECT_EQ(print(out.get()), "3");
  q->projection->At(1)->Evaluate(out, ctx);
  EXPECT_EQ(print(out.get()), "3");
  testing::internal::CaptureStderr();
  q->projection->At(2)->Evaluate(out, ctx);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "** cannot bind ??s " + std::to_string(f.FindVariable("s")->Slot()) + "\n");
}

TEST(SkivModel, RequiredScopeFoldsConstants) {
  Factory f;
  SR<Select> q = f.Compile("SELECT ?x WHERE { ?x ?p ?o . ?o ?q ?y FILTER 1 + 2 < ?y FILTER -(2 * 3) FILTER ?w }");
  ASSERT_TRUE(q);
  ExecutionContext ctx;
  ctx.bindings.resize(q->variableCount);
  // The scopes are set by hand, as no plan is made here. Variables left out keep the unsolved
  // state.
  ctx.bindings[f.FindVariable("x")->Slot()].scope = 0;
  ctx.bindings[f.FindVariable("y")->Slot()].scope = 1;
  // The answer is the latest scope that the expression depends on, here that of ?y. The call also
  // rewrites the tree, folding 1 + 2 into 3, so the printed form is checked after it.
  EXPECT_EQ(q->filters->At(0)->RequiredScope(ctx), 1);
  EXPECT_EQ(print(q->filters->At(0)), "(3<?y)");
  EXPECT_FALSE(q->filters->At(0)->flags & Expr::Constant);
  // A constant subtree collapses one level per pass.
  Expr* neg = q->filters->At(1);
  // Each call changes the tree, so the order of these checks matters. The first pass leaves the
  // text as it was, and the second shows -6 and marks the whole expression constant.
  EXPECT_EQ(neg->RequiredScope(ctx), 0);
  EXPECT_EQ(print(neg), "(-(2*3))");
  EXPECT_FALSE(neg->flags & Expr::Constant);
  EXPECT_EQ(neg->RequiredScope(ctx), 0);
  EXPECT_EQ(print(neg), "(-6)");
  EXPECT_TRUE(neg->flags & Expr::Constant);
  EXPECT_EQ(q->filters->At(2)->RequiredScope(ctx), -1);  // nothing solves ?w
  // A bound parameter needs no scope and becomes the binding's value.
  f.FindVariable("w")->SetValue(Blob("v"));
  // The same filter gave -1 before the parameter was set. Now it gives 0, and the call has also
  // filled the binding.
  EXPECT_EQ(q->filters->At(2)->RequiredScope(ctx), 0);
  EXPECT_TRUE(ctx.bindings[f.FindVariable("w")->Slot()].value);
}

TEST(SkivModel, RowsAndTermsPrint) {
  Factory f;
  SR<Select> q = f.Compile("SELECT ?x WHERE { ?x ?p ?o }");
  ASSERT_TRUE(q);
  // The third value is left null on purpose and prints as "--cannot-evaluate--", unlike a variable
  // without a value, which prints its name. A row ends in a newline, but one without columns
  // prints nothing at all.
  SR<Row> row(new Row(4));
  row->values[0] = fetched("http://a/b", 1);
  row->values[1] = f.FindVariable("x");
  row->values[3] = fetched("lit");
  EXPECT_EQ(print(row.get()), "<http://a/b> ?x(unbound) --cannot-evaluate-- \"lit\"\n");
  SR<Row> empty(new Row(0));
  EXPECT_EQ(print(empty.get()), "");
  SR<Expr> between(new BetweenExpr(f.FindVariable("x"), new IntegerTerm(1), new DoubleTerm(2.5)));
  // Both ends are exclusive unless flagged, so only the upper comparison changes to "<=".
  between->flags |= Expr::HighInclusive;
  EXPECT_EQ(print(between.get()), "(1<?x && ?x<=2.5)");
}

}  // namespace
