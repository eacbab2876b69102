// Helpers of the graph tests: terms from short texts, a graph opened on a
// fresh store, and a child process that runs a body with environment
// variables set (the graph settings are read once per process).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tvr/graph.h"
#include "tvr/node.h"

namespace tvr::testing {

inline Node U(const std::string& iri) { return NodeImpl::CreateURI(iri.c_str()); }
inline Node L(const std::string& text) { return NodeImpl::CreateLiteral(text.c_str(), static_cast<const char*>(nullptr)); }
inline Node V(const char* name) { return NodeImpl::CreateVariable(name); }
inline Triple T(const Node& s, const Node& p, const Node& o) { return Triple(s, p, o); }
// Queues the triple (subject s, "p", "v") on the asynchronous road.
inline void AddAsync(IGraph* graph, const std::string& s) {
  EmplaceContext ctx;
  ctx.flags = EMPLACE_ASYNCHRONOUS;
  ctx.term[0] = U(s).GetBlob();
  ctx.term[1] = U("p").GetBlob();
  ctx.term[2] = L("v").GetBlob();
  graph->Add_async(ctx);
}

// Sets each variable (an empty value unsets it), in a child process.
inline void ApplyEnv(const std::map<std::string, std::string>& env) {
  for (auto& [k, v] : env) {
    if (v.empty())
      unsetenv(k.c_str());
    else
      setenv(k.c_str(), v.c_str(), 1);
  }
}

// Runs one test of this executable (gtest filter) in a new process with env
// set (an empty value unsets); the settings read once per process are read
// afresh there. The test guards itself with TVR_CHILD_ONLY(). Returns 0 when
// it passed.
inline int RunSelf(const std::string& test, const std::map<std::string, std::string>& env) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    ApplyEnv(env);
    setenv("TVR_GRAPH_CHILD", "1", 1);
    const std::string filter = "--gtest_filter=" + test;
    execl("/proc/self/exe", "child", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

#define TVR_CHILD_ONLY()                                                        \
  do {                                                                          \
    if (!std::getenv("TVR_GRAPH_CHILD")) GTEST_SKIP() << "runs in a child process"; \
  } while (0)

// Runs body in a forked child with env set (name -> value; an empty value
// unsets). The child's exit status is body's result (0 = pass) or, after a
// failed gtest assertion inside it, 1. Returns the status.
inline int RunInChild(const std::map<std::string, std::string>& env, const std::function<int()>& body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    ApplyEnv(env);
    int rc = body();
    if (::testing::Test::HasFailure()) rc = rc ? rc : 1;
    fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace tvr::testing
