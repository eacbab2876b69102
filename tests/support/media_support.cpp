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
  m_path = platform::TempDirectory() + "/tvr-media-" + std::to_string(platform::ProcessId()) + "-" +
           std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rd());
  fs::create_directories(m_path);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
