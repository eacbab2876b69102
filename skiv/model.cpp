// Query-model nodes: construction, conversions of the value nodes, and the
// evaluation of the nodes that are not operators.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/number_text.h"
#include "tvr/datatypes.h"
#include "tvr/skiv/context.h"
#include "tvr/skiv/expr.h"

namespace tvr::skiv {

namespace {

// Texts are read as signed 32-bit decimal numbers: leading blanks and a sign
// are allowed, reading stops at the first other byte, out-of-range values take
// the nearer bound.
int64_t text_to_integer(const char* text) {
  // strtoll itself stops at the 64-bit bounds, so the two tests also hold for longer digit runs:
  // "99999999999" gives 2147483647. A text with no digits gives 0.
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return v;
}

double text_to_double(const char* text) { return text::ParseDouble(text); }

// The formatters below pass stack buffers, so the bytes are copied into storage the blob owns. The
// size leaves out the terminating zero.
void owned_text(Blob& out, const char* text, uint32_t type) {
  uint32_t n = static_cast<uint32_t>(std::strlen(text));
  Blob b;
  std::memcpy(b.Reserve(n), text, n);
  b.size = n;
  b.type = type;
  out = std::move(b);
}

}  // namespace

// ---- Expr ----------------------------------------------------------------

Expr::~Expr() = default;
Term* Expr::AsTerm() { return nullptr; }
Tuple* Expr::AsList() { return nullptr; }
Tuple* Expr::AsTuple() { return nullptr; }
void Expr::Evaluate(SR<Expr>& out, ExecutionContext&) { out = nullptr; }
int32_t Expr::RequiredScope(ExecutionContext&) { return 0; }
void Expr::MakeSolver(uint32_t, Scope&, ExecutionContext&) {}
uint32_t Expr::VariableIndex() const { return 0; }
void Expr::ToBlob(Blob& out) const { out = Blob(); }

// A term is its own value, so evaluating it again gives the same node.
void Term::Evaluate(SR<Expr>& out, ExecutionContext&) { out = this; }

std::string ToString(const Expr* node) {
  if (!node) return std::string();
  Blob b;
  node->ToBlob(b);
  return std::string(b.str());
}

// ---- StringTerm, Variable --------------------------------------------------

StringTerm::StringTerm(uint32_t kind_, const char* text) : Term(kind_), m_text(text ? text : "") {}
StringTerm::StringTerm(uint32_t kind_, std::string text) : Term(kind_), m_text(std::move(text)) {}

bool StringTerm::IsTrue() const { return m_text == "true"; }
bool StringTerm::IsFalse() const { return m_text == "false"; }
int64_t StringTerm::AsInteger() const { return text_to_integer(m_text.c_str()); }
double StringTerm::AsDouble() const { return text_to_double(m_text.c_str()); }

void StringTerm::ToBlob(Blob& out) const {
  out = Blob(m_text.data(), static_cast<uint32_t>(m_text.size()), kind == KIND_URI ? TYPE_URI : TYPE_RAW);
}

Variable::Variable(const char* name, uint32_t slot) : StringTerm(KIND_VARIABLE, name), m_slot(slot) {}

// The value is copied first, so the parameter does not depend on the caller's buffer. A second
// call replaces the earlier value.
bool Variable::SetValue(const Blob& value) {
  Blob copy;
  copy.Copy(value);
  m_bound = new BlobTerm(std::move(copy));
  return true;
}

// A bound parameter wins over the binding. When nothing supplies a value the variable returns
// itself, so a caller can get an unresolved variable back rather than null.
void Variable::Evaluate(SR<Expr>& out, ExecutionContext& ctx) {
  if (m_bound) {
    out = m_bound.get();
    return;
  }
  Binding* b = ctx.BindingAt(m_slot);
  if (!b || b->scope < 0) {
    if (b && b->value)
      out = b->value;
    else
      out = this;
    return;
  }
  // Scope and position are those of the first pattern that names the variable, recorded by
  // Scope::BindPosition; the value is read from there.
  Expr* v = ctx.ValueAt(b->scope, b->position);
  if (v)
    out = v;
  else
    out = this;
}

// Besides answering, this hands a bound parameter to the binding. A parameter needs no row, hence
// 0; -1 means that no scope solves the variable, and the planner then refuses the filter.
int32_t Variable::RequiredScope(ExecutionContext& ctx) {
  Binding* b = ctx.BindingAt(m_slot);
  if (m_bound) {
    if (b && !b->value) b->value = m_bound.get();
    return 0;
  }
  return b ? b->scope : -1;
}

// ---- BlobTerm --------------------------------------------------------------

BlobTerm::BlobTerm(Blob&& value) : Term(value.type == TYPE_URI ? KIND_URI : KIND_LITERAL) {
  // The value outlives the row it came from: a view (of a page, of a
  // caller's buffer) is copied, never kept.
  if (value.owned)
    m_value.Move(value);
  else
    m_value.Copy(value);
}

// Keeps the caller's pointer instead of copying, so the bytes must outlive this term.
BlobTerm::BlobTerm(const Blob& view, InPlace)
    : Term(view.type == TYPE_URI ? KIND_URI : KIND_LITERAL), m_value(view.data, view.size, view.type) {}

std::string BlobTerm::_Text() const {
  // The number parsers need a terminated string, which a blob is not, hence the copy. Anything
  // above 30 bytes becomes an empty text, which AsInteger reads as 0.
  if (!m_value.data || m_value.size > 30) return std::string();
  return std::string(reinterpret_cast<const char*>(m_value.data), m_value.size);
}

bool BlobTerm::IsTrue() const { return m_value.size == 4 && std::memcmp(m_value.data, "true", 4) == 0; }
bool BlobTerm::IsFalse() const { return m_value.size == 5 && std::memcmp(m_value.data, "false", 5) == 0; }

int64_t BlobTerm::AsInteger() const {
  // Converted on the first call and kept; the flag tells a stored 0 from a value not yet computed.
  if (!(flags & HasInteger)) {
    m_integer = text_to_integer(_Text().c_str());
    const_cast<BlobTerm*>(this)->flags |= HasInteger;
  }
  return m_integer;
}

double BlobTerm::AsDouble() const {
  if (!(flags & HasDouble)) {
    m_double = text_to_double(_Text().c_str());
    const_cast<BlobTerm*>(this)->flags |= HasDouble;
  }
  return m_double;
}

void BlobTerm::ToBlob(Blob& out) const { out.Copy(m_value); }

// ---- BooleanTerm, DoubleTerm, IntegerTerm ---------------------------------

BooleanTerm* BooleanTerm::Get(bool value) {
  // Made together on first use; each keeps one reference for the process.
  struct Pair {
    BooleanTerm* t;
    BooleanTerm* f;
    // The extra reference keeps the count above zero when callers drop theirs, so the shared terms
    // are not deleted.
    Pair() : t(new BooleanTerm(true)), f(new BooleanTerm(false)) {
      t->AddRef();
      f->AddRef();
    }
  };
  static Pair* pair = new Pair();
  return value ? pair->t : pair->f;
}

void BooleanTerm::ToBlob(Blob& out) const { out = Blob(m_value ? "true" : "false", 0); }

int64_t DoubleTerm::AsInteger() const {
  // Casting NaN or an out-of-range double to an integer is undefined, so these cases leave first.
  // The upper constant rounds to 2^63, the first double that does not fit, hence >=. The cast
  // drops the fraction: -2.7 gives -2.
  if (std::isnan(m_value)) return 0;
  if (m_value >= 9223372036854775807.0) return INT64_MAX;
  if (m_value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(m_value);
}

void DoubleTerm::ToBlob(Blob& out) const {
  char text[64];
  text::FormatGeneral(text, sizeof text, m_value, 11);
  owned_text(out, text, XSD_DECIMAL);
}

void IntegerTerm::ToBlob(Blob& out) const {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(m_value));
  owned_text(out, text, XSD_DECIMAL);
}

// ---- Tuple -----------------------------------------------------------------

void Tuple::Append(Expr* element) {
  // A null element is stored as an empty entry and keeps its position; the loops over elements
  // here skip such entries.
  elements.emplace_back(element);
  _Grow(element);
}

// The result may be a tuple nobody holds yet, so the caller must store it in a counted pointer. It
// is null when both arguments are.
Tuple* Tuple::AppendOrCreate(Tuple* tuple, Expr* element) {
  if (!element) return tuple;
  if (!tuple) tuple = new Tuple();
  tuple->Append(element);
  return tuple;
}

// Elements without a value are dropped, so later ones move up: three elements with an empty second
// give a tuple of two. With no values at all the result is null.
void Tuple::Evaluate(SR<Expr>& out, ExecutionContext& ctx) {
  SR<Tuple> result;
  for (auto& e : elements) {
    if (!e) continue;
    SR<Expr> v;
    e->Evaluate(v, ctx);
    if (!v) continue;
    if (!result) result = new Tuple();
    result->Append(v.get());
  }
  out = result;
}

// The answer is the latest scope any element needs: elements needing scopes 0 and 2 give 2. An
// empty tuple gives -1 and counts as constant.
int32_t Tuple::RequiredScope(ExecutionContext& ctx) {
  int32_t scope = -1;
  bool constant = true;
  for (auto& e : elements) {
    if (!e) continue;
    int32_t s = e->RequiredScope(ctx);
    if (s > scope) scope = s;
    // Tested after the element's RequiredScope, which may have just set the flag, as this method
    // does for nested tuples. The loop variable is a reference, so the computed value replaces the
    // expression in the tuple.
    if (e->flags & Constant) {
      SR<Expr> v;
      e->Evaluate(v, ctx);
      if (v) e = v;
    } else {
      constant = false;
    }
  }
  if (constant) flags |= Constant;
  return scope;
}

// ---- structural nodes ------------------------------------------------------

TriplePattern::TriplePattern(Expr* s, Expr* p, Expr* o) : Expr(KIND_NONE), subject(s), predicate(p), object(o) {
  _Grow(s);
  _Grow(p);
  _Grow(o);
}

void TriplePattern::Evaluate(SR<Expr>& out, ExecutionContext&) { out = nullptr; }

Point::Point(Expr* first, Expr* second, Expr* third) : Expr(KIND_NONE), terms{first, second, third} {}

void Point::Evaluate(SR<Expr>& out, ExecutionContext&) { out = nullptr; }

CreateSpatialIndex::CreateSpatialIndex(Expr* name_, Point* first_, Point* second_, bool create_)
    : Expr(KIND_NONE), create(create_ ? 1 : 0), name(name_), first(first_), second(second_) {}

SpatialRule::SpatialRule(Expr* name_, Expr* ranges_, Expr* variable_)
    : Expr(KIND_SPATIAL), name(name_), variable(variable_), ranges(ranges_ ? ranges_->AsTuple() : nullptr) {
  _Grow(ranges.get());
}

void SpatialRule::Evaluate(SR<Expr>& out, ExecutionContext&) { out = nullptr; }

RangeAtom::RangeAtom(Expr* low_, Expr* high_) : Expr(KIND_DOTDOT), low(low_), high(high_) {
  _Grow(low_);
  _Grow(high_);
}

void RangeAtom::Evaluate(SR<Expr>& out, ExecutionContext& ctx) {
  SR<Tuple> t = new Tuple();
  SR<Expr> l, h;
  if (low) low->Evaluate(l, ctx);
  if (high) high->Evaluate(h, ctx);
  // Both bounds are appended even when null, so entry 0 is the low one and entry 1 the high one.
  t->Append(l.get());
  t->Append(h.get());
  out = t;
}

Row::Row(int32_t count_) : Expr(KIND_NONE), values(count_ > 0 ? count_ : 0), count(count_ > 0 ? count_ : 0) {}

void Row::Evaluate(SR<Expr>& out, ExecutionContext&) { out = nullptr; }

// Sums are told apart by node address. The first request adds a null entry, which shows the caller
// that nothing has been accumulated yet.
SR<Expr>& Row::Accumulator(const SumExpr* sum) {
  for (auto& s : m_sums)
    if (s.first == sum) return s.second;
  m_sums.emplace_back(sum, nullptr);
  return m_sums.back().second;
}

}  // namespace tvr::skiv
