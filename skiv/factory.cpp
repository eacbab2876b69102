/*
 * Turns query text into a Select tree, or into null once an error has been counted. Compile sets
 * up the scanner and runs the parser, which calls back into the same Factory: value builders make
 * terms from token text, and the grammar actions hang patterns and filters on m_query. Nodes stay
 * referenced by m_kept until parsing ends, so a node dropped by an error is still freed. Errors
 * are printed and counted in m_errors while parsing goes on; only a scanner failure leaves early,
 * by a long jump back into Compile. A last pass splits AND filters into separate ones.
 */
#include "tvr/skiv/factory.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "base/number_text.h"
#include "skiv/scan.h"
#include "tvr/crash.h"

namespace tvr::skiv {

Factory::Factory() = default;

Factory::~Factory() = default;

// The length has to fit the int m_sourceLength, hence the check before anything is created. The
// errors tested at the end include those counted by builders during a parse that otherwise ran
// through, so a tree can exist and still not be returned. The factory keeps its own reference to
// the query it returns.
SR<Select> Factory::Compile(const char* text) {
  if (!text) text = "";
  size_t n = std::strlen(text);
  if (n > static_cast<size_t>(INT_MAX) - 2) {
    std::fprintf(stderr, "** query text too long (%zu bytes)\n", n);
    ++m_errors;
  } else if (scan::Create(this, &m_scanner)) {
    std::jmp_buf bail;
    m_bail = &bail;
    m_source = text;
    m_sourceLength = static_cast<int>(n);
    // A fatal scanner error jumps back here; the frames it leaves (parser,
    // scanner) hold only plain values, and the scanner is destroyed below.
    if (setjmp(bail) == 0) {
      // Memory that runs out while parsing fails the compile; the scanner
      // is still destroyed below.
      try {
        m_buffer = scan::ScanBytes(m_scanner, m_source, m_sourceLength);
        scan::SetLine(m_scanner, 1);
        tvr_skiv_parse(this);
      } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "** out of memory compiling the query\n");
        ++m_errors;
      }
      if (m_buffer) scan::DeleteBuffer(m_scanner, m_buffer);
    }
    // The jump buffer lives in this frame, so the pointer to it must not outlast the parse.
    m_bail = nullptr;
    m_buffer = nullptr;
    scan::Destroy(m_scanner);
    m_scanner = nullptr;
  } else {
    std::fprintf(stderr, "** out of memory creating the query scanner\n");
    ++m_errors;
  }
  // The token text pointed into the scanner's buffer.
  m_tokenText = nullptr;
  m_tokenLength = 0;
  // Nodes that nothing attached (left over by an error) go now.
  m_kept.clear();
  // Variables are numbered by m_counter as they first appear, so its value here is one past the
  // highest number given out.
  if (m_query) m_query->variableCount = m_counter;
  if (m_errors != 0 || !m_query) return nullptr;
  FlattenFilters(m_query.get());
  return m_query;
}

// Does not return. The error is counted before the jump because Compile, once landed, learns of
// the failure only from m_errors. Without a jump target set by a running Compile there is nowhere
// to go, so the process is stopped.
void Factory::ScannerFailed(const char* message) {
  std::fprintf(stderr, "** %s\n", message ? message : "scanner failure");
  ++m_errors;
  if (!m_bail) crash(__FILE__, __LINE__, "m_bail");
  std::longjmp(*m_bail, 1);
}

void Factory::_Keep(Expr* node) {
  if (node) m_kept.emplace_back(node);
}

// The node is kept before its depth is tested, so a rejected one is still released with m_kept. A
// shallow false term takes its place, which lets the parser carry on; m_tooDeep limits the message
// to one, and that one error already makes Compile return null.
Expr* Factory::Grow(Expr* node, const Location& where) {
  _Keep(node);
  if (!node || node->depth <= MAX_EXPRESSION_DEPTH) return node;
  if (!m_tooDeep) SyntaxError(&where, "expression nested too deeply");
  m_tooDeep = true;
  return BooleanTerm::Get(false);
}

// Columns are inclusive: with m_column at 5, a token of length 3 spans 5 to 7 and the next starts
// at 8. The token text is pointed to, not copied, for use by SyntaxError.
void Factory::UpdateLocation(Location* location, const char* text, uint32_t length, uint32_t line) {
  location->first_line = static_cast<int32_t>(line);
  location->first_column = static_cast<int32_t>(m_column);
  location->last_line = static_cast<int32_t>(line);
  location->last_column = static_cast<int32_t>(m_column + length - 1);
  m_tokenText = text;
  m_tokenLength = length;
  if (line == m_line)
    m_column += length;
  else
    m_column = 1;
  m_line = line;
}

void Factory::SyntaxError(const Location* l, const char* message) {
  Location here;
  if (!l) l = &here;
  std::fprintf(stderr, "** syntax error near %d:%d..%d:%d %s %.*s\n", l->first_line, l->first_column, l->last_line,
               l->last_column, message ? message : "", static_cast<int>(m_tokenText ? m_tokenLength : 0),
               m_tokenText ? m_tokenText : "");
  ++m_errors;
}

// ---- value builders ------------------------------------------------------

int Factory::MakeIri(Expr*& value, const char* text) {
  value = Keep(new StringTerm(KIND_URI, text));
  return KIND_URI;
}

// Every mention of a variable yields the same node, so ?a ?b ?a makes two variables and uses two
// numbers. Variables are owned by m_variables rather than m_kept, and so survive the clearing at
// the end of Compile.
int Factory::MakeIriOrVariable(Expr*& value, const char* text, uint32_t length, uint32_t kind) {
  std::string name(text, length);
  if (kind != KIND_VARIABLE) {
    value = Keep(new StringTerm(kind, std::move(name)));
    return static_cast<int>(kind);
  }
  auto found = m_variables.find(name);
  if (found != m_variables.end()) {
    value = found->second.get();
    return KIND_VARIABLE;
  }
  Variable* v = new Variable(name.c_str(), m_counter++);
  m_variables.emplace(std::move(name), v);
  value = v;
  return KIND_VARIABLE;
}

int Factory::MakeLiteral(Expr*& value, const char* text, uint32_t length, bool decode) {
  if (!decode) {
    value = Keep(new StringTerm(KIND_LITERAL, std::string(text, length)));
    return KIND_LITERAL;
  }
  std::string decoded(length, '\0');
  uint32_t n = UnescapeLiteral(decoded.data(), text, length);
  // A valid escape yields one byte, so non-empty text decodes to at least one; zero is a failure
  // unless the literal was empty. The raw text then stands in, giving the parser a value to go on
  // with.
  if (n == 0 && length != 0) {
    std::fprintf(stderr, "invalid escape sequence: \"%.*s\"\n", static_cast<int>(length), text);
    ++m_errors;
    decoded.assign(text, length);
  } else {
    decoded.resize(n);
  }
  value = Keep(new StringTerm(KIND_LITERAL, std::move(decoded)));
  return KIND_LITERAL;
}

int Factory::MakeInteger(Expr*& value, const char* text, int base) {
  // Read as a signed 32-bit number: out-of-range values take the nearer bound.
  errno = 0;
  long long v = std::strtoll(text, nullptr, base);
  // Applies to hexadecimal too: FFFFFFFF in base 16 becomes 2147483647, not -1.
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  value = Keep(new IntegerTerm(v));
  return KIND_INTEGER;
}

int Factory::MakeNumber(Expr*& value, const char* text) {
  value = Keep(new DoubleTerm(text::ParseDouble(text)));
  return KIND_NUMBER;
}

int Factory::MakeBoolean(Expr*& value, bool truth) {
  value = BooleanTerm::Get(truth);
  return KIND_BOOLEAN;
}

// Splits at the first colon, so with ex mapped to A, ex:b:c becomes A followed by b:c. The prefix
// must be recorded before the name is expanded. On failure value is left untouched.
int Factory::ExpandPrefixedName(Expr*& value, const char* text, uint32_t length) {
  std::string_view token(text, length);
  size_t colon = token.find(':');
  auto found = m_prefixes.find(std::string(token.substr(0, colon)));
  if (colon == std::string_view::npos || found == m_prefixes.end()) {
    std::fprintf(stderr, "** unknown prefix %.*s\n", static_cast<int>(length), text);
    ++m_errors;
    return KIND_PREFIX;
  }
  std::string iri = found->second;
  iri.append(token.substr(colon + 1));
  value = Keep(new StringTerm(KIND_URI, std::move(iri)));
  return KIND_URI;
}

int Factory::MakePrefixId(Expr*& value, const char* text, uint32_t length) {
  value = Keep(new StringTerm(KIND_PREFIX_ID, std::string(text, length)));
  return KIND_PREFIX_ID;
}

// ---- grammar actions -----------------------------------------------------

int Factory::AddPrefix(Expr* prefix, Expr* iri) {
  // A repeated prefix replaces the earlier one; names already expanded keep their text.
  if (prefix && iri) m_prefixes[ToString(prefix)] = ToString(iri);
  return KIND_PREFIX;
}

Select* Factory::NewSelect() {
  m_query = new Select();
  return m_query.get();
}

// Attaches to the query NewSelect made last; before that, the expression is returned unattached.
// The tuple is made on first use, so a query without filters has a null one.
Expr* Factory::AddFilter(Expr* expression) {
  if (m_query && expression) {
    if (!m_query->filters) m_query->filters = new Tuple();
    m_query->filters->Append(expression);
  }
  return expression;
}

TriplePattern* Factory::NewTriple(Expr* subject, Expr* predicate, Expr* object) {
  return Keep(new TriplePattern(subject, predicate, object));
}

Expr* Factory::AddPattern(Expr* pattern) {
  if (m_query && pattern) {
    if (!m_query->where) m_query->where = new Tuple();
    m_query->where->Append(pattern);
  }
  return pattern;
}

void Factory::SetAction(Expr* action) { m_action = action; }

Tuple* Factory::TupleAppend(Expr* tuple, Expr* element) {
  Tuple* t = tuple ? tuple->AsTuple() : nullptr;
  if (!t) t = Keep(new Tuple());
  t->Append(element);
  return t;
}

// ---- lookups and passes --------------------------------------------------

Variable* Factory::FindVariable(const char* name) const {
  if (!name) return nullptr;
  if (*name == '?' || *name == '$') ++name;
  auto found = m_variables.find(name);
  return found == m_variables.end() ? nullptr : found->second.get();
}

// Left goes before right, so (a AND b) AND c is appended as a, b, c.
void AppendConjuncts(SR<Tuple>& tuple, Expr* expression) {
  if (!expression) return;
  if (expression->kind == KIND_AND) {
    if (auto* b = dynamic_cast<BinaryExpr*>(expression)) {
      AppendConjuncts(tuple, b->left.get());
      AppendConjuncts(tuple, b->right.get());
      return;
    }
  }
  if (!tuple) tuple = new Tuple();
  tuple->Append(expression);
}

// The tuple is rebuilt only from the first AND on: for {a, b AND c, d}, a is copied at index 1,
// then b, c and d follow. Without an AND the original stays.
void Factory::FlattenFilters(Select* query) {
  if (!query || !query->filters || query->filters->Size() == 0) return;
  SR<Tuple> flat;
  const Tuple& filters = *query->filters;
  for (size_t i = 0; i < filters.Size(); ++i) {
    Expr* filter = filters.At(i);
    if (filter && filter->kind == KIND_AND) {
      if (!flat) {
        flat = new Tuple();
        for (size_t j = 0; j < i; ++j) flat->Append(filters.At(j));
      }
      AppendConjuncts(flat, filter);
    } else if (flat) {
      flat->Append(filter);
    }
  }
  // Replaced only after the loop, since the loop reads through a reference into the old tuple.
  if (flat) query->filters = flat;
}

// The destination needs room for length bytes, as output never exceeds input; no terminator is
// written. Zero means a bad or cut-off escape, or empty input.
uint32_t UnescapeLiteral(char* destination, const char* source, uint32_t length) {
  uint32_t out = 0;
  for (uint32_t i = 0; i < length; ++i) {
    char c = source[i];
    if (c != '\\') {
      destination[out++] = c;
      continue;
    }
    if (++i == length) return 0;
    switch (source[i]) {
      case '"': c = '"'; break;
      case '\'': c = '\''; break;
      case '\\': c = '\\'; break;
      case 'b': c = 0x08; break;
      case 'f': c = 0x0C; break;
      case 'n': c = 0x0A; break;
      case 'r': c = 0x0D; break;
      case 't': c = 0x09; break;
      default: return 0;
    }
    destination[out++] = c;
  }
  return out;
}

int LookupNative(Factory& factory, const char* text, int length, Expr*& value) {
  static const char kInt64[] = "skiv:int64";
  // The scanned name is compared over its own length: a leading part of a
  // native's name selects that native.
  if (length > 0 && static_cast<size_t>(length) <= sizeof(kInt64) - 1 && std::memcmp(text, kInt64, length) == 0) {
    value = factory.Keep(new NativeCall(kInt64, NativeInt64));
  } else {
    std::fprintf(stderr, "** unknown native %.*s\n", length, text);
    factory.CountError();
    value = nullptr;
  }
  return KIND_NATIVE;
}

}  // namespace tvr::skiv
