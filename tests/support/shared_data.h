#pragma once
// Tests that read the shared data sets (../shared/data beside the clone).
// In a user's clone the data may be absent: such a test skips and prints the
// path it looked for. CI sets TVR_REQUIRE_SHARED_DATA=1, and then an absent
// file fails the test instead, so CI never skips silently.
//
//   TEST(Import, Lubm1) {
//     std::string path;
//     TVR_SHARED_DATA_OR_SKIP(path, "lubm1.nt.gz");
//     ...
//   }

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tvr::test {

// The folder of the shared data sets: TVR_SHARED_DATA_DIR from the
// environment when set (a worktree elsewhere), else the one beside the clone.
inline std::filesystem::path SharedDataDir() {
  const char* env = std::getenv("TVR_SHARED_DATA_DIR");
  if (env != nullptr && env[0] != '\0') return std::filesystem::path(env);
#ifdef TVR_SHARED_DATA_DIR
  return std::filesystem::path(TVR_SHARED_DATA_DIR);
#else
  return std::filesystem::path("../shared/data");
#endif
}

inline bool SharedDataRequired() {
  const char* v = std::getenv("TVR_REQUIRE_SHARED_DATA");
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

}  // namespace tvr::test

// Sets `var` (a std::string) to the path of `name` under the shared data
// folder, or skips the test (fails it when CI requires the data).
#define TVR_SHARED_DATA_OR_SKIP(var, name)                                      \
  do {                                                                          \
    std::filesystem::path tvr_p_ = ::tvr::test::SharedDataDir() / (name);       \
    if (!std::filesystem::exists(tvr_p_)) {                                     \
      if (::tvr::test::SharedDataRequired()) {                                  \
        FAIL() << "shared data required (TVR_REQUIRE_SHARED_DATA) but missing: " \
               << tvr_p_.string();                                              \
      }                                                                         \
      GTEST_SKIP() << "shared data not found: " << tvr_p_.string();             \
    }                                                                           \
    (var) = tvr_p_.string();                                                    \
  } while (0)
