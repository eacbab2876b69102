/*
 * Turns environment variables into one settings object, built on the first call to single() and
 * constant from then on. ConfigureStore passes those settings to a store as option words, and
 * CheckTransactionModel reports a model word that parsing did not recognise.
 */
#include <cstdio>
#include <cstring>

#include "base/platform/platform.h"
#include "tvr/settings.h"

namespace tvr {

namespace {

// An unset variable selects the atomic operation log, while a set but unmatched word, even
// "Legacy" with a capital, gives MODEL_UNKNOWN so that CheckTransactionModel can refuse it.
uint32_t ParseTransactionModel(const char* word) {
  if (!word) return GenericSettings::MODEL_ATOMIC_OPERATION_LOG;
  if (std::strcmp(word, "legacy") == 0) return GenericSettings::MODEL_LEGACY;
  if (std::strcmp(word, "store-rollback") == 0) return GenericSettings::MODEL_STORE_ROLLBACK;
  if (std::strcmp(word, "atomic-operation-log") == 0) return GenericSettings::MODEL_ATOMIC_OPERATION_LOG;
  return GenericSettings::MODEL_UNKNOWN;
}

}  // namespace

GenericSettings::Singleton::Singleton() {
  // Copied: the environment may change under a pointer into it.
  if (const char* db = platform::GetEnv("tVR_RDF_PLATFORM_DB")) {
    m_platform_db = db;
    platform_db = m_platform_db.c_str();
  }
  // Only presence counts: a value of "0" turns this on too.
  store_everywhere = platform::GetEnv("tVR_store_everywhere") != nullptr;
  // The whole value becomes one option; it is not split.
  if (const char* options = platform::GetEnv("tVR_store_options")) store_options.emplace_back(options);
  const char* model = platform::GetEnv("tVR_transaction_model");
  if (model) transaction_model_word = model;
  transaction_model = ParseTransactionModel(model);
}

const GenericSettings::Singleton& GenericSettings::single() {
  static const Singleton settings;
  return settings;
}

const char* GenericSettings::ModeWord(uint32_t mode) {
  switch (mode) {
    case DirectWrite: return "direct-write";
    case Volatile: return "volatile";
    case ReadWrite: return "read-write";
    case CopyOnWrite: return "copy-on-write";
    default: return nullptr;
  }
}

void GenericSettings::ConfigureStore(store::Store& store, Mode mode) {
  const Singleton& s = single();
  store.Configure("no-flush-buffer");
  for (const std::string& option : s.store_options) store.Configure(option.c_str());
  if (s.tiny_store) store.Configure("tiny-store");
  // A mode without a word of its own adds no option.
  if (const char* word = ModeWord(mode)) store.Configure(word);
}

bool GenericSettings::CheckTransactionModel() {
  const Singleton& s = single();
  if (s.transaction_model != MODEL_UNKNOWN) return true;
  std::fprintf(stderr, "** unknown transaction model %s\n", s.transaction_model_word.c_str());
  return false;
}

}  // namespace tvr
