// The "format" and "drop" maintenance commands.
#pragma once

#include <cstdint>

namespace tvr::tools {

// A size with a unit: a decimal number (read as a signed 32-bit value)
// followed by exactly "K"/"Ki", "M"/"Mi" or "G"/"Gi" (powers of 1024). Any
// other unit, no unit, or a negative number gives 0.
uint64_t ParseSize(const char* text);

int FormatMain(int argc, const char** argv);
int DropMain(int argc, const char** argv);

}  // namespace tvr::tools
