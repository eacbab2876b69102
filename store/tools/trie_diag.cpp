/*
 * Walks a trie node by node to print it or gather statistics, on the assumption that the stored
 * data may be damaged. Nodes are numbered by 16-byte unit, and both walks check a node's number,
 * its blocks and whether it was reached before, prior to reading its children. The dump recurses
 * and collects text that is written at the end, while the analysis uses its own stack and fills a
 * Stats, from which the report is printed. The report then scans the space page by page for
 * allocator usage.
 */
#include "store/tools/trie_diag.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/le.h"
#include "store/dictionary/buddy.h"
#include "store/dictionary/trie_internal.h"
#include "tvr/report.h"
#include "tvr/result.h"

namespace tvr::trie {

namespace {

// Walk recurses, so this bounds the stack: a node at depth 256 is still printed, but its children
// are not entered.
constexpr uint32_t kMaxDepth = 256;

// The largest number of children per node kind, indexed by the kind's value; a kind outside the
// table gives 0.
uint32_t FanOut(unsigned kind) {
  static const uint32_t f[] = {0, 1, 2, 3, 4, 5, 6, 12, 16, 256, 0};
  return kind < Stats::KINDS ? f[kind] : 0;
}

// Whether the node's children array or dispatch block (and, for nway[256],
// its link blocks) lie inside the space: only then may the walk read them.
bool BlocksInside(const Access& a, uint32_t unit, const Node* n, uint64_t units) {
  const uint32_t size = blockSize(n->kind());
  // A kind without a block has nothing more to verify, so it passes if its value is a known one.
  if (size == 0) return n->kind() <= BUD_T;
  // Block sizes are in bytes and links in 16-byte units, hence the division. The sum is done in 64
  // bits so that a huge link cannot wrap back into range.
  if (n->link == 0 || uint64_t{n->link} + size / 16 > units) return false;
  if (n->kind() == INTERLEAVED_T) {
    const uint8_t* d = a.block(unit, n, n->link);
    for (unsigned s = 0; s < 16; ++s) {
      if (!((n->mask() >> s) & 1)) continue;
      // Each of the 16 slots takes 8 bytes in the dispatch block, with its link in the upper four:
      // slot 6 is read at byte 52. The link block it names spans 4 units, or 64 bytes.
      uint32_t sub = le::Load32(d + 8 * s + 4);
      if (sub == 0 || uint64_t{sub} + 4 > units) return false;
    }
  }
  return true;
}

struct Child {
  uint8_t label;
  uint32_t link;
};

// Call this only after BlocksInside has accepted the node, since it reads the blocks without
// checking them. Positions with a zero link are dropped.
std::vector<Child> ChildrenOf(const Access& a, uint32_t unit, const Node* n) {
  std::vector<Child> out;
  const uint32_t total = a.positions(n);
  for (uint32_t k = 0; k < total; ++k) {
    Child c{};
    if (a.at(unit, n, k, c.label, c.link) && c.link) out.push_back(c);
  }
  return out;
}

// Depth-first printer for one trie. An error is recorded in m_result and cuts off only the branch
// it was found in, so the siblings are still printed.
class Dumper {
 public:
  Dumper(const Trie& t) : m_a{*t.space(), t}, m_units(t.space()->Size() / 16), m_seen(m_units, 0) {}

  int32_t Run(uint32_t top) {
    Walk(top, 0);
    std::fputs(m_out.c_str(), stderr);
    return m_result;
  }

 private:
  void Walk(uint32_t v, uint32_t depth) {
    if (isBud(v)) return;  // printed by the parent
    const Node* n = v < m_units ? m_a.node(v) : nullptr;
    m_out += NodeLine(m_a, v, nullptr, 0);
    if (!n) {
      m_result = E_FAIL;
      return;
    }
    // Catches cycles and shared nodes, either of which would make the walk repeat. Indexing by v
    // is in range here because a non-null n implies v is below m_units.
    if (m_seen[v]) {
      m_out += "** trie is corrupted: node#" + std::to_string(v) + " is reached twice\n";
      m_result = E_FAIL;
      return;
    }
    m_seen[v] = 1;
    if (!BlocksInside(m_a, v, n, m_units)) {
      m_out += "** trie is corrupted: node#" + std::to_string(v) + " has an invalid kind or block\n";
      m_result = E_FAIL;
      return;
    }
    std::vector<Child> kids = ChildrenOf(m_a, v, n);
    if (n->kind() >= BINARY_T) {
      for (const Child& c : kids)
        m_out += "| " + HexByte(c.label) + "{" + Pretty(&c.label, 1) + "} : #" + std::to_string(c.link) + "\n";
    }
    for (const Child& c : kids) {
      if (isBud(c.link)) {
        StringBuilder sb;
        sb << "pseudo-node#" << c.link << " is a bud (" << budId(c.link) << ") "
           << Blob(static_cast<const void*>(&c.label), 1, 0) << "\n";
        m_out += sb.str();
        continue;
      }
      const Node* cn = c.link < m_units ? m_a.node(c.link) : nullptr;
      if (!cn) {
        m_out += NodeLine(m_a, c.link, n, c.label);
        m_result = E_FAIL;
        continue;
      }
      // A node's first byte repeats the label its parent files it under. On a mismatch both nodes
      // are printed and the child is not entered.
      if (cn->bytes[0] != c.label) {
        m_out += "\n** trie is corrupted " + HexByte(cn->bytes[0]) + " != " + HexByte(c.label) + "\n";
        m_out += NodeLine(m_a, v, nullptr, 0);
        m_out += NodeLine(m_a, c.link, n, c.label);
        m_result = E_FAIL;
        continue;
      }
      if (depth < kMaxDepth) Walk(c.link, depth + 1);
    }
  }

  Access m_a;
  // Must stay declared before m_seen, whose size is initialized from it.
  uint64_t m_units;
  std::vector<uint8_t> m_seen;
  std::string m_out;
  int32_t m_result = 0;
};

bool VersionOk(const Trie& t, Report& r, bool print_version) {
  // The version is the byte at offset 16 of the space; if it cannot be read, it counts as version
  // 0.
  const uint8_t* h = t.space() ? t.space()->GetR(16) : nullptr;
  unsigned version = h ? h[0] : 0;
  if (print_version) r << "trie : version " << version << endl;
  if (version != TRIE_VERSION) {
    r << "sorry unsupported trie version " << version << endl;
    return false;
  }
  return true;
}

}  // namespace

int32_t dump(const Trie& t) {
  if (t.IsNull()) return E_FAIL;
  Report r(stderr);
  if (!VersionOk(t, r, false)) return E_FAIL;
  // The Dumper writes to stderr directly, so text held in the Report has to go out first to keep
  // the order.
  r.flush();
  Dumper d(t);
  return d.Run(t.rhead().top);
}

// Adds to the counters in s without clearing them, so the caller decides what they start from.
// Starting at top, it visits nodes in the same parent-first order as the dump.
void analyse(const Trie& t, uint32_t top, Stats& s) {
  if (t.IsNull()) return;
  Access a{*t.space(), t};
  const uint64_t units = t.space()->Size() / 16;
  std::vector<uint8_t> seen(units, 0);
  std::vector<uint32_t> todo{top};
  while (!todo.empty()) {
    uint32_t v = todo.back();
    todo.pop_back();
    if (++s.visited % 1000000 == 0) {
      std::fputs(".", stderr);
      std::fflush(stderr);
    }
    // A bud is encoded in the link itself and has no node to read, so it counts as one occurrence,
    // one id and one byte.
    if (isBud(v)) {
      s.occ[BUD_T]++;
      s.ids[BUD_T]++;
      s.count[BUD_T]++;
      continue;
    }
    const Node* n = v < units ? a.node(v) : nullptr;
    if (!n || seen[v] || n->kind() > INTERLEAVED_T || !BlocksInside(a, v, n, units)) {
      s.sick++;
      // Marking the node means a later link to it is counted as sick too, without examining its
      // blocks again.
      if (n && v < units) seen[v] = 1;
      continue;
    }
    seen[v] = 1;
    const unsigned k = n->kind();
    s.occ[k]++;
    if (n->id) s.ids[k]++;
    const unsigned held = n->count();
    s.count[k] += held;
    if (k == CHAIN_T && held >= 1 && held <= 6) s.chains[held]++;
    if (k == LEAF_T) {
      if (n->link)
        s.partial[k]++;
      else if (held == 1)
        s.small_leaves++;
    }
    const bool blocked = k >= NWAY3_T;
    // Shifting a unit number by 8 gives its 4096-byte page. Node 0x1f0 with a block at 0x210
    // compares page 1 with page 2 and counts as a fault.
    if (blocked && ((v ^ n->link) >> 8) != 0) s.page_fault[k]++;
    std::vector<Child> kids = ChildrenOf(a, v, n);
    for (const Child& c : kids) {
      s.children[k]++;
      if (!isBud(c.link)) {
        bool away = ((v ^ c.link) >> 8) != 0;
        // By now the block's page has been touched as well, so a child costs a fault only if it
        // lies on neither that page nor the node's.
        if (blocked) away = away && ((n->link ^ c.link) >> 8) != 0;
        if (away) s.page_fault[k]++;
      }
      if (k == INTERLEAVED_T) s.range_usage[c.label >> 4]++;
    }
    if (k == INTERLEAVED_T && kids.size() <= 12) s.small_interleaved++;
    // Pushed in reverse so that the first child is popped first.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) todo.push_back(it->link);
  }
}

void analyse(const Trie& t) {
  Report r(stderr);
  if (t.IsNull()) return;
  if (!VersionOk(t, r, true)) return;
  r.flush();
  Stats s;
  analyse(t, t.rhead().top, s);
  if (s.sick) r << "** trie contains sick node " << static_cast<unsigned long long>(s.sick) << endl;
  auto size = [](uint64_t bytes) { return _HumanReadableSize(static_cast<double>(bytes), "iB"); };
  auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  r << "[" << endl;
  uint64_t nodes = 0, faults = 0, ids = 0, bytes = 0;
  for (unsigned k = 0; k < Stats::KINDS; ++k) {
    const uint64_t occ = s.occ[k];
    nodes += occ;
    faults += s.page_fault[k];
    ids += s.ids[k];
    bytes += s.count[k];
    // Averages use integer division and are 0 for a kind that does not occur: 25 children over 10
    // nodes print a dispatch of 2.
    r << "\"" << KindName(k) << "\" : { \"nway\":" << FanOut(k) << ", \"occ\":" << ull(occ) << ", \"ids\":"
      << ull(s.ids[k]) << ", \"count\":" << ull(s.count[k]) << ", \"dispatch\": " << ull(occ ? s.children[k] / occ : 0)
      << ", \"chain(len)\": " << ull(occ ? s.count[k] / occ : 0);
    if (s.children[k]) r << ", \"children\":" << ull(s.children[k]);
    if (s.partial[k]) r << ", \"partial\": " << ull(s.partial[k]);
    if (s.page_fault[k]) r << ", \"page_fault\": " << ull(s.page_fault[k]);
    // These kinds are sized as the bare 16-byte node. The others add four bytes per possible
    // child, so a fan-out of 12 gives 64 bytes; size_with_dispatch uses the real block size
    // instead.
    const bool small = k == LEAF_T || k == CHAIN_T || k == BINARY_T || k == BUD_T;
    r << ", \"size\": \"" << size(small ? occ * 16 : occ * (4 * uint64_t{FanOut(k)} + 16)) << "\"";
    if (k == CHAIN_T) {
      r << "," << endl << "\"chains with count\" : \"{";
      for (unsigned c = 1; c <= 6; ++c) r << (c > 1 ? ", " : "") << c << ":" << ull(s.chains[c]);
      r << "}\"";
    }
    r << ", \"size_with_dispatch\": \"" << size(occ * (16 + uint64_t{blockSize(k)})) << "\"";
    if (k == INTERLEAVED_T) {
      r << "," << endl << "\"range usage\" : \"{";
      for (unsigned sl = 0; sl < 16; ++sl)
        r << (sl ? ", " : "") << "[" << 16 * sl << "-" << 16 * sl + 15 << "]:" << ull(s.range_usage[sl]);
      r << "}\"";
    }
    r << " }" << (k + 1 < Stats::KINDS ? "," : "") << endl;
  }
  r << "]" << endl;
  r << "number of nodes: " << ull(nodes) << " worst case page_fault: " << ull(faults) << endl;
  r << "representing: " << ull(ids) << " blobs and " << ull(bytes) << " bytes tree" << endl;
  r << "requiring " << (ids ? static_cast<double>(nodes) / static_cast<double>(ids) : 0.0) << " nodes per id" << endl;
  r << "number of small leaves: " << ull(s.small_leaves) << endl;
  r << "number of interleaved nodes with fewer than 12 children: " << ull(s.small_interleaved) << endl;

  // The pages: every formatted one reports its usage.
  store::SpaceAccess& ds = *t.space();
  const uint64_t space = ds.Size();
  uint64_t usage = 0, empty = 0, invalid = 0, pages = 0;
  uint64_t buckets[17] = {};
  // Only whole pages are scanned; a shorter tail is not counted.
  for (uint64_t off = 0; off + alloc::PAGE_SIZE <= space; off += alloc::PAGE_SIZE) {
    ++pages;
    const uint8_t* p = ds.GetR(off);
    if (!p || le::Load16(p) != 202) {
      ++invalid;
      continue;
    }
    const uint32_t u = le::Load16(p + 4);
    // This check also protects the bucket index below: 4096 / 256 = 16 is the last of the 17
    // buckets.
    if (u > alloc::PAGE_SIZE) {
      // A damaged page: reported, never trusted.
      r << "** page at " << ull(off) << " claims a usage of " << u << " bytes" << endl;
      ++invalid;
      continue;
    }
    usage += u;
    buckets[u / 256]++;
    if (u == 16) ++empty;
  }
  r << "requested size " << size(space) << endl;
  r << "buddy usage size " << size(usage) << endl;
  r << "empty_buddy " << ull(empty) << endl;
  r << "invalid buddy " << ull(invalid) << endl;
  uint64_t cumulative = 0;
  // The percentage is taken over all pages, including invalid ones that are in no bucket, so with
  // 2 invalid pages out of 8 the last line reads 75%.
  for (unsigned b = 0; b <= 16; ++b) {
    cumulative += buckets[b];
    // The share of pages used up to this bucket, in percent.
    r << 256 * b << " " << ull(buckets[b]) << "(" << ull(pages ? cumulative * 100 / pages : 0) << "%)" << endl;
  }
  r << "dataspace usage " << size(ds.AllocationSize()) << endl;
  r.flush();
}

}  // namespace tvr::trie
