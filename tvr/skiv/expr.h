// The query model: a compiled query is a tree of reference-counted nodes.
// Every node has a kind (a token code, tvr/skiv/kinds.h, or 0 for structural
// nodes) and flags. The grammar builds the tree, the planner folds constants
// in place, the executor evaluates it once per solution, and every node
// prints itself.
//
// Counting: a new node has count 0; each SR that holds it adds one, and the
// release that brings the count back to 0 destroys it. Counts are atomic;
// everything else in a node belongs to the one thread that compiles or
// executes the query.
//
// Values are Term nodes. Evaluate never fails: an expression that has no
// value (a null operand, a division by zero, ...) leaves `out` null.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tvr/blob.h"
#include "tvr/export.h"
#include "tvr/sharable.h"
#include "tvr/skiv/kinds.h"

namespace tvr {
class Report;
}

namespace tvr::skiv {

class ExecutionContext;
class Scope;
class Term;
class Tuple;
class Factory;

// Nodes are held by tvr::SR (tvr/sharable.h), which counts them through
// their own AddRef and Release.
using tvr::SR;

class TVR_API Expr {
 public:
  enum Flags : uint32_t {
    HasDouble = 1,
    HasInteger = 2,
    Constant = 4,
    HighInclusive = 0x10000000,  // BetweenExpr
    LowInclusive = 0x20000000,   // BetweenExpr
  };

  virtual ~Expr();
  virtual Term* AsTerm();
  virtual Tuple* AsList();
  virtual Tuple* AsTuple();
  // The node's value for the current solution; null when it has none.
  virtual void Evaluate(SR<Expr>& out, ExecutionContext& ctx);
  // The deepest WHERE scope the expression needs (0: none, -1: a variable
  // that nothing solves); folds constant children on the way.
  virtual int32_t RequiredScope(ExecutionContext& ctx);
  virtual Report& Print(Report& r) const = 0;
  virtual void MakeSolver(uint32_t scopeIndex, Scope& scope, ExecutionContext& ctx);
  virtual uint32_t VariableIndex() const;
  // The value as a Blob; the base leaves `out` empty.
  virtual void ToBlob(Blob& out) const;

  const Term* AsTerm() const { return const_cast<Expr*>(this)->AsTerm(); }
  const Tuple* AsTuple() const { return const_cast<Expr*>(this)->AsTuple(); }

  void AddRef() const { m_cRef.fetch_add(1, std::memory_order_relaxed); }
  uint32_t Release() const {
    uint32_t n = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }
  uint32_t RefCount() const { return m_cRef.load(std::memory_order_relaxed); }

  uint32_t kind;
  uint32_t flags;
  // Height of the subtree (a leaf is 1). The compile context refuses trees
  // too tall to destroy, print or evaluate by recursion.
  uint32_t depth = 1;

 protected:
  explicit Expr(uint32_t kind_, uint32_t flags_ = 0) : kind(kind_), flags(flags_) {}
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;
  void _Grow(const Expr* child) {
    if (child && child->depth + 1 > depth) depth = child->depth + 1;
  }

 private:
  mutable std::atomic<uint32_t> m_cRef{0};
};

TVR_API Report& operator<<(Report& r, const Expr& e);

// The value nodes.
class TVR_API Term : public Expr {
 public:
  Term* AsTerm() override { return this; }
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  virtual bool IsTrue() const = 0;
  virtual bool IsFalse() const = 0;
  virtual int64_t AsInteger() const = 0;
  virtual double AsDouble() const = 0;

 protected:
  using Expr::Expr;
};

// The bytes of the node's ToBlob as text (empty for a null node).
TVR_API std::string ToString(const Expr* node);

class TVR_API StringTerm : public Term {
 public:
  // kind 264 (IRI), 265 (literal) or 283 (prefix name).
  StringTerm(uint32_t kind, const char* text);
  StringTerm(uint32_t kind, std::string text);
  bool IsTrue() const override;
  bool IsFalse() const override;
  int64_t AsInteger() const override;
  double AsDouble() const override;
  void ToBlob(Blob& out) const override;  // a view of the text
  Report& Print(Report& r) const override;
  const std::string& Text() const { return m_text; }

 protected:
  std::string m_text;
};

class BlobTerm;

class TVR_API Variable : public StringTerm {
 public:
  Variable(const char* name, uint32_t slot);
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  int32_t RequiredScope(ExecutionContext& ctx) override;
  uint32_t VariableIndex() const override { return m_slot; }
  // Makes an owned copy of the value the bound parameter. Always true.
  bool SetValue(const Blob& value);
  const SR<BlobTerm>& BoundValue() const { return m_bound; }
  const std::string& Name() const { return m_text; }
  uint32_t Slot() const { return m_slot; }

 private:
  uint32_t m_slot;
  SR<BlobTerm> m_bound;
};

class TVR_API BlobTerm : public Term {
 public:
  // Kind 264 for a URI (type 1), 265 otherwise. Takes an owned Blob over;
  // a view is copied, so the value always belongs to the node.
  explicit BlobTerm(Blob&& value);
  bool IsTrue() const override;
  bool IsFalse() const override;
  int64_t AsInteger() const override;  // cached (HasInteger)
  double AsDouble() const override;    // cached (HasDouble)
  void ToBlob(Blob& out) const override;  // an owned copy
  Report& Print(Report& r) const override;
  const Blob& Value() const { return m_value; }

 protected:
  // Keeps a view over bytes that the derived node holds for its whole life
  // (the executor's fetched terms keep theirs in the same allocation).
  struct InPlace {};
  BlobTerm(const Blob& view, InPlace);

 private:
  // The text the conversions read: the bytes when there are at most 30.
  std::string _Text() const;
  Blob m_value;
  mutable double m_double = 0.0;
  mutable int64_t m_integer = 0;
};

class TVR_API BooleanTerm : public Term {
 public:
  // The two shared instances, made on first use and never freed.
  static BooleanTerm* Get(bool value);
  bool IsTrue() const override { return m_value != 0; }
  bool IsFalse() const override { return m_value == 0; }
  int64_t AsInteger() const override { return m_value; }
  double AsDouble() const override { return m_value; }
  void ToBlob(Blob& out) const override;
  Report& Print(Report& r) const override;
  virtual std::string ToString() const { return m_value ? "true" : "false"; }
  bool Value() const { return m_value != 0; }

 private:
  explicit BooleanTerm(bool value) : Term(KIND_BOOLEAN, Constant | HasInteger), m_value(value) {}
  uint8_t m_value;
};

class TVR_API DoubleTerm : public Term {
 public:
  explicit DoubleTerm(double value) : Term(KIND_NUMBER, Constant | HasDouble), m_value(value) {}
  bool IsTrue() const override { return m_value != 0.0; }
  bool IsFalse() const override { return m_value == 0.0; }
  // Truncated toward zero, saturating at the 64-bit bounds; NaN gives 0.
  int64_t AsInteger() const override;
  double AsDouble() const override { return m_value; }
  void ToBlob(Blob& out) const override;  // "%.11g", type 10
  Report& Print(Report& r) const override;
  double Value() const { return m_value; }

 private:
  double m_value;
};

class TVR_API IntegerTerm : public Term {
 public:
  explicit IntegerTerm(int64_t value) : Term(KIND_INTEGER, Constant), m_value(value) {}
  bool IsTrue() const override { return m_value != 0; }
  bool IsFalse() const override { return m_value == 0; }
  int64_t AsInteger() const override { return m_value; }
  double AsDouble() const override { return static_cast<double>(m_value); }
  void ToBlob(Blob& out) const override;  // "%lld", type 10
  Report& Print(Report& r) const override;
  int64_t Value() const { return m_value; }

 private:
  int64_t m_value;
};

class TVR_API Tuple : public Term {
 public:
  Tuple() : Term(KIND_TUPLE) {}
  Tuple* AsList() override { return this; }
  Tuple* AsTuple() override { return this; }
  // A new tuple of the elements' non-null values; null when none gave one.
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  int32_t RequiredScope(ExecutionContext& ctx) override;
  bool IsTrue() const override { return false; }
  bool IsFalse() const override { return false; }
  int64_t AsInteger() const override { return 0; }
  double AsDouble() const override { return 0.0; }
  Report& Print(Report& r) const override;

  void Append(Expr* element);
  // A null element leaves the tuple as it is (possibly null); otherwise a
  // null tuple becomes a new one, and the element is appended.
  static Tuple* AppendOrCreate(Tuple* tuple, Expr* element);

  size_t Size() const { return elements.size(); }
  Expr* At(size_t i) const { return elements[i].get(); }

  std::vector<SR<Expr>> elements;
};

class TVR_API Select : public Expr {
 public:
  Select() : Expr(KIND_SELECT) {}
  Report& Print(Report& r) const override;

  SR<Tuple> projection;
  SR<Tuple> where;
  SR<Expr> limit;
  SR<Tuple> groupBy;
  SR<Tuple> filters;
  uint32_t variableCount = 0;
};

class TVR_API TriplePattern : public Expr {
 public:
  TriplePattern(Expr* s, Expr* p, Expr* o);
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  Report& Print(Report& r) const override;
  // Binds the subject, predicate and object positions of the scope.
  void MakeSolver(uint32_t scopeIndex, Scope& scope, ExecutionContext& ctx) override;

  SR<Expr> subject;
  SR<Expr> predicate;
  SR<Expr> object;
  uint8_t optional = 0;

  // The identifier of a constant position, located once and kept across
  // executions while the stamp of the dictionaries it came from holds
  // (only found terms are kept: an add leaves the stamp). Written by one
  // thread at a time (the one that set stamp to kWriting) and read only
  // between two equal loads of stamp, so racing executions stay sound.
  struct KeptId {
    static constexpr uint64_t kEmpty = 0;
    static constexpr uint64_t kWriting = 1;
    std::atomic<uint64_t> stamp{kEmpty};
    std::atomic<uint64_t> id{0};
  };
  KeptId kept[3];
};

class TVR_API BinaryExpr : public Expr {
 public:
  BinaryExpr(Expr* left, Expr* right, uint32_t op);
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  int32_t RequiredScope(ExecutionContext& ctx) override;
  Report& Print(Report& r) const override;

  SR<Expr> left;
  SR<Expr> right;
};

class TVR_API UnaryExpr : public Expr {
 public:
  UnaryExpr(Expr* operand, uint32_t op);
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  int32_t RequiredScope(ExecutionContext& ctx) override;
  Report& Print(Report& r) const override;

  SR<Expr> operand;
};

class TVR_API SumExpr : public Expr {
 public:
  explicit SumExpr(Expr* argument);
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  int32_t RequiredScope(ExecutionContext& ctx) override;
  Report& Print(Report& r) const override;

  SR<Expr> argument;
};

class TVR_API AsExpr : public Expr {
 public:
  AsExpr(Expr* expression, Expr* variable);
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  int32_t RequiredScope(ExecutionContext& ctx) override;
  Report& Print(Report& r) const override;

  SR<Expr> expression;
  SR<Expr> variable;
};

class TVR_API IfExpr : public Expr {
 public:
  IfExpr(Expr* condition, Expr* then, Expr* otherwise);
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  int32_t RequiredScope(ExecutionContext& ctx) override;
  Report& Print(Report& r) const override;

  SR<Expr> condition;
  SR<Expr> then;
  SR<Expr> otherwise;
};

class TVR_API BetweenExpr : public Expr {
 public:
  BetweenExpr(Expr* value, Expr* low, Expr* high);
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  // Caches lowValue and highValue from the bounds, evaluated now.
  int32_t RequiredScope(ExecutionContext& ctx) override;
  Report& Print(Report& r) const override;
  // Whether a value lies in the cached bounds (a NaN never does).
  bool Inside(double d) const {
    return (lowValue < d && d < highValue) || ((flags & LowInclusive) && d == lowValue) ||
           ((flags & HighInclusive) && d == highValue);
  }

  SR<Expr> value;
  SR<Expr> low;
  SR<Expr> high;
  double lowValue = 0.0;
  double highValue = 0.0;
  // The bounds have been cached (by planning or by the first evaluation).
  bool boundsCached = false;

 private:
  void _CacheBounds(ExecutionContext& ctx);
};

class NativeCall;
using NativeFunction = void (*)(SR<Expr>& out, ExecutionContext& ctx, const Tuple* arguments);

class TVR_API NativeCall : public Expr {
 public:
  NativeCall(const char* name, NativeFunction function);
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  int32_t RequiredScope(ExecutionContext& ctx) override;
  Report& Print(Report& r) const override;
  // Keeps the list's AsTuple as the arguments; returns this call.
  NativeCall* SetArguments(Expr* list);

  SR<Tuple> arguments;
  NativeFunction function;
  std::string name;
};

class TVR_API Point : public Expr {
 public:
  Point(Expr* first, Expr* second, Expr* third);
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  Report& Print(Report& r) const override;

  SR<Expr> terms[3];
};

class TVR_API CreateSpatialIndex : public Expr {
 public:
  CreateSpatialIndex(Expr* name, Point* first, Point* second, bool create);
  Report& Print(Report& r) const override;
  // Builds (CREATE) or refreshes (UPDATE) the index in the context's graph;
  // the value is always null.
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  // The same; false when there is no graph or the graph could not build it.
  bool Apply(ExecutionContext& ctx);

  uint8_t create;
  SR<Expr> name;
  SR<Point> first;
  SR<Point> second;
};

class TVR_API SpatialRule : public Expr {
 public:
  // Keeps the range list's AsTuple.
  SpatialRule(Expr* name, Expr* ranges, Expr* variable);
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  Report& Print(Report& r) const override;
  // Gives the scope a box-index solver and solves the variable at position
  // 0 when no earlier element does.
  void MakeSolver(uint32_t scopeIndex, Scope& scope, ExecutionContext& ctx) override;

  SR<Expr> name;
  SR<Expr> variable;
  SR<Tuple> ranges;
};

class TVR_API RangeAtom : public Expr {
 public:
  RangeAtom(Expr* low, Expr* high);
  // A tuple of the low and the high value (a missing one appended as null).
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  Report& Print(Report& r) const override;

  SR<Expr> low;
  SR<Expr> high;
};

class SumExpr;

class TVR_API Row : public Expr {
 public:
  explicit Row(int32_t count);
  void Evaluate(SR<Expr>& out, ExecutionContext& ctx) override;
  Report& Print(Report& r) const override;

  // The running sum of one SUM node in this row (null before its first
  // value). Each SUM has its own, so two SUMs in one expression, or a SUM
  // inside arithmetic, add up independently.
  SR<Expr>& Accumulator(const SumExpr* sum);

  std::vector<SR<Expr>> values;
  int32_t count;

 private:
  std::vector<std::pair<const SumExpr*, SR<Expr>>> m_sums;
};

// Total order of two values: numeric when either is a number, else by Blob.
// -1, 0 or 1; a NaN compares equal to everything.
TVR_API int Compare(const Expr& a, const Expr& b);

// The one native function: the integer value of its single argument.
TVR_API void NativeInt64(SR<Expr>& out, ExecutionContext& ctx, const Tuple* arguments);

}  // namespace tvr::skiv
