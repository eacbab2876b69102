// The engine's settings, read once per process from the environment: every
// check runs in a fresh process (gtest re-executes the binary) that sets its
// variables first.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/platform/platform.h"
#include "tvr/settings.h"
#include "tvr/store/media_header.h"
#include "tvr/store/store.h"

namespace tvr {
namespace {

namespace fs = std::filesystem;

const char* const kVariables[] = {"tVR_RDF_PLATFORM_DB", "tVR_store_everywhere", "tVR_store_options",
                                  "tVR_transaction_model", "TVR_USE_BTREE"};

// Must run before the first GenericSettings::single() in a process, since later changes to the
// environment are not seen. It keeps values from the caller's shell out of the checks.
void ClearVariables() {
  for (const char* v : kVariables) unsetenv(v);
}

// Ends the child: status 0 when ok, else 1 after printing why.
[[noreturn]] void Finish(bool ok, const std::string& why = "") {
  if (!ok) std::fprintf(stderr, "child check failed: %s\n", why.c_str());
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers and need not flush streams, so stderr is flushed
  // first; otherwise the message the parent matches could be lost.
  std::_Exit(ok ? 0 : 1);
}

class SettingsTest : public ::testing::Test {
 protected:
  // In the threadsafe style the child starts the binary afresh. A plainly forked child would
  // inherit settings the parent had already read, and its own variables would have no effect.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

struct ModelCase {
  const char* value;  // null: unset
  uint32_t model;
};

[[noreturn]] void CheckModel(const ModelCase& c) {
  ClearVariables();
  if (c.value) setenv("tVR_transaction_model", c.value, 1);
  const auto& s = GenericSettings::single();
  const bool known = GenericSettings::CheckTransactionModel();
  // Two answers are checked together: the stored model, and that CheckTransactionModel returns
  // false exactly when that model is MODEL_UNKNOWN.
  Finish(s.transaction_model == c.model && known == (c.model != GenericSettings::MODEL_UNKNOWN),
         "model " + std::to_string(s.transaction_model));
}

TEST_F(SettingsTest, TransactionModelIsTheWholeCaseSensitiveWord) {
  // An unset variable selects the same model as the word "atomic-operation-log".
  const ModelCase known[] = {
      {nullptr, GenericSettings::MODEL_ATOMIC_OPERATION_LOG},
      {"legacy", GenericSettings::MODEL_LEGACY},
      {"store-rollback", GenericSettings::MODEL_STORE_ROLLBACK},
      {"atomic-operation-log", GenericSettings::MODEL_ATOMIC_OPERATION_LOG},
  };
  for (const ModelCase& c : known) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EXIT(CheckModel(c), ::testing::ExitedWithCode(0), "");
  }
  // Near misses: a capital letter, a trailing space, an underscore for the hyphen, and a variable
  // that is set but empty, which is not treated like an unset one.
  const ModelCase unknown[] = {
      {"Legacy", GenericSettings::MODEL_UNKNOWN},
      {"legacy ", GenericSettings::MODEL_UNKNOWN},
      {"store_rollback", GenericSettings::MODEL_UNKNOWN},
      {"", GenericSettings::MODEL_UNKNOWN},
  };
  for (const ModelCase& c : unknown) {
    SCOPED_TRACE(c.value);
    // The expected text is a regular expression, so the asterisks are escaped. The newline right
    // after the value shows that it is echoed unchanged, trailing space included.
    EXPECT_EXIT(CheckModel(c), ::testing::ExitedWithCode(0),
                std::string("\\*\\* unknown transaction model ") + c.value + "\n");
  }
}

[[noreturn]] void ReadOnce() {
  ClearVariables();
  setenv("tVR_RDF_PLATFORM_DB", "/first", 1);
  // The double space is deliberate: the value must come back as one option with both spaces, not
  // split into words.
  setenv("tVR_store_options", "no-log  keep-journal", 1);
  // Set but empty still switches this one on; only an unset variable leaves it off, as Defaults
  // checks.
  setenv("tVR_store_everywhere", "", 1);
  const auto& s = GenericSettings::single();
  // From here on the environment no longer matches what was read. The second single() must return
  // the same object with the first values.
  setenv("tVR_RDF_PLATFORM_DB", "/second", 1);
  unsetenv("tVR_store_options");
  unsetenv("tVR_store_everywhere");
  const auto& again = GenericSettings::single();
  Finish(&s == &again && again.platform_db && std::strcmp(again.platform_db, "/first") == 0 &&
             again.store_options.size() == 1 && again.store_options[0] == "no-log  keep-journal" &&
             again.store_everywhere && !again.tiny_store && again.store_size == 0,
         "settings changed with the environment");
}

[[noreturn]] void Defaults() {
  ClearVariables();
  const auto& s = GenericSettings::single();
  Finish(s.platform_db == nullptr && s.store_options.empty() && !s.store_everywhere && !s.tiny_store &&
             s.transaction_model == GenericSettings::MODEL_ATOMIC_OPERATION_LOG,
         "defaults");
}

TEST_F(SettingsTest, ReadOnceFromTheEnvironment) {
  EXPECT_EXIT(ReadOnce(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(Defaults(), ::testing::ExitedWithCode(0), "");
}

TEST(SettingsModes, ModeWords) {
  EXPECT_STREQ(GenericSettings::ModeWord(GenericSettings::DirectWrite), "direct-write");
  EXPECT_STREQ(GenericSettings::ModeWord(GenericSettings::Volatile), "volatile");
  EXPECT_STREQ(GenericSettings::ModeWord(GenericSettings::ReadWrite), "read-write");
  EXPECT_STREQ(GenericSettings::ModeWord(GenericSettings::CopyOnWrite), "copy-on-write");
  // A number that is no mode gives null, not a default word.
  EXPECT_EQ(GenericSettings::ModeWord(4), nullptr);
}

// Returns an empty path when the variable is unset. SettingsStoreTest::SetUp uses that to tell the
// parent process from a child.
fs::path ScratchDir() {
  const char* dir = platform::GetEnv("TVR_TEST_SETTINGS_DIR");
  return dir ? fs::path(dir) : fs::path();
}

// The store a graph opens: the settings' configuration, then Init.
store::Store OpenGraphStore(const std::string& path, GenericSettings::Mode mode) {
  store::Store s;
  // The configuration has to be in place before Init opens the store. The result of Init is
  // dropped, so callers look at IsNull instead.
  GenericSettings::ConfigureStore(s, mode);
  s.Init(path.c_str(), GenericSettings::single().store_size, 0, 0);
  return s;
}

// options: the value of tVR_store_options (null: unset); whether the store
// then keeps a text log tells whether "no-log" took effect.
[[noreturn]] void StoreOptions(const char* options, bool expect_log) {
  ClearVariables();
  if (options) setenv("tVR_store_options", options, 1);
  // The option text becomes part of the file name, as in "optno-log.db", so children sharing the
  // folder do not find each other's log.
  const std::string path = (ScratchDir() / (std::string("opt") + (options ? options : "-")).append(".db")).string();
  store::Store s = OpenGraphStore(path, GenericSettings::DirectWrite);
  const bool opened = !s.IsNull();
  // Closed by hand before the log is looked for, because Finish leaves through _Exit and the
  // destructor of s would not run.
  s.Close();
  Finish(opened && fs::exists(path + ".log") == expect_log, "log file");
}

// Graph stores are not tiny (a tiny store starts at 256 KiB and cannot pass
// about 341 MiB); volatile ones leave no file.
[[noreturn]] void Modes() {
  ClearVariables();
  const std::string direct = (ScratchDir() / "direct.db").string();
  store::Store d = OpenGraphStore(direct, GenericSettings::DirectWrite);
  // A file larger than the smallest tiny store shows that the tiny option was not applied.
  const bool direct_ok = !d.IsNull() && fs::file_size(direct) > store::MediaLimits::TINY_MIN_SIZE;
  d.Close();
  const std::string vol = (ScratchDir() / "volatile.db").string();
  store::Store v = OpenGraphStore(vol, GenericSettings::Volatile);
  const bool volatile_ok = !v.IsNull() && !fs::exists(vol);
  v.Close();
  // An unknown mode adds no word: the store's default (read-write) opens.
  const std::string other = (ScratchDir() / "other.db").string();
  store::Store o = OpenGraphStore(other, static_cast<GenericSettings::Mode>(9));
  const bool other_ok = !o.IsNull() && fs::exists(other);
  o.Close();
  // On failure the message is three digits in the order direct, volatile, other: "101" means only
  // the volatile check failed.
  Finish(direct_ok && volatile_ok && other_ok,
         std::to_string(direct_ok) + std::to_string(volatile_ok) + std::to_string(other_ok));
}

class SettingsStoreTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // Children re-run SetUp: they find the parent's folder through the
    // environment they inherit.
    if (ScratchDir().empty()) {
      // The process id keeps simultaneous runs apart, and remove_all clears what an earlier
      // process with the same id may have left.
      dir_ = fs::temp_directory_path() / ("tvr_settings_" + std::to_string(platform::ProcessId()));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      // Set before the test body, so that the children started there inherit it. ClearVariables
      // does not list this name, so it survives their clean-up.
      setenv("TVR_TEST_SETTINGS_DIR", dir_.c_str(), 1);
    }
  }
  void TearDown() override {
    // dir_ is filled only in the process that made the folder, so a child can never delete it.
    // Unsetting the variable lets the next test make its own folder.
    if (!dir_.empty()) {
      unsetenv("TVR_TEST_SETTINGS_DIR");
      fs::remove_all(dir_);
    }
  }
  fs::path dir_;
};

TEST_F(SettingsStoreTest, StoreOptionsReachTheStoreAsOneWord) {
  // Without the variable the store writes a text log, which is what makes a missing log a sign of
  // "no-log".
  EXPECT_EXIT(StoreOptions(nullptr, true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(StoreOptions("no-log", false), ::testing::ExitedWithCode(0), "");
  // Two words are one refused word: neither takes effect.
  EXPECT_EXIT(StoreOptions("no-log keep-journal", true), ::testing::ExitedWithCode(0), "");
}

TEST_F(SettingsStoreTest, EveryModeConfiguresAFullSizedStore) {
  EXPECT_EXIT(Modes(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tvr
