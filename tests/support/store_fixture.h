// A temporary directory with a fresh store path per test, and uuids made
// from a number.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/platform/platform.h"
#include "tvr/store/store.h"
#include "tvr/uuid.h"

namespace tvr::testing {

inline uuid IdOf(uint64_t n) {
  uuid id{};
  std::memcpy(id.bytes, &n, sizeof n);
  id.bytes[15] = 0x5A;
  return id;
}

class StoreDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = std::filesystem::temp_directory_path() / ("tvr_store_" + name + "_" + std::to_string(platform::ProcessId()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "store.db").string();
  }
  // A graph the test released may still be finishing its last commit on a
  // worker thread, creating files while the folder goes: retry a while.
  void TearDown() override {
    for (int i = 0; i < 300; ++i) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      if (!ec) return;
      platform::SleepMs(10);
    }
    std::filesystem::remove_all(dir_);
  }

  // Opens (or creates) the store at path_ with synchronous commits.
  store::Store OpenStore(uint8_t log2_chunk = 0, uint64_t size = 0) {
    store::Store s;
    s.Configure("no-async-commit");
    EXPECT_EQ(s.Init(path_.c_str(), size, log2_chunk, 0), 0);
    return s;
  }

  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace tvr::testing
