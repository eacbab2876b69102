#include "tvr/skiv/context.h"

namespace tvr::skiv {

// Scopes hold solutions only while a query runs; without a running scope a
// variable has no value yet.
Expr* ExecutionContext::ValueAt(int32_t, uint8_t) { return nullptr; }

}  // namespace tvr::skiv
