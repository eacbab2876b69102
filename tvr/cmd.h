// Maintenance commands: each command is a static tools::Cmd in the module that
// implements it; constructing it registers it by name. The host executable
// hands its command line to tools::Cmd::run.
#pragma once

#include "tvr/export.h"

namespace tvr::tools {

class TVR_API Cmd {
 public:
  using Main = int (*)(int argc, const char** argv);

  // Registers (or replaces) the command `name`.
  Cmd(const char* name, const char* help, Main main);
  ~Cmd();
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  // Dispatches on argv[1]; the command sees its own name as argv[0]. Without
  // a known command prints the usage to stderr and returns 1.
  static int run(int argc, const char** argv);
  // Runs the command `name` with (argc, argv) unchanged; 1 when unknown.
  static int run(const char* name, int argc, const char** argv);

  const char* help() const { return m_help; }

  // For the tvr executable before run: a write beyond the file-size limit
  // (ulimit -f) becomes a failed write the command reports, instead of
  // SIGXFSZ ending the process with a file cut anywhere. Never called by
  // the library itself.
  static void IgnoreFileSizeSignal();

 private:
  static void usage();

  char* m_help;
  Main m_main;
};

}  // namespace tvr::tools
