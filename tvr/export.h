// TVR_API marks what libtavrel.so exports: the classes and functions of the
// public headers. Everything else is built with hidden visibility and stays
// inside the library.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define TVR_API __attribute__((visibility("default")))
#else
#define TVR_API
#endif
