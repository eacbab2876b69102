#include "store/tools/check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/le.h"
#include "base/platform/file_map.h"
#include "base/platform/files.h"
#include "base/platform/platform.h"
#include "store/btree/btree_node.h"
#include "store/media/media.h"
#include "store/media/media_io.h"
#include "store/space/inode.h"
#include "store/space/inode_layout.h"
#include "tvr/cmd.h"
#include "tvr/report.h"
#include "tvr/store/data_space.h"
#include "tvr/store/debug.h"
#include "tvr/store/media_header.h"

namespace tvr::store {

namespace {

using btree::BTreeHeader;
using btree::NodeHead;

// Data spaces of this type ("index::AMTREE", the graph's adjacency
// matrices) are also checked by the inspector their module registers: their
// damage does not show in the store's own structures.
constexpr uint32_t kMatrixType = 0x20000;

class Checker {
 public:
  Checker(const char* path, std::FILE* out) : m_r(out), m_path(path ? path : "") {}

  CheckStatus Run();

 private:
  // "**<path>: message" on a line of its own.
  void Error(const char* message) {
    ++m_errors;
    EndDots();
    m_r << "**" << m_path.c_str() << ": " << message << endl;
  }
  void EndDots() {
    if (m_dots) m_r << endl;
    m_dots = false;
  }
  void DumpHeader() { MediaHeader::Dump(m_r, *m_media->hd); }

  // One finding about a header: the message and its detail line.
  struct Finding {
    std::string message, detail;
  };
  bool Reachable();
  bool ReadRawHeader();
  bool LooksNew() const;
  bool OpenMedia();
  std::vector<Finding> HeaderFindings(const MediaHeader& hd) const;
  void ReportHeader(const std::vector<Finding>& findings, const MediaHeader& hd);
  void Walk();
  void Summary();
  bool Claim(uint32_t inode, const std::string& label, uint32_t index, uint32_t chunk);
  void CheckInode(const Inode& in, uint32_t number, uint64_t table_offset);
  void CheckFileInode(const Inode& in, uint32_t number);
  void WalkTree(const uint32_t* handles, uint32_t count, uint32_t depth, uint32_t inode);
  void CheckBtreeInode(const Inode& in, uint32_t number);
  uint64_t CheckNodes(uint32_t root, const BTreeHeader& th, uint32_t inode);
  void CompareAllocation(uint32_t inode, uint64_t allocation, uint64_t chunks, const char* what);
  void CheckInodeTable();
  void CheckInodeChunk(const uint8_t* chunk, uint64_t offset);
  void DumpChunkHeader(const InodeChunkHeader& h, uint64_t offset);
  void DumpFreeNode(const FreeNode& n, uint64_t offset, uint32_t slot);
  uint32_t ResolveTable(uint64_t chunk_index);
  const uint8_t* Chunk(uint32_t c) const { return c < m_max_chunk ? m_media->ChunkR(c) : nullptr; }
  int BitmapBit(uint32_t c) const;
  void CheckBitmap();
  void CheckMatrices();

  Report m_r;
  std::string m_path;
  Media* m_media = nullptr;
  uint32_t m_errors = 0;
  bool m_dots = false;
  uint32_t m_max_chunk = 0;
  uint32_t m_max_block = 0;
  uint32_t m_free_map = 0;
  uint32_t m_chunk_size = 0;
  uint32_t m_log2 = 0;
  // Owner of every chunk below max_chunk: inode number + 1, 0 = not owned.
  std::vector<uint32_t> m_owner;
  uint64_t m_free_inodes = 0;
  // File inodes of the matrix type, checked once the store itself is sound.
  std::vector<uint32_t> m_matrices;
  // Data chunks met by the current chunk tree walk.
  uint64_t m_tree_data = 0;
  // The first 4 KiB of the main file as they lie there.
  alignas(8) uint8_t m_raw[MediaHeader::HEADER_SIZE] = {};
  uint64_t m_file_size = 0;
};

// A file that cannot be opened is no damaged store: say what it is instead.
bool Checker::Reachable() {
  const char* why = nullptr;
  switch (platform::KindOfPath(m_path.c_str(), true)) {
    case platform::PathKind::Missing:
      why = "no such file";
      break;
    case platform::PathKind::Directory:
      why = "it is a directory";
      break;
    case platform::PathKind::Regular:
      break;
    default:
      why = "it is not a regular file";
      break;
  }
  if (!why) {
    int fd = platform::FileOpen(m_path.c_str(), platform::OpenMode::Read);
    if (fd < 0) {
      why = "the file cannot be read";
    } else {
      // A writer holds its store locked. A writer just killed keeps its lock
      // until the kernel has released its files and mappings, which on a
      // busy machine may come well after its parent saw it end: wait a
      // second before calling the store held.
      bool locked = platform::FileLock(fd, false);
      for (int i = 0; !locked && i < 100; ++i) {
        platform::SleepMs(10);
        locked = platform::FileLock(fd, false);
      }
      if (!locked) why = "the store is open for writing in another process or handle";
      platform::FileClose(fd);
    }
  }
  if (!why) return true;
  m_r << "**" << m_path.c_str() << ": cannot be checked: " << why << endl;
  return false;
}

bool Checker::ReadRawHeader() {
  if (!platform::PathSize(m_path.c_str(), m_file_size)) return false;
  int fd = platform::FileOpen(m_path.c_str(), platform::OpenMode::Read);
  uint64_t got = 0;
  bool ok = fd >= 0 && platform::FileReadAt(fd, 0, m_raw, sizeof m_raw, got);
  platform::FileClose(fd);
  return ok;
}

// The store takes an empty file, or one whose header is all zeros and that
// is large enough for a store of 4 KiB chunks, as a new store to format (a
// store killed before its first commit looks like this).
bool Checker::LooksNew() const {
  if (m_file_size == 0) return true;
  if (m_file_size < sizeof m_raw || m_file_size % MediaHeader::HEADER_SIZE != 0 ||
      m_file_size < Media::TINY_MIN_SIZE)
    return false;
  return std::all_of(m_raw, m_raw + sizeof m_raw, [](uint8_t b) { return b == 0; });
}

bool Checker::OpenMedia() {
  m_media = new Media;
  if (m_media->OpenReadOnly(m_path.c_str()) == 0 && m_media->hd) return true;
  m_media->Release();
  m_media = nullptr;
  return false;
}

// The header checks, on the header as the file holds it or as a journal
// replay left it.
std::vector<Checker::Finding> Checker::HeaderFindings(const MediaHeader& hd) const {
  std::vector<Finding> out;
  char detail[160];
  std::snprintf(detail, sizeof detail, "magic=%x version=%u log2_chunk=%u chunk_size=%u", hd.magic,
                unsigned{hd.version}, unsigned{hd.log2_chunk}, hd.chunk_size);
  if (m_file_size < sizeof m_raw) {
    std::snprintf(detail, sizeof detail, "the file has %llu bytes, less than a header",
                  static_cast<unsigned long long>(m_file_size));
    out.push_back({"header is not consistant", detail});
    return out;
  }
  if (!hd.Check()) out.push_back({"header is not consistant", detail});
  if (hd.extension_count > MediaHeader::EXTENSION_COUNT)
    out.push_back({"header specify to many extension", "extension_count=" + std::to_string(hd.extension_count)});
  else if (hd.extension_count == 0)
    out.push_back({"header specify no extension", "extension_count=0"});
  if (hd.log2_chunk >= 32 || (uint64_t{1} << hd.log2_chunk) != hd.chunk_size)
    out.push_back({"header chunk_size != (1<< log2_chunk)", detail});
  if (!out.empty()) return out;
  std::string why;
  if (!hd.Validate(&why)) {
    out.push_back({"header is not consistant", why});
    return out;
  }
  // The maintenance open binds the root directory as a B-tree of 16-byte
  // keys and 24-byte rows, and the running store takes other widths as
  // corruption: they are findings here.
  BTreeHeader th;
  std::memcpy(&th, hd.root_directory, sizeof th);
  const uint32_t cap = btree::NodeCapacityFor(hd.chunk_size, 24);
  if ((th.key_width && th.key_width != 16) || (th.row_width && th.row_width != 24) || (th.nway && th.nway != cap)) {
    out.push_back({"header is not consistant", "root directory key_width=" + std::to_string(th.key_width) +
                                                   " row_width=" + std::to_string(th.row_width) +
                                                   " nway=" + std::to_string(th.nway)});
  }
  return out;
}

void Checker::ReportHeader(const std::vector<Finding>& findings, const MediaHeader& hd) {
  for (const Finding& f : findings) {
    Error(f.message.c_str());
    m_r << f.detail.c_str() << endl;
    MediaHeader::Dump(m_r, hd);
  }
}

bool Checker::Claim(uint32_t inode, const std::string& label, uint32_t index, uint32_t chunk) {
  const char* message = nullptr;
  uint32_t clash = 0;
  if (chunk == 0) {
    message = "chunk id designate header";
  } else if (chunk >= m_max_chunk) {
    // Chunks between max_chunk and max_block have a bitmap bit but no bytes.
    message = "chunk id is too big";
  } else if (m_owner[chunk] != 0) {
    message = "bloc is already in use";
    clash = m_owner[chunk];
  } else {
    m_owner[chunk] = inode + 1;
    return true;
  }
  Error(message);
  m_r << "inode#" << inode;
  if (clash)
    m_r << " clash with inode#" << (clash - 1);
  else
    m_r << " chunk must be in range [1.." << m_max_chunk << "[";
  m_r << " " << label.c_str();
  if (index != 0) m_r << index;
  m_r << "=" << chunk << endl;
  return false;
}

void Checker::WalkTree(const uint32_t* handles, uint32_t count, uint32_t depth, uint32_t inode) {
  const std::string label = depth == 0 ? std::string("data") : "meta#" + std::to_string(depth);
  const uint32_t per_chunk = m_chunk_size / 4;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t h = handles[i];
    if (h == 0) continue;
    if (depth == 0) ++m_tree_data;
    if (!Claim(inode, label, i, h) || depth == 0) continue;
    const uint8_t* p = Chunk(h);
    if (!p) continue;
    // Index chunks are read in place: nothing writes during the check.
    WalkTree(reinterpret_cast<const uint32_t*>(p), per_chunk, depth - 1, inode);
  }
}

void Checker::CheckFileInode(const Inode& in, uint32_t number) {
  uint32_t before = m_errors;
  auto fault = [&](const char* message) {
    Error(message);
    m_r << "inode#" << number << endl;
  };
  if (in.size > in.allocation) fault("inconsistant inode size");
  if (in.log2_chunk != m_log2) fault("inconstitant log2_chunk");
  if (in.md_size != sizeof(Inode)) fault("inconstitant md_size");
  if (in.log2_handles != m_log2 - 2) fault("inconstitant log2_media_handle_per_chunk");
  if (in.flags != 0) fault("unknown inode flags");
  if (in.tree_depth >= INODE_FILE_TREE_DEPTH) fault("invalid inode tree depth");
  if (m_errors != before) {
    m_r << "log2_chunk=" << unsigned{in.log2_chunk} << " log2_media_handle_per_chunk=" << unsigned{in.log2_handles}
        << endl;
    return;
  }
  uint32_t roots[INODE_ROOT_SLOTS];
  std::memcpy(roots, in.payload, sizeof roots);
  m_tree_data = 0;
  WalkTree(roots, INODE_ROOT_SLOTS, in.tree_depth, number);
  if (m_errors == before) CompareAllocation(number, in.allocation, m_tree_data, "data chunks");
}

// Chunks are allocated to an inode one whole chunk at a time, and each one
// is in its tree (data chunks of a file, nodes of a B-tree): an allocation
// that says otherwise is damage, however sound the tree is.
void Checker::CompareAllocation(uint32_t inode, uint64_t allocation, uint64_t chunks, const char* what) {
  if (allocation % m_chunk_size == 0 && allocation / m_chunk_size == chunks) return;
  Error("inode allocation does not match its chunk tree");
  m_r << "inode#" << inode << " allocation=" << static_cast<unsigned long long>(allocation) << " tree holds "
      << static_cast<unsigned long long>(chunks) << " " << what << " of " << m_chunk_size << " bytes" << endl;
}

void Checker::CheckBtreeInode(const Inode& in, uint32_t number) {
  BTreeHeader th;
  std::memcpy(&th, &in, sizeof th);
  uint32_t before = m_errors;
  if (th.key_width > th.row_width) {
    Error("incorrect key_width size");
    m_r << "inode#" << number << endl;
  }
  if (th.nway < 2) {
    Error("incorrect number of way");
    m_r << "inode#" << number << endl;
  }
  bool empty = th.root == 0 && th.count == 0 && th.allocation == 0;
  uint64_t nodes = 0;
  if (!empty && Claim(number, "root", 0, th.root)) nodes = CheckNodes(th.root, th, number);
  if (m_errors == before) CompareAllocation(number, th.allocation, nodes, "nodes");
  if (m_errors != before) m_r << "btree start here " << th.root << endl;
}

// Node by node from the root, with an explicit stack: a damaged tree may be
// as deep as the store has chunks. Every node is claimed before it is read,
// so no node is visited twice and the walk ends. A node at rest holds fewer
// than nway rows, in increasing key order, all between the separators of
// its parent (the bounds point into the mapped nodes: nothing writes while
// the check runs). Returns the nodes visited.
uint64_t Checker::CheckNodes(uint32_t root, const BTreeHeader& th, uint32_t inode) {
  struct Todo {
    uint32_t chunk;
    const uint8_t* low;   // every key of the subtree is above it (null: none)
    const uint8_t* high;  // and below it
  };
  std::vector<Todo> todo{{root, nullptr, nullptr}};
  uint64_t nodes = 0;
  const uint64_t rows_at = btree::NodeRowsAt(th.nway);
  const uint32_t kw = th.key_width, rw = th.row_width;
  while (!todo.empty()) {
    ++nodes;
    const Todo t = todo.back();
    const uint32_t c = t.chunk;
    todo.pop_back();
    const uint8_t* p = Chunk(c);
    if (!p) {
      Error("cannot access to btree node");
      m_r << "chunk " << c << endl;
      continue;
    }
    const NodeHead x = NodeHead::Of(p);
    const uint32_t n = x.n;
    const uint32_t before = m_errors;
    if (x.nway != th.nway) {
      Error("number of way is incorrect");
      m_r << "chunk " << c << endl;
    }
    if (x.row_width != th.row_width) {
      Error("row_width is incorrect");
      m_r << "chunk " << c << endl;
    }
    if (x.key_width != th.key_width) {
      Error("key_width is incorrect");
      m_r << "chunk " << c << endl;
    }
    // The rows and the child array must also lie inside the chunk, whatever
    // nway says; a node holding nway rows ends a host at its next insertion.
    const bool fits = rows_at + uint64_t{n} * rw <= m_chunk_size && btree::NodeChildAt(n + 1) <= m_chunk_size;
    if (n >= th.nway || !fits) {
      Error(x.leaf ? "number of row is incorrect" : "number of child is incorrect");
      m_r << "chunk " << c << " n=" << n << " nway=" << th.nway << endl;
      continue;
    }
    const uint8_t* rows = p + rows_at;
    bool ordered = m_errors == before && kw != 0 && kw <= rw;
    for (uint32_t i = 0; i < n && ordered; ++i) {
      const uint8_t* k = rows + uint64_t{i} * rw;
      const uint8_t* prev = i ? k - rw : t.low;
      if ((prev && std::memcmp(prev, k, kw) >= 0) || (t.high && std::memcmp(k, t.high, kw) >= 0)) {
        Error("rows are not in key order");
        m_r << "chunk " << c << " row " << i << endl;
        ordered = false;
      }
    }
    if (x.leaf) continue;
    std::vector<Todo> children;
    for (uint32_t i = 0; i <= n; ++i) {
      const uint32_t child = le::Load32(p + btree::NodeChildAt(i));
      if (!Claim(inode, "child", i + 1, child)) continue;
      if (ordered)
        children.push_back({child, i ? rows + uint64_t{i - 1} * rw : t.low, i < n ? rows + uint64_t{i} * rw : t.high});
      else
        children.push_back({child, nullptr, nullptr});
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) todo.push_back(*it);
  }
  return nodes;
}

void Checker::CheckInode(const Inode& in, uint32_t number, uint64_t table_offset) {
  switch (in.type) {
    case INODE_FILE:
      CheckFileInode(in, number);
      if (in.applicative_type == kMatrixType) m_matrices.push_back(number);
      break;
    case INODE_BTREE:
      CheckBtreeInode(in, number);
      break;
    default: {
      Error("unknown inode type");
      m_r << "inode#" << number << " type=" << unsigned{in.type} << endl;
      if (table_offset != ~uint64_t{0}) {
        const uint32_t h = ResolveTable(table_offset / m_chunk_size);
        const uint8_t* p = Chunk(h);
        if (p) {
          InodeChunkHeader ch;
          std::memcpy(&ch, p, sizeof ch);
          DumpChunkHeader(ch, table_offset);
        }
      }
      break;
    }
  }
}

// Chunk index -> handle in the inode table's chunk tree; 0 when it cannot
// be reached. Every handle is bounded before it is read.
uint32_t Checker::ResolveTable(uint64_t i) {
  const Inode* t = reinterpret_cast<const Inode*>(m_media->hd->root_inode_table);
  uint32_t depth = t->tree_depth;
  if (depth >= INODE_FILE_TREE_DEPTH) return 0;
  const uint32_t b = m_log2 - 2;
  uint64_t slot = i >> (uint64_t{depth} * b);
  if (slot >= INODE_ROOT_SLOTS) return 0;
  uint32_t h = t->payload[slot];
  for (uint32_t level = depth; level-- > 0;) {
    const uint8_t* p = Chunk(h);
    if (!p) return 0;
    h = le::Load32(p + 4 * ((i >> (uint64_t{level} * b)) & ((uint64_t{1} << b) - 1)));
  }
  return h < m_max_chunk ? h : 0;
}

void Checker::DumpChunkHeader(const InodeChunkHeader& h, uint64_t offset) {
  m_r << "inode_header#" << static_cast<unsigned long long>(offset) << " count=" << h.inode_count
      << " free_count=" << h.free_inode_count << " free_inode=" << h.free_inode << " log2_chunk=" << h.log2_chunk
      << endl
      << endl;
}

void Checker::DumpFreeNode(const FreeNode& n, uint64_t offset, uint32_t slot) {
  uint32_t count = n.count < INODE_FREE_ENTRIES ? n.count : INODE_FREE_ENTRIES;
  m_r << "inode_chunk#" << static_cast<unsigned long long>(offset) << ":" << slot
      << ", id=" << static_cast<unsigned long long>(offset / 64 + slot) << " next=" << n.next << " count=" << n.count
      << " inodes=";
  for (uint32_t e = 0; e < count; ++e) m_r << n.entries[e] << " ";
  m_r << " wilderness=";
  for (uint32_t e = count; e < INODE_FREE_ENTRIES; ++e) m_r << n.entries[e] << " ";
  m_r << endl << endl;
}

void Checker::CheckInodeChunk(const uint8_t* chunk, uint64_t offset) {
  const uint32_t ipc = m_chunk_size / 64;
  InodeChunkHeader h;
  std::memcpy(&h, chunk, sizeof h);
  auto header_fault = [&](const char* message) {
    Error(message);
    DumpChunkHeader(h, offset);
  };
  if (h.inode_count != ipc) header_fault("invalid inode_count");
  if (h.free_inode_count >= ipc) header_fault("invalid free_inode_count");
  if (h.free_inode_count != 0) {
    if (!(0 < h.free_inode && h.free_inode < ipc)) header_fault("invalid free_inode offset");
  } else if (h.free_inode != 0) {
    header_fault("invalid free_inode offset for full InodeChunk");
  }
  if (h.log2_chunk != m_log2) header_fault("invalid log2_chunk");

  std::vector<uint8_t> marked(ipc, 0);
  marked[0] = 1;
  uint64_t total = 0;
  for (uint32_t node = h.free_inode; node != 0;) {
    if (node >= ipc) {
      Error("invalid free_block");
      m_r << "inode_chunk#" << static_cast<unsigned long long>(offset) << " node=" << node << endl << endl;
      break;
    }
    FreeNode fn;
    std::memcpy(&fn, chunk + uint64_t{node} * 64, sizeof fn);
    if (marked[node]) {
      Error("invalid duplicated free block");
      DumpFreeNode(fn, offset, node);
      break;
    }
    marked[node] = 1;
    uint32_t count = fn.count;
    if (count > INODE_FREE_ENTRIES) {
      Error("invalid free_block (out of bound)");
      DumpFreeNode(fn, offset, node);
      count = INODE_FREE_ENTRIES;
    }
    total += 1 + count;
    for (uint32_t e = 0; e < count; ++e) {
      uint32_t v = fn.entries[e];
      if (v == 0 || v >= ipc) {
        Error("invalid free_block (out of bound)");
        DumpFreeNode(fn, offset, node);
      } else if (marked[v]) {
        Error("invalid duplicated free block");
        DumpFreeNode(fn, offset, node);
      } else {
        marked[v] = 1;
      }
    }
    for (uint32_t e = count; e < INODE_FREE_ENTRIES; ++e) {
      if (fn.entries[e] != 0) {
        Error("invalid free_block (need zero)");
        DumpFreeNode(fn, offset, node);
        break;
      }
    }
    node = fn.next;
  }
  if (total != h.free_inode_count) {
    Error("inode chunk free size is not consistant");
    DumpChunkHeader(h, offset);
  }
  uint32_t nmarked = 0;
  for (uint32_t s = 1; s < ipc; ++s) {
    if (marked[s]) {
      ++nmarked;
      continue;
    }
    Inode in;
    std::memcpy(&in, chunk + uint64_t{s} * 64, sizeof in);
    CheckInode(in, static_cast<uint32_t>(offset / 64 + s), offset);
  }
  if (nmarked != h.free_inode_count) {
    Error("inode chunk free size is not consistant");
    DumpChunkHeader(h, offset);
  }
  m_r << ".";
  m_dots = true;
  m_free_inodes += h.free_inode_count;
}

void Checker::CheckInodeTable() {
  const Inode* t = reinterpret_cast<const Inode*>(m_media->hd->root_inode_table);
  // Only chunks that are there can be walked, whatever the size says.
  uint64_t end = t->size < t->allocation ? t->size : t->allocation;
  if (end / m_chunk_size > m_max_chunk) end = uint64_t{m_max_chunk} * m_chunk_size;
  for (uint64_t off = 0; off < end; off += m_chunk_size) {
    uint32_t h = ResolveTable(off / m_chunk_size);
    const uint8_t* p = Chunk(h);
    if (!p) {
      Error("cannot access to inode chunk");
      m_r << "inode_chunk#" << static_cast<unsigned long long>(off) << " handle=" << h << endl;
      break;
    }
    CheckInodeChunk(p, off);
  }
  EndDots();
  m_r << " free inode " << static_cast<unsigned long long>(m_free_inodes) << " of "
      << static_cast<unsigned long long>(t->size / 64) << endl;
}

// 1 set, 0 clear, -1 the bitmap byte cannot be read.
int Checker::BitmapBit(uint32_t c) const {
  uint64_t lin = uint64_t{MediaHeader::HEADER_SIZE} + c / 8;
  uint64_t chunk = lin >> m_log2;
  uint64_t off = lin & (m_chunk_size - 1);
  const uint8_t* base = nullptr;
  if (chunk == 0)
    base = reinterpret_cast<const uint8_t*>(m_media->hd);
  else if (chunk <= m_free_map)
    base = Chunk(static_cast<uint32_t>(chunk));
  if (!base) return -1;
  return (base[off] >> (c % 8)) & 1;
}

void Checker::CheckBitmap() {
  bool unreadable = false;
  for (uint64_t c = uint64_t{m_free_map} + 1; c < m_max_block; ++c) {
    // Past max_chunk nothing is owned: skip whole clear bytes.
    if (c >= m_max_chunk && c % 8 == 0 && c + 8 <= m_max_block) {
      uint64_t lin = uint64_t{MediaHeader::HEADER_SIZE} + c / 8;
      uint64_t chunk = lin >> m_log2;
      const uint8_t* base = chunk == 0 ? reinterpret_cast<const uint8_t*>(m_media->hd)
                                       : chunk <= m_free_map ? Chunk(static_cast<uint32_t>(chunk)) : nullptr;
      if (base && base[lin & (m_chunk_size - 1)] == 0) {
        c += 7;
        continue;
      }
    }
    int bit = BitmapBit(static_cast<uint32_t>(c));
    if (bit < 0) {
      if (!unreadable) {
        Error("cannot read the bitmap");
        m_r << "chunk " << static_cast<unsigned long long>(c) << endl;
      }
      unreadable = true;
      continue;
    }
    uint32_t owner = c < m_max_chunk ? m_owner[c] : 0;
    if (owner && !bit) {
      Error("corrupted bitmap must be seen as allocated");
      m_r << "inode #" << (owner - 1) << " : " << static_cast<unsigned long long>(c) << endl << endl;
    } else if (!owner && bit) {
      Error("corrupted bitmap must be seen freed block");
      m_r << "zombie block " << static_cast<unsigned long long>(c) << endl << endl;
    }
  }
}

// Runs the registered inspector's check on every matrix. Only a store whose
// own structures are sound gets here: the inspector reads through them.
void Checker::CheckMatrices() {
  const ApplicativeType* t = ApplicativeType::Find(INODE_FILE, kMatrixType);
  if (!t || !t->inspector || m_matrices.empty()) return;
  m_r.flush();
  static const uint8_t kNoId[16] = {};
  for (uint32_t n : m_matrices) {
    DataSpace ds;
    ds._adopt(OpenDescriptor(*m_media, n, kNoId));
    if (ds.IsNull()) {
      Error("cannot open the data space of a matrix");
      m_r << "inode#" << n << endl;
      continue;
    }
    if (!t->inspector().Check(ds, n)) {
      Error("adjacency matrix is damaged");
      m_r << "inode#" << n << " " << t->name << endl;
    }
  }
}

void Checker::Walk() {
  const MediaHeader& hd = *m_media->hd;
  m_max_chunk = std::min(hd.max_chunk, m_media->m_chunk_count);
  m_max_block = hd.max_block;
  m_free_map = hd.free_map_extension;
  m_chunk_size = m_media->m_chunk_size;
  m_log2 = m_media->m_log2_chunk;
  m_owner.assign(m_max_chunk, 0);
  m_r << "processing inodes: ";
  m_dots = true;
  const Inode* table = reinterpret_cast<const Inode*>(hd.root_inode_table);
  const Inode* root = reinterpret_cast<const Inode*>(hd.root_directory);
  CheckInode(*table, 0, ~uint64_t{0});
  CheckInode(*root, 0, ~uint64_t{0});
  CheckInodeTable();
  CheckBitmap();
  if (m_errors == 0) CheckMatrices();
}

void Checker::Summary() {
  EndDots();
  if (m_errors) {
    m_r << "** " << m_errors << " error(s) detected" << endl;
  } else {
    m_r << "-- no error detected" << endl;
    m_r << m_path.c_str() << " header content" << endl;
    MediaHeader::Dump(m_r, m_media ? *m_media->hd : *reinterpret_cast<const MediaHeader*>(m_raw));
  }
  if (m_errors) m_r << m_path.c_str() << " is corrupted " << m_errors << " error(s) has been found" << endl;
  m_r.flush();
}

// The header is checked as the file holds it before anything trusts it;
// then the store is opened (a valid journal applied) and walked.
CheckStatus Checker::Run() {
  if (!Reachable()) {
    m_r << "-- " << m_path.c_str() << " was not checked" << endl;
    m_r.flush();
    return CheckStatus::NotOpened;
  }
  if (!ReadRawHeader()) {
    Error("file is not accessible or cannot be mapped");
  } else {
    const MediaHeader& raw = *reinterpret_cast<const MediaHeader*>(m_raw);
    const bool journal = platform::FileExists((m_path + ".journal").c_str());
    if (LooksNew()) {
      // Unless a journal holds its first commit, the store formats it anew.
      if (!journal || !OpenMedia()) {
        m_r << "-- " << m_path.c_str() << " holds no store yet: the store formats it as new when it opens it"
            << endl;
        m_r << "-- no error detected" << endl;
        m_r.flush();
        return CheckStatus::Sound;
      }
    } else {
      std::vector<Finding> findings = HeaderFindings(raw);
      if (findings.empty()) {
        if (!OpenMedia()) Error("file is not accessible or cannot be mapped");
      } else if (journal && OpenMedia() && HeaderFindings(*m_media->hd).empty()) {
        // A commit stopped while writing the header: its journal, which the
        // store applies when it opens, holds the header that counts.
        m_r << "-- the header in " << m_path.c_str() << " is replaced by the one its journal holds" << endl;
      } else {
        ReportHeader(findings, raw);
        if (m_media) m_media->Release();
        m_media = nullptr;
      }
    }
    if (m_media) {
      // A replayed journal brings its own header: it gets the same checks.
      if (std::memcmp(m_media->hd, m_raw, sizeof m_raw) != 0) ReportHeader(HeaderFindings(*m_media->hd), *m_media->hd);
      if (m_errors == 0) Walk();
    }
  }
  Summary();
  if (m_media) m_media->Release();
  m_media = nullptr;
  return m_errors == 0 ? CheckStatus::Sound : CheckStatus::Damaged;
}

int CheckMain(int argc, const char** argv) {
  if (argc != 2 || !argv[1]) {
    std::fputs("missing store-path\n", stderr);
    return 2;
  }
  return static_cast<int>(CheckStore(argv[1], stderr));
}

const tools::Cmd g_check("check", "store-path                # check store file integrity", CheckMain);

}  // namespace

CheckStatus CheckStore(const char* path, std::FILE* out) {
  Checker c(path, out ? out : stderr);
  return c.Run();
}

bool check(const char* path, std::FILE* out) { return CheckStore(path, out) == CheckStatus::Sound; }

bool check(const char* path) { return check(path, stderr); }

}  // namespace tvr::store
