// Printed forms of the query-model nodes. Printing never changes a node.
#include "tvr/report.h"
#include "tvr/skiv/expr.h"

namespace tvr::skiv {

namespace {

// A missing child prints as nothing, and the report comes back either way, so callers can chain
// the next separator onto the call without testing for null.
Report& put(Report& r, const SR<Expr>& e) { return e ? e->Print(r) : r; }

// Kinds without a named case are taken as the character code of the operator itself. That text is
// built in the caller's two-byte array, so the returned pointer is good only while that array
// lives.
const char* op_text(uint32_t kind, char (&one)[2]) {
  switch (kind) {
    case KIND_NE: return "!=";
    case KIND_EQ: return "==";
    case KIND_LE: return "<=";
    case KIND_LT: return "<";
    case KIND_AND: return "&&";
    case KIND_OR: return "||";
    default:
      one[0] = static_cast<char>(kind);
      one[1] = 0;
      return one;
  }
}

}  // namespace

Report& operator<<(Report& r, const Expr& e) { return e.Print(r); }

// The kind picks the delimiters. The text goes in as an argument, not as the format, so a percent
// sign in it prints as it stands.
Report& StringTerm::Print(Report& r) const {
  const char* format = kind == KIND_LITERAL ? "\"%s\"" : kind == KIND_URI ? "<%s>" : kind == KIND_VARIABLE ? "?%s" : "%s";
  return r.Printf(format, m_text.c_str());
}

Report& BlobTerm::Print(Report& r) const { return r << BlobAsNode(m_value); }

Report& BooleanTerm::Print(Report& r) const { return r << (m_value ? "true" : "false"); }

Report& DoubleTerm::Print(Report& r) const { return r << m_value; }

Report& IntegerTerm::Print(Report& r) const { return r << static_cast<long long>(m_value); }

// A null element ends the list: {a, b, null, c} prints as "a, b".
Report& Tuple::Print(Report& r) const {
  for (size_t i = 0; i < elements.size(); ++i) {
    if (!elements[i]) break;
    if (i) r << ", ";
    elements[i]->Print(r);
  }
  return r;
}

Report& BinaryExpr::Print(Report& r) const {
  char one[2];
  r << "(";
  put(r, left) << op_text(kind, one);
  return put(r, right) << ")";
}

Report& UnaryExpr::Print(Report& r) const {
  // The kind is printed as one character, so it must be a character code here. The cast below
  // hands the array over as a terminated string.
  char one[2] = {static_cast<char>(kind), 0};
  r << "(" << static_cast<const char*>(one);
  return put(r, operand) << ")";
}

Report& SumExpr::Print(Report& r) const {
  r << "SUM(";
  return put(r, argument) << ")";
}

Report& AsExpr::Print(Report& r) const {
  r << "(";
  put(r, expression) << " AS ";
  return put(r, variable) << ")";
}

Report& IfExpr::Print(Report& r) const {
  r << "IF(";
  put(r, condition) << ",";
  put(r, then) << ",";
  return put(r, otherwise) << ")";
}

// The value is printed twice, once for each bound. With only the low side inclusive, a value ?x
// between 1 and 5 reads (1<=?x && ?x<5).
Report& BetweenExpr::Print(Report& r) const {
  r << "(";
  put(r, low) << ((flags & LowInclusive) ? "<=" : "<");
  put(r, value) << " && ";
  put(r, value) << ((flags & HighInclusive) ? "<=" : "<");
  return put(r, high) << ")";
}

// A call without an argument tuple still prints its empty parentheses.
Report& NativeCall::Print(Report& r) const {
  r << name.c_str() << "(";
  if (arguments) arguments->Print(r);
  return r << ")";
}

Report& TriplePattern::Print(Report& r) const {
  if (optional) r << "OPTIONAL {";
  put(r, subject) << " ";
  put(r, predicate) << " ";
  put(r, object);
  if (optional) r << "}";
  return r;
}

Report& Point::Print(Report& r) const {
  r << "(";
  put(r, terms[0]) << " ";
  put(r, terms[1]) << " ";
  return put(r, terms[2]) << ")";
}

Report& RangeAtom::Print(Report& r) const {
  put(r, low) << "..";
  return put(r, high);
}

Report& SpatialRule::Print(Report& r) const {
  r << "WITH SPATIAL INDEX ";
  // A rule without a name says so in the output, while a missing range list just leaves the
  // parentheses empty.
  if (name)
    name->Print(r);
  else
    r << "<undefined>";
  r << " INSIDE(";
  if (ranges) {
    for (size_t i = 0; i < ranges->elements.size(); ++i) {
      if (!ranges->elements[i]) break;
      if (i) r << " ";
      ranges->elements[i]->Print(r);
    }
  }
  r << ") => ";
  return put(r, variable);
}

Report& CreateSpatialIndex::Print(Report& r) const {
  r << "CREATE SPATIAL INDEX ";
  put(r, name) << " ";
  put(r, first) << " ";
  return put(r, second) << endl;
}

Report& Select::Print(Report& r) const {
  r << "SELECT";
  // The projection, patterns, filters and grouping may each be absent, and each list stops at its
  // first null entry, like a printed tuple.
  if (projection)
    for (auto& e : projection->elements) {
      if (!e) break;
      r << " ";
      e->Print(r);
    }
  r << "\nWHERE {";
  if (where)
    for (size_t i = 0; i < where->elements.size(); ++i) {
      if (!where->elements[i]) break;
      // The separator goes before a pattern, not after it, so the last one has no trailing dot.
      if (i) r << ".\n";
      where->elements[i]->Print(r);
    }
  if (filters)
    for (auto& f : filters->elements) {
      if (!f) break;
      r << " FILTER (";
      f->Print(r) << ")\n";
    }
  r << " }\n";
  // An empty grouping list is treated like an absent one, so no bare GROUP BY appears.
  if (groupBy && !groupBy->elements.empty()) {
    r << "GROUP BY";
    for (auto& e : groupBy->elements) {
      if (!e) break;
      r << " ";
      e->Print(r);
    }
    r << "\n";
  }
  if (limit) {
    r << " LIMIT ";
    limit->Print(r);
  }
  return r;
}

// Values are parted by spaces and the last one is followed by a newline, so a row without values
// prints nothing at all.
Report& Row::Print(Report& r) const {
  for (size_t i = 0; i < values.size(); ++i) {
    const SR<Expr>& v = values[i];
    // A null slot stands for a value that could not be computed. A slot that still holds a
    // variable was never bound; the cheap kind test comes first and the cast confirms the type.
    if (!v)
      r << "--cannot-evaluate--";
    else if (v->kind == KIND_VARIABLE && dynamic_cast<const Variable*>(v.get()))
      v->Print(r) << "(unbound)";
    else
      v->Print(r);
    r << (i + 1 == values.size() ? "\n" : " ");
  }
  return r;
}

}  // namespace tvr::skiv
