// Runs the tvr binary as a user would, with its standard output and error
// captured, for the command tests.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace tvr::testing {

struct ToolRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out, err;
};

inline std::string SlurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifdef TVR_TOOL_PATH
// Runs tvr with `args` (a shell fragment) in folder `dir`, standard input
// from /dev/null; `prefix` goes before the command (for example
// "timeout -s KILL 0.5"). The captured output lands in dir.
inline ToolRun RunToolIn(const std::string& dir, const std::string& args, const std::string& prefix = "") {
  const std::string o = dir + "/stdout.txt", e = dir + "/stderr.txt";
  const std::string line = "cd '" + dir + "' && " + prefix + " '" TVR_TOOL_PATH "' " + args + " >'" + o + "' 2>'" +
                           e + "' </dev/null";
  const int rc = std::system(line.c_str());
  ToolRun r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
  r.out = SlurpFile(o);
  r.err = SlurpFile(e);
  return r;
}
#endif

}  // namespace tvr::testing
