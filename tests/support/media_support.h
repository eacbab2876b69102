// Helpers for store-file tests: a fresh scratch directory per test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

std::vector<uint8_t> ReadWholeFile(const std::string& path);
// length bytes at offset (fewer at the end of the file).
std::vector<uint8_t> ReadFileRange(const std::string& path, uint64_t offset, uint64_t length);
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExistsAt(const std::string& path);
uint64_t FileSizeAt(const std::string& path);

}  // namespace tvr::testing
