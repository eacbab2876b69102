// The compile context of one query text: drives the scanner and the parser,
// builds the value nodes of the tokens, interns the variables, keeps the
// PREFIX declarations, collects the SELECT (or the spatial-index statement),
// tracks line and column for error messages and counts errors.
//
// Errors are printed on the standard error stream as they are found:
//   "** syntax error near L:C..L:C <message> <token text>"
//   "** unknown prefix <name>", "** unknown native <name>",
//   "invalid escape sequence: \"<text>\""
// Every error counts; any error makes Compile return null.
//
// Thread safety: a Factory belongs to one thread; compiles in different
// factories may run at the same time (the scanner and parser keep all their
// state per compile).
#pragma once

#include <csetjmp>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tvr/export.h"
#include "tvr/skiv/expr.h"

namespace tvr::skiv {

// A token's place in the text: lines and columns count from 1.
struct TVR_API Location {
  int32_t first_line = 1;
  int32_t first_column = 1;
  int32_t last_line = 1;
  int32_t last_column = 1;
};

// Trees taller than this are refused while compiling: they would be destroyed,
// printed and evaluated by recursion deep enough to exhaust a thread's stack.
constexpr uint32_t MAX_EXPRESSION_DEPTH = 2000;

class TVR_API Factory {
 public:
  Factory();
  ~Factory();
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  // Compiles a NUL-terminated text (null is the empty text). Returns the
  // SELECT, or null after an error or for a spatial-index statement.
  SR<Select> Compile(const char* text);

  // ---- value builders called by the scanner: each stores the node into
  // `value` and returns the token code ----
  int MakeIri(Expr*& value, const char* text);
  int MakeIriOrVariable(Expr*& value, const char* text, uint32_t length, uint32_t kind);
  int MakeLiteral(Expr*& value, const char* text, uint32_t length, bool decode);
  int MakeInteger(Expr*& value, const char* text, int base);
  int MakeNumber(Expr*& value, const char* text);
  int MakeBoolean(Expr*& value, bool truth);
  int ExpandPrefixedName(Expr*& value, const char* text, uint32_t length);
  int MakePrefixId(Expr*& value, const char* text, uint32_t length);

  // Called by the scanner for every token, skipped ones included.
  void UpdateLocation(Location* location, const char* text, uint32_t length, uint32_t line);

  // ---- operations of the grammar's actions ----
  int AddPrefix(Expr* prefix, Expr* iri);
  Select* NewSelect();
  Expr* AddFilter(Expr* expression);
  TriplePattern* NewTriple(Expr* subject, Expr* predicate, Expr* object);
  Expr* AddPattern(Expr* pattern);
  void SetAction(Expr* action);
  // Appends to the tuple, making it first when `tuple` is null.
  Tuple* TupleAppend(Expr* tuple, Expr* element);
  // Keeps a node built during the parse alive until the parse ends, so that
  // nodes left over by a syntax error are freed with the compile. Returns it.
  template <class T>
  T* Keep(T* node) {
    _Keep(node);
    return node;
  }
  // Keeps a composite expression; one taller than MAX_EXPRESSION_DEPTH is
  // reported (once per compile) and replaced by a leaf.
  Expr* Grow(Expr* node, const Location& where);

  // Reports an error: counts it and prints
  // "** syntax error near %d:%d..%d:%d %s %s\n" with the current token text.
  void SyntaxError(const Location* location, const char* message);
  // Counts an error reported by other means.
  void CountError() { ++m_errors; }

  // ---- lookups and passes ----
  // A leading "?" or "$" is ignored; null for a name the text never used.
  Variable* FindVariable(const char* name) const;
  void FlattenFilters(Select* query);

  uint32_t ErrorCount() const { return m_errors; }
  uint32_t VariableCount() const { return m_counter; }
  const SR<Select>& Query() const { return m_query; }
  const SR<Expr>& Action() const { return m_action; }
  const std::unordered_map<std::string, SR<Variable>>& Variables() const { return m_variables; }
  const std::unordered_map<std::string, std::string>& Prefixes() const { return m_prefixes; }

  // The scanner of the compile under way (used by the parser's token hook).
  void* Scanner() const { return m_scanner; }
  // Ends the compile from inside the scanner after a fatal scanner error:
  // reports the message as a compile error and returns to Compile.
  [[noreturn]] void ScannerFailed(const char* message);

 private:
  void _Keep(Expr* node);

  uint32_t m_line = 1;
  uint32_t m_counter = 0;
  const char* m_tokenText = nullptr;
  uint32_t m_tokenLength = 0;
  uint32_t m_column = 1;
  uint32_t m_errors = 0;
  SR<Select> m_query;
  SR<Expr> m_action;
  std::unordered_map<std::string, SR<Variable>> m_variables;
  std::unordered_map<std::string, std::string> m_prefixes;

  std::vector<SR<Expr>> m_kept;
  bool m_tooDeep = false;
  // The compile under way (members, not locals: they live across setjmp).
  void* m_scanner = nullptr;
  void* m_buffer = nullptr;
  const char* m_source = nullptr;
  int m_sourceLength = 0;
  std::jmp_buf* m_bail = nullptr;
};

// Decodes the escapes \" \' \\ \b \f \n \r \t of `length` bytes of source
// into destination (room for `length` bytes). Returns the bytes written; 0
// for an empty source or an invalid escape.
TVR_API uint32_t UnescapeLiteral(char* destination, const char* source, uint32_t length);

// Appends the operands of a chain of "&&" nodes, left to right, to the tuple
// (made when null).
TVR_API void AppendConjuncts(SR<Tuple>& tuple, Expr* expression);

// The scanner's action for skiv:name: the native that the name (compared over
// its length) selects becomes the value; an unknown name is reported. Returns
// 281.
TVR_API int LookupNative(Factory& factory, const char* text, int length, Expr*& value);

}  // namespace tvr::skiv
