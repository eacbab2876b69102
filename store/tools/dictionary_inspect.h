// The debugger inspectors of the dictionary's three data-space types
// ("dictionary::master", "dictionary::trie", "dictionary::blob") as plain
// functions over a space and the command's words; the store debugger's type
// registry calls them. They print on standard error and run without the
// dictionary's lock, for a store nobody else uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tvr/store/page_space.h"

namespace tvr::store::inspect {

using Words = std::vector<std::string>;

bool MasterCheck(const SpacePtr& ds, uint32_t inode);
bool MasterDump(const SpacePtr& ds, const Words& words, int first_word);
bool MasterAnalyse(const SpacePtr& ds, uint32_t inode);
bool TrieCheck(const SpacePtr& ds, uint32_t inode);
bool TrieDump(const SpacePtr& ds, const Words& words, int first_word);
bool TrieAnalyse(const SpacePtr& ds, uint32_t inode);
bool BlobCheck(const SpacePtr& ds, uint32_t inode);
bool BlobDump(const SpacePtr& ds, const Words& words, int first_word);
bool BlobAnalyse(const SpacePtr& ds, uint32_t inode);

}  // namespace tvr::store::inspect
