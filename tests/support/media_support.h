// Helpers for store-file tests: a fresh scratch directory per test and an
// owned media reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/media/media.h"

namespace tvr::testing {

// A new empty directory under the temp directory, removed with its files
// when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// One reference to a new Media, released when the object goes (or at Close).
struct MediaRef {
  store::Media* m = new store::Media;
  MediaRef() = default;
  MediaRef(const MediaRef&) = delete;
  MediaRef& operator=(const MediaRef&) = delete;
  ~MediaRef() {
    if (m) m->Release();
  }
  store::Media* operator->() { return m; }
  void Close() {
    m->Release();
    m = nullptr;
  }
};

std::vector<uint8_t> ReadWholeFile(const std::string& path);
// length bytes at offset (fewer at the end of the file).
std::vector<uint8_t> ReadFileRange(const std::string& path, uint64_t offset, uint64_t length);
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExistsAt(const std::string& path);
uint64_t FileSizeAt(const std::string& path);

}  // namespace tvr::testing
