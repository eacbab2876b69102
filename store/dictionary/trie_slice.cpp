// Ordered slices of a dictionary: a pre-order walk of the trie (a node's own
// key, then its children by increasing label) visits keys in byte order.
// Both bounds are tight: keys below `from` or above `to` are never returned.
// Keys added after the iterator was made are never returned; when the
// dictionary has changed, the walk finds its place again from the top.
#include <atomic>
#include <cstring>
#include <vector>

#include "store/dictionary/dictionary_internal.h"
#include "store/dictionary/trie.h"
#include "store/dictionary/trie_internal.h"
#include "tvr/crash.h"
#include "tvr/store/dictionary.h"

namespace tvr::trie {

namespace {

struct Frame {
  uint32_t value;  // unit index, or a bud value
  int32_t pos;     // next child position; -1 before the node's own key
  bool reported;
};

int compareBytes(const Blob& a, const Blob& b) {
  uint32_t n = a.size < b.size ? a.size : b.size;
  int c = n ? std::memcmp(a.data, b.data, n) : 0;
  if (c) return c < 0 ? -1 : 1;
  return a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
}

class SliceIterator final : public store::Iterator {
 public:
  SliceIterator(store::DictionaryInternal* d, const store::Range& r) : m_dict(d), m_offset(r.offset), m_limit(r.limit) {
    m_dict->AddRef();
    m_from.Copy(r.from);
    m_to.Copy(r.to);
    m_has_to = r.to.size != 0 || r.to.type != 0;
  }
  ~SliceIterator() override { m_dict->Release(); }

  const Blob& From() const override { return m_from; }
  void Id(store::TargetId& out) const override { out = m_current; }
  const Blob& Key() override {
    if (!m_key_valid) {
      m_key = Blob();
      if (m_current) m_dict->Extract(m_current, m_key);
      m_key_valid = true;
    }
    return m_key;
  }
  store::Dictionary GetDictionary() const override { return store::Dictionary(m_dict); }
  store::TargetId Next() override;

  // Creation, under the dictionary's shared lock.
  void Start();

 private:
  Access access() const { return Access{*m_dict->trie().space(), m_dict->trie()}; }
  const Node* node(const Access& a, uint32_t v) const { return isBud(v) ? nullptr : a.nodeOrCrash(v); }
  bool hashedLeaf(const Node* n) const { return n && n->kind() == LEAF_T && n->link; }
  // The stored term of a hashed leaf compared with a bound.
  int compareStored(uint32_t id, const Blob& bound) const {
    Blob t;
    if (m_dict->Extract(id, t) != 0) return 1;
    return compareBytes(t, bound);
  }
  void position(const Blob& from);
  void upperBound();
  store::TargetId step();
  void end() {
    m_stack.clear();
    m_ended = true;
  }

  store::DictionaryInternal* m_dict;
  Blob m_from, m_to;
  bool m_has_to = false;
  uint32_t m_offset, m_limit;
  store::TargetId m_current = 0;
  uint64_t m_seen = 0;
  uint32_t m_returned = 0;
  // Upper bound: in the subtree of m_upper, its own key counts when
  // m_upper_own, and its children only below position m_upper_limit.
  uint32_t m_upper = 0;
  bool m_upper_own = true;
  uint32_t m_upper_limit = 0;
  Blob m_key;
  bool m_key_valid = false;
  bool m_ended = false;
  std::vector<Frame> m_stack;
};

void SliceIterator::position(const Blob& from) {
  Access a = access();
  m_stack.clear();
  uint32_t top = m_dict->trie().rhead().top;
  m_stack.push_back(Frame{top, -1, false});
  const uint8_t* k = from.data;
  uint32_t len = from.size, p = 0;
  while (p < len) {
    Frame& cur = m_stack.back();
    const Node* n = node(a, cur.value);
    uint8_t c = k[p];
    uint32_t l = n ? a.child(cur.value, n, c) : 0;
    if (!l) {
      // `from` leaves the trie here: the node's own key is a proper prefix of
      // it, except for a hashed leaf, whose stored term decides.
      cur.reported = !(hashedLeaf(n) && compareStored(n->id, from) >= 0);
      cur.pos = n && cur.reported ? static_cast<int32_t>(a.positionOf(cur.value, n, c)) : -1;
      return;
    }
    uint32_t at = a.positionOf(cur.value, n, c);
    cur.reported = true;
    if (isBud(l)) {
      cur.pos = static_cast<int32_t>(at + 1);
      if (p + 1 == len) m_stack.push_back(Frame{l, -1, false});
      return;
    }
    const Node* ch = a.nodeOrCrash(l);
    unsigned m = ch->count(), i = matchChild(ch, k, len, p);
    if (i < m) {
      // Inside the child's bytes: its keys are all above `from` when `from`
      // ends here or its byte is smaller, else all below.
      bool above = p == len || ch->bytes[i] > k[p];
      cur.pos = static_cast<int32_t>(above ? at : at + 1);
      return;
    }
    cur.pos = static_cast<int32_t>(at + 1);
    m_stack.push_back(Frame{l, -1, false});
  }
}

void SliceIterator::upperBound() {
  m_upper = 0;
  m_upper_own = true;
  m_upper_limit = 0;
  if (!m_has_to) return;
  Access a = access();
  uint32_t cur = m_dict->trie().rhead().top;
  const uint8_t* k = m_to.data;
  uint32_t len = m_to.size, p = 0;
  while (p < len) {
    const Node* n = node(a, cur);
    uint8_t c = k[p];
    uint32_t l = n ? a.child(cur, n, c) : 0;
    m_upper = cur;
    if (!l) {
      if (hashedLeaf(n)) m_upper_own = compareStored(n->id, m_to) <= 0;
      m_upper_limit = n ? a.positionOf(cur, n, c) : 0;
      return;
    }
    uint32_t at = a.positionOf(cur, n, c);
    if (isBud(l)) {
      if (p + 1 == len) {
        m_upper = l;
        m_upper_limit = 0;
      } else {
        m_upper_limit = at + 1;
      }
      return;
    }
    const Node* ch = a.nodeOrCrash(l);
    unsigned m = ch->count(), i = matchChild(ch, k, len, p);
    if (i < m) {
      bool below = p < len && ch->bytes[i] < k[p];
      m_upper_limit = below ? at + 1 : at;
      return;
    }
    cur = l;
  }
  m_upper = cur;
  m_upper_limit = 0;
  const Node* n = node(a, cur);
  if (hashedLeaf(n)) m_upper_own = false;  // its stored term extends `to`
}

// Moves to the next key that may be reported; its id (0 at the end).
store::TargetId SliceIterator::step() {
  Access a = access();
  while (!m_stack.empty()) {
    Frame& f = m_stack.back();
    bool isUpper = m_has_to && f.value == m_upper;
    if (f.pos < 0) {
      f.pos = 0;
      if (isUpper && !m_upper_own) {
        end();
        return 0;
      }
      if (!f.reported) {
        f.reported = true;
        store::TargetId id = isBud(f.value) ? budId(f.value) : a.nodeOrCrash(f.value)->id;
        if (id != 0 && id <= m_seen) return id;
      }
      continue;
    }
    if (isBud(f.value)) {
      if (isUpper) {
        end();
        return 0;
      }
      m_stack.pop_back();
      continue;
    }
    const Node* n = a.nodeOrCrash(f.value);
    uint32_t total = a.positions(n);
    uint32_t k = static_cast<uint32_t>(f.pos);
    uint8_t label = 0;
    uint32_t link = 0;
    while (k < total && (!a.at(f.value, n, k, label, link) || link == 0)) ++k;
    if (isUpper && (k >= total || k >= m_upper_limit)) {
      end();
      return 0;
    }
    if (k >= total) {
      m_stack.pop_back();
      continue;
    }
    f.pos = static_cast<int32_t>(k + 1);
    // A sound trie is never deeper than it has nodes: a loop is damage.
    if (m_stack.size() > a.ds.Size() / 16) m_dict->trie().crash(__FILE__, __LINE__, "NULL != nav_node");
    m_stack.push_back(Frame{link, -1, false});
  }
  end();
  return 0;
}

void SliceIterator::Start() {
  m_seen = m_dict->Count();
  if (m_has_to && compareBytes(m_from, m_to) > 0) {
    end();
    return;
  }
  position(m_from);
  upperBound();
  // The offset skips that many keys.
  for (uint32_t i = 0; i < m_offset && !m_ended; ++i) step();
}

store::TargetId SliceIterator::Next() {
  if (m_ended || m_returned >= m_limit) return 0;
  platform::SharedGuard guard(m_dict->lock());
  if (m_dict->Count() != m_seen) {
    if (m_returned == 0) {
      position(m_from);
    } else {
      Blob current;
      m_dict->Extract(m_current, current);
      position(current);
      if (m_stack.empty()) crash(__FILE__, __LINE__, "NULL != nav_node");
      m_stack.back().reported = true;
    }
    upperBound();
    if (m_returned == 0)
      for (uint32_t i = 0; i < m_offset && !m_ended; ++i) step();
  }
  store::TargetId id = m_ended ? store::TargetId(0) : step();
  if (id) {
    m_current = id;
    ++m_returned;
    m_key_valid = false;
  }
  return id;
}

}  // namespace

store::Iterator* Trie::Slice(store::DictionaryInternal* dictionary, const store::Range& range) const {
  if (range.reverse) tvr::crash(__FILE__, __LINE__, "range.reverse == false");
  if (!dictionary) return nullptr;
  SliceIterator* it = new SliceIterator(dictionary, range);
  platform::SharedGuard guard(dictionary->lock());
  it->Start();
  guard.Unlock();
  return it;
}

}  // namespace tvr::trie
