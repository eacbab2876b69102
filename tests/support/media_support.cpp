/*
 * Gives a test its own directory and simple whole-file or ranged access to files. Reading and
 * sizing show failure in their result, as an empty or short vector or a size of 0, so a missing
 * file reads like an empty one.
 */
#include "support/media_support.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/platform/platform.h"

namespace tvr::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  static std::atomic<uint32_t> counter{0};
  std::random_device rd;
  // The process id separates test processes running side by side, the counter separates
  // directories within one process.
  m_path = platform::TempDirectory() + "/tvr-media-" + std::to_string(platform::ProcessId()) + "-" +
           std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rd());
  fs::create_directories(m_path);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) { return ReadFileRange(path, 0, FileSizeAt(path)); }

std::vector<uint8_t> ReadFileRange(const std::string& path, uint64_t offset, uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> out;
  if (!in) return out;
  in.seekg(static_cast<std::streamoff>(offset));
  out.resize(length);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
  // Drops the zero-filled tail when the file ends early: 100 bytes asked for at offset 50 of a
  // 120-byte file answer 70.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool FileExistsAt(const std::string& path) { return fs::exists(path); }

uint64_t FileSizeAt(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

}  // namespace tvr::testing
