/*
 * Keeps a process-wide list of named hooks and calls them in dependency order when an event is
 * announced. Entry objects register on construction and withdraw on destruction, and constraints
 * name the entries that must come before them. Notify resolves those names, sorts the entries and
 * calls the hooks forwards for an up event or backwards otherwise. Creating the registry also
 * arranges an exit event at process end.
 */
#include "tvr/bootstrap.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tvr/crash.h"

namespace tvr::bootstrap {

struct Registry::Constraint {
  const char* name;     // the entry that must come first
  Record* target;       // null until resolved
  Constraint* next;     // the next constraint of the same entry
};

struct Registry::Record {
  const char* name;
  Hook hook;
  Constraint* constraints;  // newest first
  uint32_t flags;           // bit 0: removed
  uint32_t id;
};

namespace {

constexpr uint32_t kRemoved = 1;
constexpr size_t kGrowth = 256;

template <class T>
void Append(std::vector<T*>& v, T* p) {
  if (v.size() == v.capacity()) v.reserve(v.capacity() + kGrowth);
  v.push_back(p);
}

void ExitHandler() { Registry::Instance().Notify(EVENT_EXIT); }

}  // namespace

Registry& Registry::Instance() {
  // Never destroyed: static entries are withdrawn at the end of the process
  // in any order relative to the registry itself.
  static Registry* instance = [] {
    Registry* r = new Registry();
    std::atexit(ExitHandler);
    return r;
  }();
  return *instance;
}

// An id is the position in m_entries plus 1, so the first entry gets 1. The name pointer is stored
// as given and must stay valid, because Notify reads it later.
uint32_t Registry::Add(const char* name, Hook hook) {
  platform::ExclusiveGuard guard(m_lock);
  Record* r = new Record{name, hook, nullptr, 0, 0};
  Append(m_entries, r);
  r->id = static_cast<uint32_t>(m_entries.size());
  uint32_t id = r->id;
  return id;
}

// Only sets a flag: erasing the record would shift the others and break the link between id and
// position. Ids out of range are ignored.
void Registry::Remove(uint32_t id) {
  platform::ExclusiveGuard guard(m_lock);
  if (id >= 1 && id <= m_entries.size()) m_entries[id - 1]->flags |= kRemoved;
}

void Registry::AddConstraint(uint32_t id, const char* name) {
  platform::ExclusiveGuard guard(m_lock);
  if (id >= 1 && id <= m_entries.size()) {
    Record* r = m_entries[id - 1];
    Constraint* c = new Constraint{name, nullptr, r->constraints};
    r->constraints = c;
    Append(m_constraints, c);
  }
}

void Registry::Notify(unsigned event) {
  platform::ExclusiveGuard guard(m_lock);
  std::vector<Record*> entries = m_entries;
  std::vector<Constraint*> constraints = m_constraints;

  // Resolved targets are kept for later events. A name with no entry yet stays null, sets no order
  // and is looked up again next time; with duplicate names the first registered wins.
  for (Constraint* c : constraints) {
    if (c->target) continue;
    for (Record* e : entries) {
      if (std::strcmp(e->name, c->name) == 0) {
        c->target = e;
        break;
      }
    }
  }

  // Depth-first over the constraints, an entry after the entries it names.
  // Marking before descending makes cycles harmless.
  const size_t count = entries.size();
  // Ids start at 1, hence the extra slot.
  std::vector<char> visited(count + 1, 0);  // by id
  std::vector<Record*> order;
  order.reserve(count);
  // Appends everything e depends on, but leaves e itself to the caller. If A names B and B names
  // C, the order becomes C, B, A.
  auto visit = [&](auto& self, Record* e) -> void {
    for (Constraint* c = e->constraints; c; c = c->next) {
      Record* t = c->target;
      if (!t || visited[t->id]) continue;
      visited[t->id] = 1;
      self(self, t);
      order.push_back(t);
    }
  };
  for (Record* e : entries) {
    if (visited[e->id]) continue;
    visited[e->id] = 1;
    visit(visit, e);
    order.push_back(e);
  }
  const size_t n = order.size();
  // Each entry is marked once and appended once, so the sizes must agree.
  if (n != count) crash(__FILE__, __LINE__, "n == count");

  auto call = [event](Record* e) {
    if (!(e->flags & kRemoved) && e->hook) e->hook(event);
  };
  if (event & EVENT_UP) {
    for (Record* e : order) call(e);
  } else {
    // Reversed, so an entry hears of the event before those it depends on: A, B, C in the example
    // above.
    for (size_t i = n; i-- > 0;) call(order[i]);
  }
}

Entry::Entry(const char* name, Hook hook) : m_id(Registry::Instance().Add(name, hook)) {}

Entry::~Entry() { Registry::Instance().Remove(m_id); }

char Entry::AddConstraint(const char* name) {
  Registry::Instance().AddConstraint(m_id, name);
  return 0;
}

uint32_t Entry::AllocateEvent(bool up) {
  static std::atomic<uint32_t> next{5};
  // The atomic counter gives concurrent callers different numbers.
  uint32_t number = next.fetch_add(1);
  return number | (up ? EVENT_UP : EVENT_DOWN);
}

void Entry::Notify(unsigned event) { Registry::Instance().Notify(event); }

}  // namespace tvr::bootstrap
