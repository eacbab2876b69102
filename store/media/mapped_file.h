// MappedFile: one memory-mapped store file (the main file or one extension
// file) or, for a volatile store, one block of anonymous memory.
//
// Open flags of mapFile: one access kind, optionally combined with GROW:
//   READ_ONLY (1)  existing file only; the view is private (changes made in
//                  memory, e.g. a journal replayed by a read-only open, never
//                  reach the file); a shared advisory lock is taken
//   READ_WRITE (2) opened or created; shared writable view; exclusive lock
//   USE_WRITE (4)  opened or created; read view, written back with writeAt;
//                  exclusive lock
//   COPY_ON_WRITE (8) existing file only; private writable view; shared lock
//   GROW (0x10)    with 1 or 8: the file must already be that long (a view
//                  past the end of a file that is not grown is refused)
//   ANONYMOUS (0x20) zeroed anonymous memory, no file
// The writable kinds always grow the file to the size, with its blocks
// reserved. The lock makes a second writer (another process or another store
// in this process) fail instead of corrupting the store.
//
// Not thread-safe: the Media maps and unmaps under its own locks.
#pragma once

#include <cstdint>


namespace tvr::store {

class MappedFile {
 public:
  enum : uint32_t {
    READ_ONLY = 1,
    READ_WRITE = 2,
    USE_WRITE = 4,
    COPY_ON_WRITE = 8,
    GROW = 0x10,
    ANONYMOUS = 0x20,
  };

  MappedFile() = default;
  ~MappedFile() { unmapFile(); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool mapFile(const char* path, uint64_t size, uint64_t offset, uint32_t flags);
  // Releases whatever is mapped; false when nothing was mapped or a release
  // failed.
  bool unmapFile();
  bool isOpened() const { return m_mapping != 0; }
  bool isValid() const { return m_view != nullptr; }
  // A file is open behind the view (not anonymous memory).
  bool hasFile() const { return m_file >= 0; }
  uint8_t* base_memory() const { return m_view; }
  uint64_t size() const { return m_size; }
  // Whether the file was locked exclusively by someone else when mapFile
  // failed (so the caller can say why).
  bool lockRefused() const { return m_lock_refused; }

  // Flushes a range of a view to its file.
  static bool flush(void* address, uint64_t length);
  // The file's own buffers are not flushed here (see sync).
  bool flushBuffer() { return true; }
  // Makes the file's content durable (no-op for anonymous memory).
  bool sync();
  bool writeAt(uint64_t offset, const uint8_t* data, uint64_t length);
  // Reads the file's bytes (through the page cache, not the view).
  bool readAt(uint64_t offset, uint8_t* data, uint64_t length);
  static bool insureSize(const char* path, uint64_t size);

 private:
  uint8_t* m_view = nullptr;
  uint64_t m_size = 0;
  // Non-zero while a mapping exists (1 for anonymous memory).
  uint64_t m_mapping = 0;
  int m_file = -1;
  bool m_lock_refused = false;
};

}  // namespace tvr::store
