// Where the dictionaries meet the graph's update requests and change log.
#include "tvr/changelog.h"
#include "tvr/dictionaries.h"
#include "tvr/igraph.h"

namespace tvr::dictionaries {

// A position outside 0 to 2 gives 0 before any array is indexed.
uint64_t Dictionaries::GetIdCached(int8_t position, EmplaceContext& context) {
  if (position < 0 || position > 2) return 0;
  // An id already resolved is returned as it is, so repeated calls neither look the term up again
  // nor overwrite isNew.
  if (context.id[position] != UNRESOLVED) return context.id[position];
  bool isNew = false;
  const uint64_t id = GetOrAdd(static_cast<uint8_t>(position), context.term[position], isNew);
  context.id[position] = id;
  context.isNew[position] = isNew ? 1 : 0;
  return id;
}

void Dictionaries::notifyNewTerm(const Blob& term, uint64_t id) {
  // Without an owner, or with an owner that has no logger, the event is dropped.
  if (Logger* log = m_owner ? m_owner->DictionaryLogger() : nullptr) log->OnNewTerm(EVENT_NEW_TERM, term, id);
}

}  // namespace tvr::dictionaries
