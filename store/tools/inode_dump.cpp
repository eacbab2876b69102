/*
 * Prints an inode's fields to a Report and, for a file inode, the tree of chunk handles below it.
 * DumpInode hands the root slots and the tree depth to DumpChunkTree, which goes down one level
 * per meta chunk until level 0 lists data chunks.
 */
#include <cstring>
#include <vector>

#include "store/media/media_io.h"
#include "tvr/report.h"
#include "tvr/store/media_header.h"

namespace tvr::store {

void DumpChunkTree(Report& r, Media& m, const uint32_t* handles, uint32_t count, uint32_t level, uint32_t fanout) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t h = handles[i];
    // Empty slots are skipped but still counted, so the printed position is the slot's place
    // within its parent.
    if (h == 0) continue;
    r << "  ";
    if (level > 0)
      r << "meta#" << level;
    else
      r << "data";
    r << "." << (i + 1) << ":" << h;
    if (m.IsDirty(h)) r << " dirty";
    const bool valid = h < m.m_chunk_count;
    r << ((valid && MediaHeader::IsAllocated(m, h)) ? " allocated" : " free") << endl;
    // An out-of-range handle is printed as free and never followed.
    if (level > 0 && valid) {
      const uint8_t* page = m.ChunkR(h);
      if (!page) continue;
      // Copied: the walk below must not read through a page that changes.
      std::vector<uint32_t> below(fanout);
      std::memcpy(below.data(), page, uint64_t{fanout} * 4);
      DumpChunkTree(r, m, below.data(), fanout, level - 1, fanout);
    }
  }
}

void DumpInode(Report& r, Media& m, const Inode& in, uint32_t number) {
  r << "Inode:#" << number << endl;
  r << "  size:" << static_cast<unsigned long long>(in.size) << endl;
  r << "  alloc_size:" << static_cast<unsigned long long>(in.allocation) << endl;
  if (in.type == INODE_FILE) {
    r << "  type:" << "INODE_FILE" << endl;
    r << "  tree_depth:" << unsigned{in.tree_depth} << endl;
    // A meta chunk holds four-byte handles, so a log2_chunk of 12 gives a fanout of 1 << 10 =
    // 1024. That holds only if the inode and the media agree on chunk size; the depth limit bounds
    // the recursion.
    if (in.tree_depth < INODE_FILE_TREE_DEPTH && in.log2_chunk == m.m_log2_chunk)
      DumpChunkTree(r, m, in.payload, INODE_ROOT_SLOTS, in.tree_depth, 1u << (m.m_log2_chunk - 2u));
  } else if (in.type == INODE_BTREE) {
    r << "  type:" << "INODE_BTREE" << endl;
  } else {
    r << "  type:" << unsigned{in.type} << "#INVALID" << endl;
  }
  r << "  flags:" << unsigned{in.flags} << endl;
}

}  // namespace tvr::store
