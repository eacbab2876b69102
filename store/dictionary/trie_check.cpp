/*
 * Walks the whole trie from the top node and tests that each link, block and label it meets is
 * consistent. Pending nodes are kept on an explicit stack, so a deep trie does not use up the call
 * stack. Damage is noted and, where possible, the walk goes on, so one run can report several
 * faults to stderr; the result is then E_FAIL.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "base/le.h"
#include "store/dictionary/trie.h"
#include "store/dictionary/trie_internal.h"
#include "tvr/result.h"

namespace tvr::trie {

namespace {


// Whether a node's blocks lie inside the space, so the walk can read them.
bool blocksInside(const Access& a, uint32_t unit, const Node* n, uint64_t units) {
  uint32_t size = blockSize(n->kind());
  if (size == 0) return true;
  // A block of 64 bytes takes 4 units: in a space of 256 units it may start at 252 but not at 253.
  if (n->link == 0 || n->link + size / 16 > units) return false;
  if (n->kind() == INTERLEAVED_T) {
    const uint8_t* d = a.block(unit, n, n->link);
    for (unsigned s = 0; s < 16; ++s) {
      if (!((n->mask() >> s) & 1)) continue;
      // Readable only because the outer block passed the test above. Each group's 16 links fill 4
      // units.
      uint32_t sub = le::Load32(d + 8 * s + 4);
      if (sub == 0 || sub + 4 > units) return false;
    }
  }
  return true;
}

}  // namespace

int32_t Trie::check() const {
  if (!m_ds) return E_FAIL;
  // Read directly, since rhead would crash on an unreadable page.
  const uint8_t* h = m_ds->GetR(16);
  unsigned version = h ? h[0] : 0;
  std::string out = "trie : version " + std::to_string(version) + "\n";
  if (version != TRIE_VERSION) {
    out += "sorry unsupported trie version " + std::to_string(version) + "\n";
    std::fputs(out.c_str(), stderr);
    return E_FAIL;
  }
  Access a{*m_ds, *this};
  uint64_t units = m_ds->Size() / 16;
  int32_t result = 0;
  std::vector<uint32_t> todo{rhead().top};
  uint64_t visited = 0;
  while (!todo.empty()) {
    uint32_t v = todo.back();
    todo.pop_back();
    if (isBud(v)) continue;
    const Node* n = v < units ? a.node(v) : nullptr;
    if (!n) {
      if (v != 0) {
        out += NodeLine(a, v, nullptr, 0);
        result = E_FAIL;
      }
      continue;
    }
    // In a tree each node is reached once, so more visits than units means that links form a loop
    // or share nodes.
    if (++visited > units) {
      out += "** trie is corrupted: more nodes reached than it has units\n";
      result = E_FAIL;
      break;
    }
    if (n->kind() == LEAF_T && !n->id) {
      out += NodeLine(a, v, nullptr, 0);
      result = E_FAIL;
    }
    // Must precede positions() and at(), which read the blocks without checking them.
    if (n->kind() > INTERLEAVED_T || !blocksInside(a, v, n, units)) {
      out += "** trie is corrupted: node#" + std::to_string(v) + " has an invalid kind or block\n";
      result = E_FAIL;
      continue;
    }
    uint32_t total = a.positions(n);
    std::vector<uint32_t> children;
    for (uint32_t k = 0; k < total; ++k) {
      uint8_t label;
      uint32_t link;
      if (!a.at(v, n, k, label, link) || !link) continue;
      uint8_t first = label;
      // A bud holds no bytes, so its label has nothing to disagree with.
      if (!isBud(link)) {
        const Node* c = link < units ? a.node(link) : nullptr;
        if (!c) {
          out += NodeLine(a, link, n, label);
          result = E_FAIL;
          continue;
        }
        first = c->bytes[0];
      }
      if (first != label) {
        out += "\n** trie is corrupted " + HexByte(first) + " != " + HexByte(label) + "\n";
        out += NodeLine(a, v, nullptr, 0);
        out += NodeLine(a, link, n, label);
        result = E_FAIL;
        continue;
      }
      children.push_back(link);
    }
    // Pushed in reverse so that the lowest label is popped first and nodes are visited in key
    // order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) todo.push_back(*it);
  }
  std::fputs(out.c_str(), stderr);
  return result;
}

}  // namespace tvr::trie
