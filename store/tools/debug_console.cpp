/*
 * Splits typed lines into words, looks the first word up in a process-wide command table and runs
 * the handler found there against one DebugState. Commands and inode types enter their tables from
 * constructors, so defining a static object is enough to add one. debug() drives it all: it loads
 * store paths, runs the lines given with -c in argument order, or opens a prompt that feeds the
 * same Execute. A store must be loaded before a command that needs one. Failures are gathered in
 * m_error, which becomes the exit status.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/media/media.h"
#include "store/space/inode.h"
#include "tvr/cmd.h"
#include "tvr/store/debug.h"

namespace tvr::store {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Head of the linked list of inode types. It is constant-initialised, so a static ApplicativeType
// in another source file can push itself before the dynamic initialisation here has run.
std::atomic<const ApplicativeType*> g_types{nullptr};

}  // namespace

// ---- tokenizer ---------------------------------------------------------------

DebugArgs::~DebugArgs() { std::free(m_line); }

DebugArgs::DebugArgs(const DebugArgs& other) { *this = other; }

// The words are pointers into the object's own line buffer, so copying them as they stand would
// leave them aimed at the other object's memory. Each one is rebased by its offset: a word 5 bytes
// into the other line ends up 5 bytes into the new one.
DebugArgs& DebugArgs::operator=(const DebugArgs& other) {
  if (this == &other) return *this;
  std::free(m_line);
  m_line = nullptr;
  m_length = other.m_length;
  m_count = other.m_count;
  std::memset(m_words, 0, sizeof(m_words));
  if (other.m_line) {
    m_line = static_cast<char*>(std::malloc(m_length + 1));
    std::memcpy(m_line, other.m_line, m_length + 1);
    for (uint32_t i = 0; i < m_count; ++i) m_words[i] = m_line + (other.m_words[i] - other.m_line);
  }
  return *this;
}

// Cuts a private copy of the line in place, overwriting the blank after each word with a
// terminator. "load a\n" becomes the words "load" and "a", both inside m_line. A null line gives
// no words, and anything after MAX_WORDS words is dropped.
DebugArgs DebugArgs::Parse(const char* line) {
  DebugArgs a;
  if (!line) return a;
  a.m_length = std::strlen(line);
  a.m_line = static_cast<char*>(std::malloc(a.m_length + 1));
  std::memcpy(a.m_line, line, a.m_length + 1);
  char* p = a.m_line;
  char* end = a.m_line + a.m_length;
  while (p < end && a.m_count < MAX_WORDS) {
    while (p < end && IsSpace(*p)) ++p;
    a.m_words[a.m_count++] = p;
    while (p < end && !IsSpace(*p)) ++p;
    if (p < end) *p++ = '\0';
  }
  // Ends the list with a null entry. When the line fills up this is index MAX_WORDS, so m_words
  // needs one element more than that.
  a.m_words[a.m_count] = nullptr;
  return a;
}

// ---- registries --------------------------------------------------------------

std::map<std::string, const DebugCommand*>& DebugCommand::Registry() {
  // Being local to the function, the map exists as soon as the first static command registers,
  // whatever order the source files are initialised in.
  static std::map<std::string, const DebugCommand*> registry;  // thread-safe first use
  return registry;
}

DebugCommand::DebugCommand(const char* name, const char* help_text, DebugHandler h, bool needs)
    : help(help_text), handler(h), needs_store(needs) {
  // The map keeps only the pointer, so a command must outlive its use. A second command with the
  // same name replaces the first.
  Registry()[name] = this;
}

ApplicativeType::ApplicativeType(uint8_t kind, uint32_t tag, const char* type_name, InspectorGetter getter)
    : inode_kind(kind), type(tag), name(type_name), inspector(getter), next(nullptr) {
  // Lock-free push at the front. When another thread gets in first, the exchange reloads head and
  // the loop sets next again before retrying. Find therefore meets the latest registration first.
  const ApplicativeType* head = g_types.load();
  do {
    next = head;
  } while (!g_types.compare_exchange_weak(head, this));
}

const ApplicativeType* ApplicativeType::Head() { return g_types.load(); }

const ApplicativeType* ApplicativeType::Find(uint8_t kind, uint32_t tag) {
  for (const ApplicativeType* t = Head(); t; t = t->next)
    if (t->inode_kind == kind && t->type == tag) return t;
  return nullptr;
}

const char* ApplicativeType::NameOf(uint8_t kind, uint32_t tag) {
  const ApplicativeType* t = Find(kind, tag);
  return t && t->name ? t->name : "unset";
}

const char* ApplicativeType::KindName(uint8_t kind) {
  switch (kind) {
    case INODE_FILE:
      return "file";
    case INODE_BTREE:
      return "btree";
    default:
      return "<unknown>";
  }
}

// ---- executor ----------------------------------------------------------------

uint32_t DebugState::Execute(const char* line) {
  DebugArgs args = DebugArgs::Parse(line);
  // Stays NotFound for a null line as well, since that has no words to look up.
  uint32_t rc = NotFound;
  if (args.count() > 0) {
    auto& reg = DebugCommand::Registry();
    auto it = reg.find(args[0]);
    if (it != reg.end()) {
      const DebugCommand* cmd = it->second;
      if (cmd->needs_store && !m_open)
        rc = NeedStore;
      else
        rc = cmd->handler(*this, args);
    }
  }
  const char* message = nullptr;
  switch (rc) {
    case NotImplemented:
      message = "command not implemented";
      break;
    case Failed:
      message = "command failed";
      break;
    case NeedStore:
      message = "need an opened store";
      break;
    case NotFound:
      message = "command not found";
      break;
    default:
      break;
  }
  // Ok and Quit print nothing and leave m_error alone. A later success does not clear an earlier
  // failure.
  if (message) {
    m_report << message << ": ";
    for (uint32_t i = 0; i < args.count(); ++i) m_report << " '" << args[i] << "'";
    m_report << endl;
    m_error = 1;
  }
  return rc;
}

bool DebugState::Load(const char* path) {
  if (m_open) {
    m_report << "already open in maintenance mode: cannot load " << path << endl;
    return false;
  }
  m_report << "opening: " << path << endl;
  Media* m = new Media;
  // m_store adopts the Media before the open is tried, and m_media is a plain pointer to the same
  // object. On failure m_media is therefore cleared before m_store is replaced; m_open stays 0, so
  // another load may follow.
  m_store._adopt(m);
  m_media = m;
  if (m->OpenReadOnly(path) != 0) {
    m_report << "cannot open in maintenance mode: " << path << endl;
    m_error = 1;
    m_media = nullptr;
    m_store = Store();
    return false;
  }
  m_open = 1;
  return true;
}

// ---- built-in commands -------------------------------------------------------

namespace {

uint32_t CmdLoad(DebugState& s, const DebugArgs& a) {
  if (a.count() != 2) return Failed;
  return s.Load(a[1]) ? Ok : Failed;
}

uint32_t CmdHelp(DebugState& s, const DebugArgs&) {
  for (const auto& [name, cmd] : DebugCommand::Registry()) s.m_report << name << "\t" << cmd->help << endl;
  return Ok;
}

uint32_t CmdQuit(DebugState&, const DebugArgs&) { return Quit; }

// Quit ends only this loop: the console command itself returns Ok, so the -c arguments after a "-c
// console" still run. End of input also counts as Ok. A line longer than the buffer arrives in
// pieces, each executed on its own.
uint32_t CmdConsole(DebugState& s, const DebugArgs&) {
  char line[1024];
  for (;;) {
    std::fputs("tvr> ", stdout);
    std::fflush(stdout);
    s.m_report.flush();
    if (!std::fgets(line, sizeof line, stdin)) return Ok;
    if (s.Execute(line) == Quit) return Ok;
  }
}

const DebugCommand g_load("load", "load store", CmdLoad, false);
const DebugCommand g_help("help", "this command", CmdHelp, false);
const DebugCommand g_q("q", "quit the debugger", CmdQuit, false);
const DebugCommand g_quit("quit", "quit the debugger", CmdQuit, false);
const DebugCommand g_console("console", "interactive mode", CmdConsole, false);

int DebugMain(int argc, const char** argv) { return debug(argc, argv); }

const tools::Cmd g_debug_cmd("debug", "store-path -c cmd ...     # launch the store debugger", DebugMain);

}  // namespace

int debug(int argc, const char** argv) {
  DebugState state;
  if (argc <= 1) {
    state.Execute("console");
  } else {
    bool ran = false;
    for (int i = 1; i < argc; ++i) {
      const char* arg = argv[i] ? argv[i] : "";
      // "--" makes the next argument a store path, even one that begins
      // with "-".
      if (std::strcmp(arg, "--") == 0) {
        if (i + 1 >= argc) {
          state.m_report << "invalid command: " << arg << endl;
          state.m_error = 1;
          break;
        }
        state.Load(argv[++i] ? argv[i] : "");
        continue;
      }
      // Set for options, but not for "--", so "debug -- -odd" still opens the prompt, while "-c q"
      // leaves without one.
      if (arg[0] == '-') ran = true;
      if (std::strcmp(arg, "-c") == 0) {
        if (i + 1 >= argc) {
          state.m_report << "invalid command: " << arg << endl;
          state.m_error = 1;
          break;
        }
        // The whole command line is a single argument, such as "pi 5 9".
        if (state.Execute(argv[++i]) == Quit) break;
      } else if (arg[0] == '-') {
        state.m_report << "invalid command: " << arg << endl;
        state.m_error = 1;
      } else {
        state.Load(arg);
      }
    }
    // Store paths alone (no option at all) open the prompt on the store.
    if (!ran && state.m_open) state.Execute("console");
  }
  state.m_report.flush();
  int rc = state.m_error;
  // Cleared first, as it points at the media that m_store holds.
  state.m_media = nullptr;
  state.m_store = Store();
  return rc;
}

}  // namespace tvr::store
