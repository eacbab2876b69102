/*
 * Implements the debugger commands that list, print, check and profile an opened store. Inode
 * numbers come from the root directory's rows or from a typed range, and Reach turns them into
 * pointers, testing chunk handles against the store's size on the way. Check, analyse and dump
 * first ask Reach::Damage whether an inode's structure holds together, and only then open it for
 * the inspector registered for its type. Typed ranges leave a position in DebugState, so a command
 * repeated without arguments goes on from there. Results go to the state's report, and a Failed
 * return reaches the debugger's exit status.
 */
#include "store/tools/debug_inspect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/le.h"
#include "store/media/media.h"
#include "store/media/media_io.h"
#include "store/space/descriptor.h"
#include "store/space/inode.h"
#include "store/space/inode_layout.h"
#include "tvr/report.h"
#include "tvr/store/btree.h"
#include "tvr/store/cursor.h"
#include "tvr/store/data_space.h"
#include "tvr/store/media_header.h"
#include "tvr/uuid.h"

namespace tvr::store {

namespace inspect_cmd {

// Reads decimal digits only: "12" gives 12, while "12a", "-3" and an empty word give 0.
// RunInspectors and CmdDump rely on that 0 to tell a name from a number. The scan goes on after
// the limit is passed, so a stray letter later in the word still gives 0.
uint64_t Number(const char* w) {
  if (!w || !*w) return 0;
  uint64_t v = 0;
  for (const char* p = w; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    // Chunk and inode numbers are 32-bit: larger ones all name nothing.
    if (v <= kNumberLimit) v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  return v > kNumberLimit ? kNumberLimit : v;
}

// The end is exclusive. "p 5" reads 5 to 6, "p 5 9" covers chunks 5 to 8, and "p 9 5" falls back
// to chunk 9 alone. With any other number of words it takes the one item at the current position.
// The position then moves to the end of the range, so "p 5" followed by "p" prints chunks 5 and 6.
Range ReadRange(const DebugArgs& args, uint64_t& current) {
  Range r;
  if (args.count() == 2) {
    r.first = Number(args[1]);
    r.end = r.first + 1;
  } else if (args.count() == 3) {
    r.first = Number(args[1]);
    uint64_t w2 = Number(args[2]);
    r.end = w2 < r.first ? r.first + 1 : w2;
  } else {
    r.first = current;
    r.end = current + 1;
  }
  current = r.end;
  return r;
}

}  // namespace inspect_cmd

namespace {

using inspect_cmd::Number;
using inspect_cmd::ReadRange;


_HumanReadableSize Size(uint64_t bytes) { return _HumanReadableSize(static_cast<double>(bytes), "iB"); }

// Reads chunks and inodes of a store in maintenance mode without trusting
// its handles: whatever lies outside the store reads as absent.
struct Reach {
  // Chunk, DataChunkBound and StateOf test the header pointer for null. Table and TableInodes read
  // through it directly, so they need an opened store.
  Media& m;

  enum class Slot { Used, Free, Unreachable };

  // The handle is compared with max_chunk before ChunkR sees it; handles read from the store
  // should be followed through here, not through ChunkR directly.
  const uint8_t* Chunk(uint32_t c) const { return m.hd && c < m.hd->max_chunk ? m.ChunkR(c) : nullptr; }
  const Inode* Table() const { return reinterpret_cast<const Inode*>(m.hd->root_inode_table); }
  uint64_t TableInodes() const { return Table()->size / 64; }
  // An index chunk holds 4-byte handles, hence two bits fewer than the chunk size: 4096-byte
  // chunks (12 bits) hold 1024 handles, so each tree level uses 10 bits of the chunk index.
  uint32_t HandleBits() const { return m.m_log2_chunk - 2; }

  // Data chunks a tree of this depth can address.
  uint64_t TreeCapacity(const Inode& in) const {
    // Each level multiplies the reach of a root slot by the handles per chunk: with 4096-byte
    // chunks a slot covers 1 data chunk at depth 0 and 1024 at depth 1. The depth is tested first
    // because it also sets the shift count.
    return in.tree_depth >= INODE_FILE_TREE_DEPTH ? 0 : uint64_t{INODE_ROOT_SLOTS} << (in.tree_depth * HandleBits());
  }
  // How many data chunks a walk of the inode's allocation may visit: no more
  // than its tree addresses and the store holds, whatever the allocation says.
  uint64_t DataChunkBound(const Inode& in) const {
    uint64_t n = in.allocation >> m.m_log2_chunk;
    n = std::min(n, TreeCapacity(in));
    return std::min<uint64_t>(n, m.hd ? m.hd->max_chunk : 0);
  }

  // Chunk index i of an INODE_FILE inode; 0 when absent or unreachable.
  uint32_t Resolve(const Inode& in, uint64_t i) const {
    // The top bits of i choose a root slot and each level below uses the next HandleBits bits.
    // With 4096-byte chunks, depth 1 and i = 2050, the slot is 2050 >> 10 = 2, and the handle lies
    // at entry 2050 & 1023 = 2 of that index chunk, byte 8.
    if (in.type != INODE_FILE || in.tree_depth >= INODE_FILE_TREE_DEPTH) return 0;
    const uint32_t b = HandleBits();
    const uint32_t depth = in.tree_depth;
    uint64_t slot = i >> (uint64_t{depth} * b);
    if (slot >= INODE_ROOT_SLOTS) return 0;
    uint32_t h = in.payload[slot];
    for (uint32_t level = depth; level-- > 0;) {
      const uint8_t* p = Chunk(h);
      if (!p) return 0;
      h = le::Load32(p + 4 * ((i >> (uint64_t{level} * b)) & ((uint64_t{1} << b) - 1)));
    }
    return Chunk(h) ? h : 0;
  }

  // Whether slot s of an inode chunk is on its free list (the walk is
  // bounded: a damaged list ends it).
  bool FreeSlot(const uint8_t* chunk, uint32_t s) const {
    // The free list starts in the chunk's header and runs through the free slots themselves: each
    // node is free and also names further free slots. Slot 0 holds the header, so 0 can end the
    // list. Keeping node below the slot count holds reads inside the chunk, and the step limit
    // ends a list that loops.
    const uint32_t ipc = m.m_chunk_size / 64;
    InodeChunkHeader h;
    std::memcpy(&h, chunk, sizeof h);
    uint32_t node = h.free_inode;
    for (uint32_t steps = 0; node != 0 && node < ipc && steps < ipc; ++steps) {
      if (node == s) return true;
      FreeNode fn;
      std::memcpy(&fn, chunk + uint64_t{node} * 64, sizeof fn);
      const uint32_t count = std::min(fn.count, INODE_FREE_ENTRIES);
      for (uint32_t e = 0; e < count; ++e)
        if (fn.entries[e] == s) return true;
      node = fn.next;
    }
    return false;
  }

  Slot StateOf(uint64_t n) const {
    if (!m.hd) return Slot::Unreachable;
    // Number 0 stands for the root directory, whose inode lies in the media header and not in the
    // table.
    if (n == 0) return Slot::Used;
    // Inodes take 64 bytes, and the first slot of each chunk holds its header, so multiples of per
    // name no inode. With 4096-byte chunks per is 64, and inode 130 is slot 2 of table chunk 2
    // (130 * 64 = 8320, and 8320 >> 12 = 2).
    const uint64_t per = m.m_chunk_size / 64;
    if (n >= TableInodes() || n % per == 0) return Slot::Unreachable;
    const uint8_t* p = Chunk(Resolve(*Table(), (n * 64) >> m.m_log2_chunk));
    if (!p) return Slot::Unreachable;
    return FreeSlot(p, static_cast<uint32_t>(n % per)) ? Slot::Free : Slot::Used;
  }

  // Inode n (0 = the root directory); null when its chunk does not exist or
  // its slot is free.
  const Inode* InodeAt(uint64_t n) const {
    if (StateOf(n) != Slot::Used) return nullptr;
    if (n == 0) return reinterpret_cast<const Inode*>(m.hd->root_directory);
    const uint8_t* p = Chunk(Resolve(*Table(), (n * 64) >> m.m_log2_chunk));
    // The low bits of the byte position give the place in the chunk: for inode 130 and 4096-byte
    // chunks, 8320 & 4095 = 128, which is slot 2. The pointer leads into the media and is no copy.
    return p ? reinterpret_cast<const Inode*>(p + ((n * 64) & (m.m_chunk_size - 1))) : nullptr;
  }

  // Why the store engine could not read through inode `in` safely (its walks
  // end the process on a handle outside the store); empty when it can.
  std::string Damage(const Inode& in) const {
    const uint64_t cs = m.m_chunk_size;
    // The tests run from cheap to costly, and the first that fails supplies the answer. The later
    // ones depend on the earlier: the tree walk needs a known depth and chunk size.
    if (in.size > in.allocation) return "size above allocation";
    if (in.type == INODE_BTREE) {
      // A B-tree inode is read through its own header layout. Only its widths, nway and root
      // handle are tested; the nodes are not walked here.
      const auto& th = *reinterpret_cast<const btree::BTreeHeader*>(&in);
      if (th.key_width > th.row_width || th.nway < 2) return "B-tree geometry";
      if (th.root >= m.m_chunk_count) return "B-tree root outside the store";
      return {};
    }
    if (in.type != INODE_FILE) return "unknown inode type";
    if (in.log2_chunk != m.m_log2_chunk || in.log2_handles != m.m_log2_chunk - 2) return "chunk size";
    if (in.tree_depth >= INODE_FILE_TREE_DEPTH) return "tree depth";
    if (in.allocation % cs != 0 || (in.allocation >> m.m_log2_chunk) > TreeCapacity(in))
      return "allocation beyond its chunk tree";
    // Every handle of the tree inside the store, every index chunk met once.
    std::unordered_set<uint32_t> seen;
    // Counts the data chunks found, for comparison with the allocation after the walk.
    uint64_t data = 0;
    std::string why;
    const uint32_t per_chunk = static_cast<uint32_t>(cs / 4);
    struct Level {
      std::vector<uint32_t> handles;
      uint32_t depth;
    };
    // A stack of handle lists still to visit, beginning with the root slots. Depth says how many
    // index levels lie below a list; at 0 its handles are data chunks.
    std::vector<Level> todo{{std::vector<uint32_t>(in.payload, in.payload + INODE_ROOT_SLOTS), in.tree_depth}};
    while (!todo.empty() && why.empty()) {
      Level l = std::move(todo.back());
      // Moved out before the loop, because push_back below may reallocate the stack and would
      // invalidate a reference into it.
      todo.pop_back();
      for (uint32_t h : l.handles) {
        // Holes are passed over here and show up in the final count instead.
        if (h == 0) continue;
        if (h >= m.m_chunk_count) {
          why = "chunk " + std::to_string(h) + " outside the store";
          break;
        }
        if (l.depth == 0) {
          ++data;
          continue;
        }
        const uint8_t* p = Chunk(h);
        // Expanding an index chunk only once bounds the walk: without this, a chunk that names
        // itself or is shared would be read again for each path to it.
        if (!p || !seen.insert(h).second) {
          why = "index chunk " + std::to_string(h) + (p ? " met twice" : " unreadable");
          break;
        }
        Level below{std::vector<uint32_t>(per_chunk), l.depth - 1};
        std::memcpy(below.handles.data(), p, cs);
        todo.push_back(std::move(below));
      }
    }
    // Catches holes as well as surplus chunks: an allocation of 3 chunks with only 2 handles in
    // the tree fails here.
    if (why.empty() && data != in.allocation >> m.m_log2_chunk) why = "allocation does not match its chunk tree";
    return why;
  }
};

// Valid only for an inode whose type is INODE_BTREE; callers test that first.
const btree::BTreeHeader& TreeOf(const Inode& in) { return *reinterpret_cast<const btree::BTreeHeader*>(&in); }

struct Row {
  uuid id;
  uint32_t inode;
};

// The root directory's rows in key order.
std::vector<Row> DirectoryRows(Media& m) {
  // A row is a 16-byte uuid followed by a little-endian 32-bit inode number. Rows are copied out,
  // so callers need no live cursor. The result is empty when there is no directory or the cursor
  // finds no first row.
  std::vector<Row> rows;
  Directory* dir = DirectoryOf(m);
  if (!dir) return rows;
  btree::Cursor c = dir->m_root.Iterator();
  if (c.Min() == 1) {
    do {
      const char* d = c.Data();
      if (!d) break;
      Row row;
      std::memcpy(row.id.bytes, d, 16);
      row.inode = le::Load32(reinterpret_cast<const uint8_t*>(d) + 16);
      rows.push_back(row);
    } while (c.Next() == 1);
  }
  return rows;
}

// A fresh data space on inode n for an inspector (its uuid reads as zero).
DataSpace SpaceOn(Media& m, uint32_t n) {
  static const uint8_t zero[16] = {};
  DataSpace ds;
  ds._adopt(OpenDescriptor(m, n, zero));
  return ds;
}

uint32_t CmdLs(DebugState& s, const DebugArgs& a) {
  Report& r = s.m_report;
  Reach reach{*s.m_media};
  std::vector<Row> rows = DirectoryRows(*s.m_media);
  // Matched as a substring of the applicative type's name, not of the kind, so "unset" selects
  // inodes whose type has no registered name. Rows without an inode print as destroyed whatever
  // the filter, and the total leaves them out.
  const char* filter = a.count() >= 2 ? a[1] : nullptr;
  r << "list root directory " << static_cast<unsigned long long>(rows.size()) << " entries" << endl;
  uint64_t printed = 0, size = 0, alloc = 0;
  for (const Row& row : rows) {
    const Inode* in = reach.InodeAt(row.inode);
    if (!in) {
      r << row.id << " inode#" << row.inode << " destroyed" << endl;
      continue;
    }
    const char* type = ApplicativeType::NameOf(in->type, in->applicative_type);
    if (filter && !std::strstr(type, filter)) continue;
    r << row.id << " inode#" << row.inode << " " << ApplicativeType::KindName(in->type) << "/" << type << " "
      << Size(in->size) << " use(" << Size(in->allocation) << ")" << endl;
    ++printed;
    size += in->size;
    alloc += in->allocation;
  }
  r << "total " << static_cast<unsigned long long>(printed) << " " << Size(size) << " use(" << Size(alloc) << ")"
    << endl;
  return Ok;
}

uint32_t CmdUsage(DebugState& s, const DebugArgs&) {
  Report& r = s.m_report;
  Reach reach{*s.m_media};
  std::vector<Row> rows = DirectoryRows(*s.m_media);
  r << "list root directory " << static_cast<unsigned long long>(rows.size()) << " entries" << endl;
  struct Group {
    uint64_t count = 0, size = 0, alloc = 0;
  };
  // Keyed by kind and then type tag, which is also the order of printing. Rows without an inode
  // are skipped, so the total count can be lower than the entry count in the first line.
  std::map<std::pair<uint8_t, uint32_t>, Group> groups;
  for (const Row& row : rows) {
    const Inode* in = reach.InodeAt(row.inode);
    if (!in) continue;
    Group& g = groups[{in->type, in->applicative_type}];
    ++g.count;
    g.size += in->size;
    g.alloc += in->allocation;
  }
  r << "file type: " << static_cast<unsigned long long>(groups.size()) << endl;
  Group total;
  for (const auto& [key, g] : groups) {
    r << ApplicativeType::KindName(key.first) << "/" << ApplicativeType::NameOf(key.first, key.second) << " #"
      << static_cast<unsigned long long>(g.count) << " " << Size(g.size) << " use(" << Size(g.alloc) << ")" << endl;
    total.count += g.count;
    total.size += g.size;
    total.alloc += g.alloc;
  }
  r << "total #" << static_cast<unsigned long long>(total.count) << " " << Size(total.size) << " use("
    << Size(total.alloc) << ")" << endl;
  return Ok;
}

uint32_t CmdPh(DebugState& s, const DebugArgs&) {
  Media& m = *s.m_media;
  Reach reach{m};
  MediaHeader::Dump(s.m_report, *m.hd);
  // The inode table and the root directory are described by inodes inside the header, so both
  // print as number 0.
  DumpInode(s.m_report, m, *reach.Table(), 0);
  DumpInode(s.m_report, m, *reinterpret_cast<const Inode*>(m.hd->root_directory), 0);
  return Ok;
}

void Unreachable(Report& r, uint64_t n, const char* what) {
  r << "#" << static_cast<unsigned long long>(n) << " " << what << " is unreachable" << endl;
}

// Hands each reachable inode of the typed range to `each(inode, number)` and
// reports the unreachable ones.
template <class Each>
void ForInodes(DebugState& s, Reach& reach, const DebugArgs& a, Each each) {
  // The position is shared by pi, pd, check, analyse and d: after "pi 5", a bare "pd" takes inode
  // 6.
  inspect_cmd::Range range = ReadRange(a, s.m_current_inode);
  for (uint64_t n = range.first; n < range.end; ++n) {
    const Inode* in = reach.InodeAt(n);
    if (!in) {
      // InodeAt gives null for free and unreachable slots alike, so StateOf is asked again to tell
      // them apart.
      if (reach.StateOf(n) == Reach::Slot::Free) {
        s.m_report << "#" << static_cast<unsigned long long>(n) << " inode is free" << endl;
        continue;
      }
      Unreachable(s.m_report, n, "inode");
      // Past the table every further number is unreachable as well.
      if (n >= reach.TableInodes()) break;
      continue;
    }
    each(*in, n);
  }
}

uint32_t CmdPi(DebugState& s, const DebugArgs& a) {
  Reach reach{*s.m_media};
  ForInodes(s, reach, a, [&](const Inode& in, uint64_t n) {
    DumpInode(s.m_report, *s.m_media, in, static_cast<uint32_t>(n));
  });
  return Ok;
}

uint32_t CmdPd(DebugState& s, const DebugArgs& a) {
  Media& m = *s.m_media;
  Reach reach{m};
  ForInodes(s, reach, a, [&](const Inode& in, uint64_t n) {
    if (in.type != INODE_FILE) return;  // B-tree nodes are not addressed by offset
    const Inode copy = in;
    // An allocation of 12288 bytes in 4096-byte chunks gives 3, less if the tree or the store
    // cannot hold that many.
    const uint64_t chunks = reach.DataChunkBound(copy);
    for (uint64_t i = 0; i < chunks; ++i) {
      uint32_t h = reach.Resolve(copy, i);
      MediaHeader::DumpChunk(s.m_report, "chunk", static_cast<uint32_t>(i << m.m_log2_chunk), m, h, true);
      if (h == 0) {
        // A sound allocation has every chunk in its tree: the rest is damage.
        s.m_report << "inode#" << static_cast<unsigned long long>(n) << ": its chunk tree ends at chunk "
                   << static_cast<unsigned long long>(i) << " of the "
                   << static_cast<unsigned long long>(copy.allocation >> m.m_log2_chunk) << " of its allocation"
                   << endl;
        break;
      }
    }
  });
  return Ok;
}

uint32_t PrintChunks(DebugState& s, const DebugArgs& a, bool full) {
  Media& m = *s.m_media;
  inspect_cmd::Range range = ReadRange(a, s.m_current_chunk);
  for (uint64_t c = range.first; c < range.end; ++c) {
    // Tested before the chunk is touched. Numbers only rise from here, so one message covers the
    // rest of the range.
    if (c >= m.hd->max_chunk) {
      Unreachable(s.m_report, c, "chunk");
      break;
    }
    MediaHeader::DumpChunk(s.m_report, "chunk", 0, m, static_cast<uint32_t>(c), full);
  }
  return Ok;
}

uint32_t CmdP(DebugState& s, const DebugArgs& a) { return PrintChunks(s, a, true); }
uint32_t CmdPb(DebugState& s, const DebugArgs& a) { return PrintChunks(s, a, false); }

enum class Run { Check, Analyse };

uint32_t RunInspectors(DebugState& s, const DebugArgs& a, Run what) {
  Media& m = *s.m_media;
  Reach reach{m};
  Report& r = s.m_report;
  inspect_cmd::Range range = ReadRange(a, s.m_current_inode);
  // A name reads as number 0, so "check btree" yields the range 0 to 1 with two words, and that
  // marks a filter. A bare "check" at position 0 has the same range but only one word, and checks
  // the root directory. The filter replaces the range with the whole table, while the shared
  // position stays at 1.
  const bool filter = range.first == 0 && range.end == 1 && a.count() >= 2;
  uint8_t fkind = INODE_FILE;
  uint32_t ftype = 0;
  bool ftyped = false;
  if (filter) {
    if (std::strcmp(a[1], "btree") == 0) fkind = INODE_BTREE;
    if (a.count() >= 3) {
      for (const ApplicativeType* t = ApplicativeType::Head(); t; t = t->next) {
        if (t->name && std::strcmp(t->name, a[1]) == 0 && t->inode_kind == fkind) {
          fkind = t->inode_kind;
          ftype = t->type;
          ftyped = true;
          break;
        }
      }
    }
    range.first = 1;
    range.end = reach.TableInodes();
    r << ApplicativeType::KindName(fkind) << "/" << (ftyped ? ApplicativeType::NameOf(fkind, ftype) : "unset") << " "
      << 1 << ".." << static_cast<unsigned long long>(range.end) << endl;
  }
  // Remembered across the loop, so one bad inode does not stop the others from being checked.
  bool failed = false;
  for (uint64_t n = range.first; n < range.end; ++n) {
    const Inode* in = reach.InodeAt(n);
    if (!in) {
      // Free slots are no inodes; asked for by number, say so.
      if (!filter && reach.StateOf(n) == Reach::Slot::Free)
        r << "#" << static_cast<unsigned long long>(n) << " inode is free" << endl;
      if (n >= reach.TableInodes()) break;
      continue;
    }
    const Inode copy = *in;
    if (filter) {
      if (copy.type != fkind || (ftyped && copy.applicative_type != ftype)) continue;
      r << "#" << static_cast<unsigned long long>(n) << " of type " << ApplicativeType::KindName(copy.type) << "/"
        << ApplicativeType::NameOf(copy.type, copy.applicative_type) << " is matching "
        << ApplicativeType::KindName(fkind) << "/" << (ftyped ? ApplicativeType::NameOf(fkind, ftype) : "unset")
        << endl;
    }
    const ApplicativeType* t = ApplicativeType::Find(copy.type, copy.applicative_type);
    // Has to come before SpaceOn, which opens the inode through the engine. A type without an
    // inspector is tested for damage too.
    const std::string damage = reach.Damage(copy);
    if (!damage.empty()) {
      // Nothing reads through a damaged inode: the engine would stop on it.
      r << "inode#" << static_cast<unsigned long long>(n) << " is damaged: " << damage.c_str() << endl;
      failed = true;
    } else if (t && t->inspector) {
      r << "checking " << t->name << "#" << static_cast<unsigned long long>(n) << endl;
      // Written out first, so the line naming the inode is already visible if the inspector's
      // reading ends the process.
      r.flush();
      DataSpace ds = SpaceOn(m, static_cast<uint32_t>(n));
      Inspector& ins = t->inspector();
      bool ok = what == Run::Check ? ins.Check(ds, static_cast<uint32_t>(n)) : ins.Analyse(ds, static_cast<uint32_t>(n));
      if (!ok) failed = true;
    } else if (t) {
      r << "checker is not specified " << t->name << "#" << static_cast<unsigned long long>(n) << endl;
    } else {
      r << "inode#" << static_cast<unsigned long long>(n) << " size " << Size(copy.size) << " use("
        << Size(copy.allocation) << ")" << endl;
      if (copy.type == INODE_BTREE) {
        const btree::BTreeHeader& th = TreeOf(copy);
        // Widened before multiplying, so large trees do not overflow 32 bits. 100 rows of 20 bytes
        // are 2000 bytes; in an allocation of 8192 the ratio prints as 24%. An allocation of zero
        // prints 100 and avoids the division.
        uint64_t data = uint64_t{th.count} * th.row_width;
        r << "rows " << th.count << ", key_width " << unsigned{th.key_width} << ", row_width "
          << unsigned{th.row_width} << ", nway " << unsigned{th.nway} << endl;
        r << "data usage " << Size(data) << " disk usage ratio="
          << static_cast<unsigned long long>(copy.allocation ? data * 100 / copy.allocation : 100) << "%" << endl;
      }
    }
  }
  // A check that found damage fails, so the debugger's status says so.
  return failed ? Failed : Ok;
}

uint32_t CmdCheck(DebugState& s, const DebugArgs& a) { return RunInspectors(s, a, Run::Check); }
uint32_t CmdAnalyse(DebugState& s, const DebugArgs& a) { return RunInspectors(s, a, Run::Analyse); }

uint32_t CmdDump(DebugState& s, const DebugArgs& a) {
  Media& m = *s.m_media;
  Reach reach{m};
  Report& r = s.m_report;
  // "d 7 x" dumps inode 7 and hands the inspector its arguments from index 2. When the first word
  // is no number above 0, the current inode is taken and that word already belongs to the
  // inspector, from index 1. Either way the position moves on before the inode is looked up, so
  // repeating "d" gets past a free slot.
  uint64_t w1 = a.count() >= 2 ? Number(a[1]) : 0;
  uint64_t n;
  int first;
  if (w1 != 0) {
    n = w1;
    first = 2;
    s.m_current_inode = w1 + 1;
  } else {
    n = s.m_current_inode++;
    first = 1;
  }
  const Inode* in = reach.InodeAt(n);
  if (!in) {
    if (reach.StateOf(n) == Reach::Slot::Free)
      r << "#" << static_cast<unsigned long long>(n) << " inode is free" << endl;
    else
      Unreachable(r, n, "inode");
    return Failed;
  }
  const Inode copy = *in;
  const std::string damage = reach.Damage(copy);
  if (!damage.empty()) {
    r << "inode#" << static_cast<unsigned long long>(n) << " is damaged: " << damage.c_str() << endl;
    return Failed;
  }
  // Runs each type registered for this kind and tag, where Find would stop at the first. With no
  // match, nothing is printed and the command still succeeds.
  for (const ApplicativeType* t = ApplicativeType::Head(); t; t = t->next) {
    if (t->inode_kind != copy.type || t->type != copy.applicative_type) continue;
    if (t->inspector) {
      r << "dumping " << t->name << endl;
      r.flush();
      DataSpace ds = SpaceOn(m, static_cast<uint32_t>(n));
      t->inspector().Dump(ds, a, first);
    } else {
      r << "dumper is not specified " << t->name << endl;
    }
  }
  return Ok;
}

uint32_t CmdProf(DebugState& s, const DebugArgs& a) {
  Media& m = *s.m_media;
  Reach reach{m};
  Report& r = s.m_report;
  std::string path = a.count() >= 2 && a[1][0] ? a[1] : DirtyPageProfilePath();
  std::ifstream in(path);
  if (!in) {
    r << "cannot read profile file: " << path.c_str() << endl;
    return Failed;
  }
  // Maps a chunk number to how often the profile lists it. The file is read as
  // whitespace-separated numbers, and reading ends at the first thing that is not one.
  std::unordered_map<uint64_t, uint64_t> counts;
  uint64_t lines = 0;
  uint64_t v;
  while (in >> v) {
    ++counts[v];
    ++lines;
  }
  uint64_t total_d = 0, total_b = 0, dirty_inodes = 0, seen = 0;
  for (const Row& row : DirectoryRows(m)) {
    const Inode* ip = reach.InodeAt(row.inode);
    if (!ip) {
      r << row.id << " inode#" << row.inode << " destroyed" << endl;
      continue;
    }
    const Inode copy = *ip;
    ++seen;
    // A B-tree's nodes are no data chunks; a file's are walked only as far
    // as its tree and the store reach, whatever its allocation says.
    uint64_t blocks = copy.allocation >> m.m_log2_chunk;
    std::vector<uint8_t> per;  // counts above 9 all print as '*'
    uint64_t d = 0;
    if (copy.type == INODE_FILE) {
      const uint64_t bound = reach.DataChunkBound(copy);
      blocks = 0;
      for (uint64_t i = 0; i < bound; ++i) {
        uint32_t h = reach.Resolve(copy, i);
        if (h == 0) break;  // the tree ends here: a damaged allocation
        auto it = counts.find(h);
        uint64_t c = it == counts.end() ? 0 : it->second;
        // Only the printed map is capped, which keeps the value within a byte; d adds the full
        // count.
        per.push_back(static_cast<uint8_t>(std::min<uint64_t>(c, 10)));
        d += c;
        ++blocks;
      }
    }
    total_b += blocks;
    total_d += d;
    // An inode with no listed chunk leaves just an empty line, though its blocks are already in
    // the totals. B-trees end here too, since d is counted for files only.
    if (d == 0) {
      r << endl;
      continue;
    }
    ++dirty_inodes;
    r << row.id << " inode#" << row.inode << " " << ApplicativeType::KindName(copy.type) << "/"
      << ApplicativeType::NameOf(copy.type, copy.applicative_type) << " dirty=" << static_cast<unsigned long long>(d)
      << " block=" << static_cast<unsigned long long>(blocks)
      << " ratio=" << (blocks ? static_cast<double>(d) / static_cast<double>(blocks) : 0.0) << endl;
    // The map appears only when chunks were listed more than once on average. Counts of 0, 1, 3
    // and 12 give d = 16 over 4 blocks and print as a blank, '-', '3' and '*', with 80 chunks to a
    // row.
    if (d > blocks) {
      std::string line;
      for (uint64_t i = 0; i < per.size(); ++i) {
        uint64_t c = per[i];
        line += c > 9 ? '*' : c >= 2 ? static_cast<char>('0' + c) : c == 1 ? '-' : ' ';
        if (line.size() == 80) {
          r << line.c_str() << endl;
          line.clear();
        }
      }
      if (!line.empty()) r << line.c_str() << endl;
    }
    r << endl;
  }
  r << "#dirty page      " << static_cast<unsigned long long>(total_d) << " of "
    << static_cast<unsigned long long>(total_b) << " ratio "
    << (total_b ? static_cast<double>(total_d) / static_cast<double>(total_b) : 0.0) << endl;
  r << "#dirty inode     " << static_cast<unsigned long long>(dirty_inodes) << " of "
    << static_cast<unsigned long long>(seen) << endl;
  // What remains are listed chunks that no file's walk claimed, B-tree nodes among them. A chunk
  // reached from two files is counted twice in total_d, so the difference can fall below zero and
  // is printed as signed.
  r << "#meta dirty page " << static_cast<long long>(lines - total_d) << endl;
  return Ok;
}

// The debugger opens stores read-only: an extension made here would live in
// anonymous memory and never reach a file, so the command refuses.
uint32_t CmdExpand(DebugState& s, const DebugArgs&) {
  s.m_report << "media expand failed: the debugger opens " << s.m_media->Path().c_str()
             << " read-only; grow a store with: tvr format " << s.m_media->Path().c_str() << " <larger size>" << endl;
  return Failed;
}

// The final true makes Execute refuse these commands until a store is open, which is why the
// handlers use s.m_media without testing it. A new command that touches the media needs it as
// well.
const DebugCommand g_analyse("analyse", "report inode analyse", CmdAnalyse, true);
const DebugCommand g_check("check", "check inode integrity", CmdCheck, true);
const DebugCommand g_d("d", "dump inode content", CmdDump, true);
const DebugCommand g_expand("expand_media", "expand_media the media size", CmdExpand, true);
const DebugCommand g_ls("ls", "list root directory", CmdLs, true);
const DebugCommand g_p("p", "print block", CmdP, true);
const DebugCommand g_pb("pb", "print block", CmdPb, true);
const DebugCommand g_pd("pd", "print directory entry", CmdPd, true);
const DebugCommand g_ph("ph", "print header", CmdPh, true);
const DebugCommand g_pi("pi", "print inode", CmdPi, true);
const DebugCommand g_prof("prof", "analyse profile", CmdProf, true);
const DebugCommand g_usage("usage", "dataspace usage", CmdUsage, true);

}  // namespace

}  // namespace tvr::store
