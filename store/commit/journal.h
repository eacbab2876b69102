// The journal (private to the store): what a commit job writes before it
// touches the store files, applied again when a store opens after a crash,
// then removed or kept under a numbered name.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "store/media/media.h"

namespace tvr::store {

class CommitFault;
struct LogChunk;

// What the journal routines work on.
struct JournalContext {
  MediaHeader* hd = nullptr;  // the job's snapshot, or the Media's header copy
  MappedFile* files = nullptr;
  uint8_t no_flush = 0;
  uint8_t use_write = 0;
  Media* m = nullptr;
  // The chunk-table lock is already held exclusive (inline commits).
  bool table_locked = false;
  // Files to make durable before the journal, and files written.
  std::bitset<Media::MEDIA_COUNT> new_files;
  std::bitset<Media::MEDIA_COUNT> touched;
  // The test hook that took this commit (store/commit/commit_fault.h);
  // null in every production commit.
  CommitFault* fault = nullptr;
};

namespace Journal {

// Record read results.
enum : uint32_t {
  RECORD_OK = 0,
  RECORD_BAD_COUNT = 200,
  RECORD_SHORT_PAGES = 204,
  RECORD_SHORT_FLAGS = 206,
  RECORD_BAD_PAGE = 208,
  RECORD_SHORT_COMPRESSED = 212,
  RECORD_BAD_COMPRESSED = 216,
  RECORD_SHORT_RAW = 221,
  RECORD_BAD_CHECKSUM = 224,
};
enum : uint32_t { REPLAY_NONE = 0, REPLAY_VALID = 1, REPLAY_CHANGED = 2, REPLAY_CORRUPT = 3 };
enum : uint32_t { MODE_STRUCTURE = 0, MODE_DEEP = 1, MODE_APPLY = 2 };

constexpr uint32_t MAGIC = 0x19960504;
constexpr uint32_t TRAILER = 0x12345678;

std::string FileName(const Media& m);
std::string KeptFileName(const Media& m, uint32_t sequence);
uint32_t Checksum(uint32_t adler, const void* data, uint64_t length);
uint32_t RecordChecksum(const LogChunk& log);
// Writes the journal of a snapshot and its log, durably. false on failure.
bool Write(JournalContext& ctx, LogChunk* log);
bool ApplyPage(JournalContext& ctx, uint32_t chunk, const uint8_t* data, uint32_t size, bool from_log);
// Makes a commit durable: new files, the journal, the header and pages,
// then the journal removed (or kept). 0, or E_FAIL with a message.
int32_t Commit(JournalContext& ctx, LogChunk* log);
uint32_t Replay(Media& m, uint32_t mode);
// Removes the journal, or keeps it under its numbered name.
bool Finish(Media& m, uint32_t sequence);
// Writes a freshly formatted store (its dirty pages, then its header) into
// its main file durably, without a journal: until the header lands the file
// still reads as a new store. Empties the dirty log. false on failure.
bool CommitFormat(Media& m);

}  // namespace Journal

}  // namespace tvr::store
