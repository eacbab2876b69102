// The store debugger: a console over a store opened in maintenance mode, and
// the two process-wide registries that other modules fill from static
// initialisers: debugger commands (name -> handler) and data-space types
// (inode kind and applicative tag -> name and inspector).
//
// Registries are filled before host code runs and only read afterwards; the
// command map is created on first use (thread-safe). The debugger runs on the
// calling thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tvr/export.h"
#include "tvr/report.h"
#include "tvr/store/store.h"

namespace tvr::store {

class DataSpace;
class DebugState;

enum DebugResult : uint32_t {
  Ok = 0,
  NotImplemented = 1,
  Quit = 2,
  Failed = 3,
  NeedStore = 4,
  NotFound = 5,
};

// A tokenized line: word 0 is the command name.
class TVR_API DebugArgs {
 public:
  static constexpr uint32_t MAX_WORDS = 255;

  DebugArgs() = default;
  DebugArgs(const DebugArgs& other);
  DebugArgs& operator=(const DebugArgs& other);
  ~DebugArgs();

  // Splits at white space (space, tab, LF, VT, FF, CR). A line that ends with
  // white space after its last word gives one more, empty, word; a line of
  // white space only gives one empty word; "" gives none.
  static DebugArgs Parse(const char* line);

  uint32_t count() const { return m_count; }
  // Word i, or null at and beyond count.
  const char* operator[](uint32_t i) const { return i < m_count ? m_words[i] : nullptr; }

 private:
  char* m_line = nullptr;
  uint64_t m_length = 0;
  const char* m_words[MAX_WORDS + 1] = {};
  uint32_t m_count = 0;
};

using DebugHandler = uint32_t (*)(DebugState& state, const DebugArgs& args);

struct TVR_API DebugCommand {
  const char* help;
  DebugHandler handler;
  bool needs_store;

  // Registers the command (replacing one of the same name).
  DebugCommand(const char* name, const char* help, DebugHandler handler, bool needs_store);
  DebugCommand(const DebugCommand&) = delete;
  DebugCommand& operator=(const DebugCommand&) = delete;

  // Name -> command, in byte-wise name order.
  static std::map<std::string, const DebugCommand*>& Registry();
};

// The inspector of one data-space type.
class TVR_API Inspector {
 public:
  virtual bool Check(DataSpace& ds, uint32_t inode) = 0;
  // first_word: index of the first word after the inode number (1 or 2).
  virtual bool Dump(DataSpace& ds, const DebugArgs& args, int first_word) = 0;
  virtual bool Analyse(DataSpace& ds, uint32_t inode) = 0;

 protected:
  ~Inspector() = default;
};

using InspectorGetter = Inspector& (*)();

// One node of the data-space-type registry, a list whose newest node comes
// first.
struct TVR_API ApplicativeType {
  uint8_t inode_kind;
  uint32_t type;
  const char* name;
  InspectorGetter inspector;  // may be null
  const ApplicativeType* next;

  ApplicativeType(uint8_t inode_kind, uint32_t type, const char* name, InspectorGetter getter);
  ApplicativeType(const ApplicativeType&) = delete;
  ApplicativeType& operator=(const ApplicativeType&) = delete;

  static const ApplicativeType* Head();
  // The newest node with this kind and tag, or null.
  static const ApplicativeType* Find(uint8_t inode_kind, uint32_t type);
  // The type name, or "unset".
  static const char* NameOf(uint8_t inode_kind, uint32_t type);
  // "file", "btree" or "<unknown>".
  static const char* KindName(uint8_t inode_kind);
};

class TVR_API DebugState {
 public:
  DebugState() : m_report(stderr) {}

  // Tokenizes and runs one command line; prints the executor's message for
  // NotImplemented, Failed, NeedStore and NotFound and sets the error byte.
  uint32_t Execute(const char* line);
  // Opens a store in maintenance mode.
  bool Load(const char* path);

  Store m_store;
  Media* m_media = nullptr;
  Report m_report;
  uint8_t m_open = 0;
  uint8_t m_error = 0;
  uint64_t m_current_inode = 1;
  uint64_t m_current_chunk = 1;
};

// The debugger entry point: store paths are loaded, "-c" runs the next
// argument as a command line, "--" takes the next argument as a store path
// (one that begins with "-"); no argument opens the console. Returns the
// error byte (0 or 1).
TVR_API int debug(int argc, const char** argv);

}  // namespace tvr::store
