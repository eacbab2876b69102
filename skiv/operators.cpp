// Evaluation and scope rules of the operators, conditionals, ranges, SUM,
// AS and native calls.
//
// Arithmetic on values from query text never has undefined behaviour: any
// null operand gives null; + - * and unary minus wrap (two's complement);
// division or remainder by zero, INT64_MIN / -1 and INT64_MIN % -1 give
// null; a double that must become an integer saturates, and NaN gives null.
#include <cmath>
#include <cstdio>

#include "tvr/crash.h"
#include "tvr/skiv/context.h"
#include "tvr/skiv/expr.h"

namespace tvr::skiv {

namespace {

// Gives null both for a missing value and for a node that is not a term, so callers need one test.
// The pointer is borrowed: the SR must outlive its use.
const Term* term_of(const SR<Expr>& e) { return e ? e->AsTerm() : nullptr; }

// The integer value of a term; false when it has none (a NaN double).
bool integer_of(const Term& t, int64_t& out) {
  // The test has to come first, because DoubleTerm::AsInteger turns NaN into 0, which could not be
  // told from a real zero.
  if (t.kind == KIND_NUMBER && std::isnan(t.AsDouble())) return false;
  out = t.AsInteger();
  return true;
}

// The detour through unsigned avoids signed overflow, which is undefined: INT64_MAX + 1 comes out
// as INT64_MIN.
int64_t wrap_add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t wrap_sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t wrap_mul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

[[noreturn]] void unknown_op(uint32_t op) {
  std::fprintf(stderr, "** unknown op=%d\n", static_cast<int>(op));
  crash(__FILE__, __LINE__, "unknown operator");
}

int sign(double a, double b) { return a > b ? 1 : (b > a ? -1 : 0); }

// Replaces a child flagged Constant by its value.
void fold(SR<Expr>& child, ExecutionContext& ctx) {
  if (!child || !(child->flags & Expr::Constant)) return;
  SR<Expr> v;
  child->Evaluate(v, ctx);
  // A constant expression without a value, such as 1 / 0 on integers, stays in the tree and gives
  // null again when evaluated.
  if (v) child = v;
}

int32_t scope_of(const SR<Expr>& e, ExecutionContext& ctx) { return e ? e->RequiredScope(ctx) : 0; }

}  // namespace

int Compare(const Expr& a, const Expr& b) {
  const Term* ta = a.AsTerm();
  const Term* tb = b.AsTerm();
  if (ta && tb) {
    // The stronger numeric kind decides how both sides are read: a double on either side makes
    // both doubles, otherwise an integer makes both integers, so a literal "10" is above the
    // integer 9. Two literals are compared as blobs, even if both look like numbers.
    if (a.kind == KIND_NUMBER || b.kind == KIND_NUMBER) return sign(ta->AsDouble(), tb->AsDouble());
    if (a.kind == KIND_INTEGER || b.kind == KIND_INTEGER) {
      int64_t x = ta->AsInteger(), y = tb->AsInteger();
      return x > y ? 1 : (y > x ? -1 : 0);
    }
  }
  Blob x, y;
  a.ToBlob(x);
  b.ToBlob(y);
  return x.cmp(y);
}

// ---- BinaryExpr ------------------------------------------------------------

BinaryExpr::BinaryExpr(Expr* l, Expr* r, uint32_t op) : Expr(op), left(l), right(r) {
  _Grow(l);
  _Grow(r);
}

void BinaryExpr::Evaluate(SR<Expr>& out, ExecutionContext& ctx) {
  SR<Expr> L;
  if (left) left->Evaluate(L, ctx);
  const Term* l = term_of(L);
  // This also covers AND and OR: without a left value the result is null and the right side is not
  // evaluated.
  if (!l) {
    out = nullptr;
    return;
  }
  if (kind == KIND_AND || kind == KIND_OR) {
    // AND goes on only after a true left side, OR only after a false one. Otherwise the left value
    // itself is the result, not a boolean made from it: a left literal "abc" is neither, so both
    // operators return "abc". When the right side is evaluated, its value is passed on unchanged.
    bool goOn = kind == KIND_AND ? l->IsTrue() : l->IsFalse();
    if (!goOn) {
      out = L;
      return;
    }
    if (right)
      right->Evaluate(out, ctx);
    else
      out = nullptr;
    return;
  }
  SR<Expr> R;
  if (right) right->Evaluate(R, ctx);
  const Term* r = term_of(R);
  if (!r) {
    out = nullptr;
    return;
  }
  // One integer is enough if the other side is not a double. So 7 / "2" is integer division and
  // gives 3, while 7 / 2.0 and "7" / "2" go through doubles and give 3.5.
  bool integer = (l->kind == KIND_INTEGER && r->kind != KIND_NUMBER) || (r->kind == KIND_INTEGER && l->kind != KIND_NUMBER);
  switch (kind) {
    case '+':
    case '-':
    case '*':
    case '/': {
      if (!integer) {
        double x = l->AsDouble(), y = r->AsDouble();
        double v = kind == '+' ? x + y : kind == '-' ? x - y : kind == '*' ? x * y : x / y;
        out = new DoubleTerm(v);
        return;
      }
      int64_t x, y;
      if (!integer_of(*l, x) || !integer_of(*r, y)) break;
      if (kind == '+') {
        out = new IntegerTerm(wrap_add(x, y));
      } else if (kind == '-') {
        out = new IntegerTerm(wrap_sub(x, y));
      } else if (kind == '*') {
        out = new IntegerTerm(wrap_mul(x, y));
      } else {
        if (y == 0 || (x == INT64_MIN && y == -1)) break;
        out = new IntegerTerm(x / y);
      }
      return;
    }
    case '%': {
      int64_t x, y;
      if (!integer_of(*l, x) || !integer_of(*r, y)) break;
      // INT64_MIN % -1 is excluded although its remainder would be 0, because the quotient does
      // not fit and C++ leaves the operation undefined. The sign follows the left side: -7 % 3
      // gives -1.
      if (y == 0 || (x == INT64_MIN && y == -1)) break;
      out = new IntegerTerm(x % y);
      return;
    }
    case '&':
    case '|':
    case '^': {
      int64_t x, y;
      if (!integer_of(*l, x) || !integer_of(*r, y)) break;
      out = new IntegerTerm(kind == '&' ? (x & y) : kind == '|' ? (x | y) : (x ^ y));
      return;
    }
    // There is no case for greater-than, and other kinds end in unknown_op, so a > b has to arrive
    // here as b < a.
    case KIND_NE: out = BooleanTerm::Get(Compare(*L, *R) != 0); return;
    case KIND_EQ: out = BooleanTerm::Get(Compare(*L, *R) == 0); return;
    case KIND_LE: out = BooleanTerm::Get(Compare(*L, *R) <= 0); return;
    case KIND_LT: out = BooleanTerm::Get(Compare(*L, *R) < 0); return;
    default: unknown_op(kind);
  }
  // Reached by the breaks above, where an operand has no integer value or the division is not
  // defined.
  out = nullptr;
}

int32_t BinaryExpr::RequiredScope(ExecutionContext& ctx) {
  // The order matters: the children's RequiredScope calls may flag them Constant, fold then swaps
  // in their values, and the flags of what is now there decide whether this node is constant too.
  // In (1 + 2) < ?x the left side becomes 3 and the node stays variable. Scope::OptimizeRanges
  // later looks for its bounds among these folded children.
  int32_t a = scope_of(left, ctx);
  int32_t b = scope_of(right, ctx);
  fold(left, ctx);
  fold(right, ctx);
  if (left && right && (left->flags & Constant) && (right->flags & Constant)) flags |= Constant;
  return a > b ? a : b;
}

// ---- UnaryExpr -------------------------------------------------------------

UnaryExpr::UnaryExpr(Expr* e, uint32_t op) : Expr(op), operand(e) { _Grow(e); }

void UnaryExpr::Evaluate(SR<Expr>& out, ExecutionContext& ctx) {
  SR<Expr> V;
  if (operand) operand->Evaluate(V, ctx);
  const Term* v = term_of(V);
  if (!v) {
    out = nullptr;
    return;
  }
  int64_t i;
  switch (kind) {
    case '!': out = BooleanTerm::Get(!v->IsTrue()); return;
    case '+':
    case '-':
      // Only a true integer term stays an integer; a literal "5" is negated as a double. Negating
      // INT64_MIN wraps back to INT64_MIN.
      if (v->kind == KIND_INTEGER) {
        i = v->AsInteger();
        out = new IntegerTerm(kind == '-' ? wrap_sub(0, i) : i);
      } else {
        double d = v->AsDouble();
        out = new DoubleTerm(kind == '-' ? -d : d);
      }
      return;
    case '~':
      if (!integer_of(*v, i)) break;
      out = new IntegerTerm(~i);
      return;
    default: unknown_op(kind);
  }
  out = nullptr;
}

int32_t UnaryExpr::RequiredScope(ExecutionContext& ctx) {
  bool constant = operand && (operand->flags & Constant);
  if (constant) {
    fold(operand, ctx);
    flags |= Constant;
  }
  return scope_of(operand, ctx);
}

// ---- IfExpr, BetweenExpr ---------------------------------------------------

IfExpr::IfExpr(Expr* c, Expr* t, Expr* e) : Expr(KIND_IF), condition(c), then(t), otherwise(e) {
  _Grow(c);
  _Grow(t);
  _Grow(e);
}

void IfExpr::Evaluate(SR<Expr>& out, ExecutionContext& ctx) {
  SR<Expr> C;
  if (condition) condition->Evaluate(C, ctx);
  const Term* c = term_of(C);
  if (!c) {
    out = nullptr;
    return;
  }
  // Only the chosen branch is evaluated, so an AS in the other one binds nothing. A condition that
  // has a value but is not true takes the second branch.
  Expr* branch = c->IsTrue() ? then.get() : otherwise.get();
  if (branch)
    branch->Evaluate(out, ctx);
  else
    out = nullptr;
}

int32_t IfExpr::RequiredScope(ExecutionContext& ctx) {
  // Which branch will run is not known while planning, so the scope must satisfy all three parts.
  int32_t a = scope_of(condition, ctx), b = scope_of(then, ctx), c = scope_of(otherwise, ctx);
  int32_t m = a > b ? a : b;
  return m > c ? m : c;
}

BetweenExpr::BetweenExpr(Expr* v, Expr* l, Expr* h) : Expr(KIND_BETWEEN), value(v), low(l), high(h) {
  _Grow(v);
  _Grow(l);
  _Grow(h);
}

void BetweenExpr::_CacheBounds(ExecutionContext& ctx) {
  SR<Expr> l, h;
  if (low) low->Evaluate(l, ctx);
  if (high) high->Evaluate(h, ctx);
  const Term* lt = term_of(l);
  const Term* ht = term_of(h);
  // A missing bound admits nothing.
  lowValue = lt ? lt->AsDouble() : NAN;
  highValue = ht ? ht->AsDouble() : NAN;
  boundsCached = true;
}

void BetweenExpr::Evaluate(SR<Expr>& out, ExecutionContext& ctx) {
  // Outside FILTERs nothing plans the bounds: take them at first use.
  if (!boundsCached) _CacheBounds(ctx);
  SR<Expr> V;
  if (value) value->Evaluate(V, ctx);
  const Term* v = term_of(V);
  if (!v) {
    out = nullptr;
    return;
  }
  out = BooleanTerm::Get(Inside(v->AsDouble()));
}

int32_t BetweenExpr::RequiredScope(ExecutionContext& ctx) {
  // Bounds are taken afresh on each call, even if cached, and do not count towards the scope; the
  // planner checks separately that they need none. Scope::OptimizeRanges relies on this call to
  // fill lowValue and highValue before it starts the scan.
  _CacheBounds(ctx);
  return scope_of(value, ctx);
}

// ---- SumExpr, AsExpr -------------------------------------------------------

SumExpr::SumExpr(Expr* a) : Expr(KIND_SUM), argument(a) { _Grow(a); }

void SumExpr::Evaluate(SR<Expr>& out, ExecutionContext& ctx) {
  SR<Expr> V;
  if (argument) argument->Evaluate(V, ctx);
  Row* row = ctx.currentRow.get();
  if (!row) {
    std::fputs("-- cannot aggregate\n", stderr);
    out = V;
    return;
  }
  if (row->values.empty() || ctx.aggregateIndex >= static_cast<uint32_t>(row->count)) {
    out = V;
    return;
  }
  // Taken after the argument is evaluated, so a SUM nested in it cannot add an entry to the row
  // while this reference is held.
  SR<Expr>& S = row->Accumulator(this);
  const Term* v = term_of(V);
  const Term* s = term_of(S);
  if (!v) {
    // A solution without a value adds nothing.
    out = S;
    return;
  }
  SR<Expr> sum;
  // The total stays an integer while all values are integers; the first other value turns it into
  // a double for good: 1, 2, "0.5", 3 give 1, 3, 3.5, 6.5. Each step makes a new term, so totals
  // handed out earlier do not change.
  if (v->kind == KIND_INTEGER && (!s || s->kind == KIND_INTEGER))
    sum = new IntegerTerm(wrap_add(s ? s->AsInteger() : 0, v->AsInteger()));
  else
    sum = new DoubleTerm((s ? s->AsDouble() : 0.0) + v->AsDouble());
  S = sum;
  out = sum;
}

int32_t SumExpr::RequiredScope(ExecutionContext& ctx) { return scope_of(argument, ctx); }

AsExpr::AsExpr(Expr* e, Expr* v) : Expr(KIND_BY), expression(e), variable(v) {
  _Grow(e);
  _Grow(v);
}

void AsExpr::Evaluate(SR<Expr>& out, ExecutionContext& ctx) {
  SR<Expr> V;
  if (expression) expression->Evaluate(V, ctx);
  out = V;
  if (!variable) return;
  uint32_t slot = variable->VariableIndex();
  Binding* b = ctx.BindingAt(slot);
  if (!b) return;
  // No WHERE element solves this variable, so the value is stored for Variable::Evaluate to find.
  // A null is stored too, which keeps a value from an earlier row from showing through.
  if (b->scope < 0) {
    b->value = V;
    return;
  }
  ctx << "** cannot bind ?" << *variable << " " << slot << endl;
}

int32_t AsExpr::RequiredScope(ExecutionContext& ctx) { return scope_of(expression, ctx); }

// ---- natives ---------------------------------------------------------------

NativeCall::NativeCall(const char* name_, NativeFunction function_)
    : Expr(KIND_NATIVE), function(function_), name(name_) {}

NativeCall* NativeCall::SetArguments(Expr* list) {
  arguments = list ? list->AsTuple() : nullptr;
  _Grow(arguments.get());
  return this;
}

void NativeCall::Evaluate(SR<Expr>& out, ExecutionContext& ctx) {
  SR<Expr> args;
  // Tuple::Evaluate drops arguments without a value, so a native may see fewer than the query
  // wrote, or a null tuple. args keeps the tuple alive during the call.
  if (arguments) arguments->Evaluate(args, ctx);
  Tuple* t = args ? args->AsTuple() : nullptr;
  if (function)
    function(out, ctx, t);
  else
    out = nullptr;
}

int32_t NativeCall::RequiredScope(ExecutionContext& ctx) { return arguments ? arguments->RequiredScope(ctx) : 0; }

void NativeInt64(SR<Expr>& out, ExecutionContext&, const Tuple* arguments) {
  // A wrong number of arguments gives 0, and so does a single argument that has no value, since it
  // was dropped before the call. NaN alone gives null.
  if (!arguments || arguments->Size() != 1) {
    out = new IntegerTerm(0);
    return;
  }
  const Expr* e = arguments->At(0);
  const Term* t = e ? e->AsTerm() : nullptr;
  int64_t v = 0;
  if (t && !integer_of(*t, v)) {
    out = nullptr;
    return;
  }
  out = new IntegerTerm(v);
}

}  // namespace tvr::skiv
