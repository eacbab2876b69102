// Token codes of the query language. The scanner returns them, the grammar
// reduces over them, and every query-model node uses the code of the token
// that built it as its kind, so one numbering serves all three.
#pragma once

#include <cstdint>

namespace tvr::skiv {

enum Kind : uint32_t {
  KIND_NONE = 0,  // structural nodes (patterns, points, rows)
  KIND_CREATE = 258,
  KIND_UPDATE = 259,
  KIND_SPATIAL = 260,
  KIND_INDEX = 261,
  KIND_SELECT = 262,
  KIND_WHERE = 263,
  KIND_URI = 264,
  KIND_LITERAL = 265,
  KIND_INTEGER = 266,
  KIND_NUMBER = 267,
  KIND_BOOLEAN = 268,
  KIND_VARIABLE = 269,
  KIND_LIMIT = 270,
  KIND_GROUP = 271,
  KIND_OPTIONAL = 272,
  KIND_BY = 273,
  KIND_AS = 274,
  KIND_IF = 275,
  KIND_BETWEEN = 276,
  KIND_SUM = 277,
  KIND_FILTER = 278,
  KIND_WITH = 279,
  KIND_INSIDE = 280,
  KIND_NATIVE = 281,
  KIND_PREFIX = 282,
  KIND_PREFIX_ID = 283,
  KIND_NE = 284,      // "!="
  KIND_EQ = 285,      // "=="
  KIND_LE = 286,      // "<="
  KIND_GE = 287,      // ">=" (never a node: built as "<=" swapped)
  KIND_LT = 288,      // "<"
  KIND_GT = 289,      // ">"  (never a node: built as "<" swapped)
  KIND_AND = 290,     // "&&"
  KIND_OR = 291,      // "||"
  KIND_ARROW = 292,   // "=>"
  KIND_DOTDOT = 293,  // ".."
  KIND_TUPLE = 294,
};

}  // namespace tvr::skiv
