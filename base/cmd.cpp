/*
 * Maps command names to Cmd objects in one process-wide table and dispatches command lines through
 * it. Constructing a Cmd registers it and destroying it removes it again. A run copies the entry
 * point under the mutex and calls it unlocked, so a command may itself use the table.
 */
#include "tvr/cmd.h"

#include "tvr/report.h"

#include "base/platform/process.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace tvr::tools {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Cmd*> commands;
};

// A static Cmd finishes its constructor after this registry does, so the registry outlives it and
// the destructor can still use it.
Registry& registry() {
  static Registry r;  // thread-safe one-time initialisation
  return r;
}

}  // namespace

Cmd::Cmd(const char* name, const char* help, Main main)
    : m_help(strdup(help ? help : "")), m_main(main) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  // A duplicate name replaces the earlier entry.
  r.commands[name] = this;
}

Cmd::~Cmd() {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> g(r.mu);
    for (auto it = r.commands.begin(); it != r.commands.end(); ++it) {
      // Matched by pointer: the name may now belong to another Cmd.
      if (it->second == this) {
        r.commands.erase(it);
        break;
      }
    }
  }
  free(m_help);
}

int Cmd::run(const char* name, int argc, const char** argv) {
  Main fn = nullptr;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.commands.find(name);
    if (it != r.commands.end()) fn = it->second->m_main;
  }
  return fn ? fn(argc, argv) : 1;
}

void Cmd::IgnoreFileSizeSignal() { platform::IgnoreFileSizeSignal(); }

int Cmd::run(int argc, const char** argv) {
  if (argc <= 1) {
    usage();
    return 1;
  }
  Main fn = nullptr;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.commands.find(argv[1]);
    if (it != r.commands.end()) fn = it->second->m_main;
  }
  if (!fn) {
    usage();
    return 1;
  }
  // "drov x y" reaches the command as argc 2 with argv[0] "x".
  return fn(argc - 1, argv + 1);
}

void Cmd::usage() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  Report out(stderr);
  out << "Tavrel maintenance tools\nusage:\n";
  for (auto& [name, cmd] : r.commands) out << "drov " << name << " " << cmd->m_help << endl;
  out << flush;
}

}  // namespace tvr::tools
