// Start-up and shutdown hooks.
//
// A module that holds process-wide resources keeps a static Entry: a named
// hook in one process-wide registry, optionally constrained to come after
// other entries (AddConstraint, called after the entry exists). A
// notification sends an event to every live hook: start events (bit
// EVENT_UP) in the order the constraints give, all other events in reverse.
//
// Names are not copied: pass text that outlives the registry (literals).
// The registry's lock is held while hooks run and is not re-entrant, so a
// hook must not make or destroy entries, add constraints or notify.
//
// At unload the static entries are withdrawn first (their destructors run
// before the registry's exit handler), so the exit notification EVENT_EXIT
// sent by the registry reaches no static hook.
#pragma once

#include <cstdint>
#include <vector>

#include "tvr/export.h"
#include "tvr/rwlock.h"

namespace tvr::bootstrap {

enum : uint32_t {
  EVENT_UP = 0x40000000,
  EVENT_DOWN = 0x20000000,
  EVENT_START = 0x40000000,
  EVENT_STOP = 0x20000002,
  EVENT_EXIT = 0x20000004,
};

using Hook = unsigned (*)(unsigned event);

class TVR_API Entry {
 public:
  Entry(const char* name, Hook hook);
  // Marks the entry removed: its hook is called no more.
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // This entry comes after the entry called `name` (exact text); a name that
  // matches no entry is ignored. Always 0.
  char AddConstraint(const char* name);
  // A new event number from 5 upwards, with EVENT_UP or EVENT_DOWN.
  static uint32_t AllocateEvent(bool up);
  static void Notify(unsigned event);

  uint32_t id() const { return m_id; }

 private:
  uint32_t m_id;  // 1-based position in the registry
};

// The process-wide registry behind Entry, made on first use. Entry records
// stay for the life of the process (a removed entry keeps its place).
class TVR_API Registry {
 public:
  static Registry& Instance();

  uint32_t Add(const char* name, Hook hook);
  void Remove(uint32_t id);
  void AddConstraint(uint32_t id, const char* name);
  void Notify(unsigned event);

 private:
  struct Constraint;
  struct Record;
  Registry() = default;

  platform::RwLock m_lock;  // always taken exclusively
  std::vector<Record*> m_entries;
  std::vector<Constraint*> m_constraints;
};

}  // namespace tvr::bootstrap
