// Files for the store fuzz targets: a scratch folder of the process's own,
// and whole files read and written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "base/platform/platform.h"

namespace tvr::fuzz {

namespace detail {
// The folders made by this process, removed when it exits normally (a
// crashing input leaves its folder behind for a look).
struct ScratchFolders {
  std::vector<std::string> dirs;
  ~ScratchFolders() {
    for (const std::string& d : dirs) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
};
inline ScratchFolders& MadeFolders() {
  static ScratchFolders folders;
  return folders;
}
}  // namespace detail

// A new empty folder under the temp directory, named after `stem` and the
// process, so parallel fuzzing jobs do not share one; removed at exit.
inline std::string ScratchFolder(const char* stem) {
  namespace fs = std::filesystem;
  const std::string dir =
      (fs::temp_directory_path() / (std::string(stem) + "_" + std::to_string(platform::ProcessId()))).string();
  fs::remove_all(dir);
  fs::create_directories(dir);
  detail::MadeFolders().dirs.push_back(dir);
  return dir;
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const uint8_t* bytes, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

}  // namespace tvr::fuzz
