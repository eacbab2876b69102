// Helpers for the store tools tests: running maintenance commands in process
// with their standard error captured, and damaging store files.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace tvr::btree {
class BaseBTree;
}
namespace tvr::store {
class Store;
}

namespace tvr::testing {

struct CommandResult {
  int status = 0;
  std::string err;  // what the command wrote on standard error
};

// Runs the registered command `name` with these arguments (the name is
// argument 0).
CommandResult RunCommand(const char* name, std::initializer_list<const char*> args);

// Runs a shell command line; its exit status and standard error.
CommandResult RunShell(const std::string& line);
#ifdef TVR_TOOL_PATH
// Runs the tvr executable with these (shell-quoted) arguments.
inline CommandResult RunTool(const std::string& args) {
  return RunShell(std::string("'") + TVR_TOOL_PATH + "' " + args);
}
#endif

// store::check with its report captured.
struct CheckResult {
  bool ok = false;
  std::string text;
};
CheckResult CheckStoreText(const std::string& path);

// Flips bit `bit` of the byte at `offset` of the file.
bool FlipBit(const std::string& path, uint64_t offset, unsigned bit);
// Writes a little-endian u32 at offset.
bool PokeU32(const std::string& path, uint64_t offset, uint32_t value);
uint32_t PeekU32(const std::string& path, uint64_t offset);
bool TruncateFile(const std::string& path, uint64_t size);

// Makes t a new B-tree of s (8-byte keys, 16-byte rows) holding `rows` rows
// (big-endian i, i) for i from 0: enough rows give it inner nodes.
void MakeCountingTree(store::Store& s, btree::BaseBTree& t, uint64_t rows);

}  // namespace tvr::testing
