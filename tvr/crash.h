// The assertion handler: every invariant check of the library ends here.
#pragma once

namespace tvr {

// Prints "\nassertion failed: EXPR at FILE:LINE\n\n\n" to stderr, flushes it
// and aborts the process. Never returns.
[[noreturn]] bool crash(const char* file, int line, const char* expression);

}  // namespace tvr

// Checks an invariant; on failure reports the expression text and aborts.
#define TVR_ASSERT(cond) ((cond) ? (void)0 : (void)::tvr::crash(__FILE__, __LINE__, #cond))
