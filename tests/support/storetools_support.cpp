/*
 * Runs maintenance commands, in process or through the shell, and turns their outcome into a
 * status and a text that a test can compare. The file helpers read or alter a closed-over path
 * directly at byte offsets, without going through the store, and report failure by their return
 * value. The tree builder instead uses gtest assertions, so its failures show up in the running
 * test.
 */
#include "support/storetools_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform/platform.h"
#include "store/tools/check.h"
#include "tvr/cmd.h"
#include "tvr/store/btree.h"
#include "tvr/store/store.h"

namespace tvr::testing {

CommandResult RunCommand(const char* name, std::initializer_list<const char*> args) {
  std::vector<const char*> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  // The closing null is not counted in the argument count: one argument after the name gives a
  // count of 2 and a third, null entry.
  argv.push_back(nullptr);
  CommandResult r;
  // Empties the buffer before the capture starts, so that earlier messages do not end up in the
  // command's text.
  std::fflush(stderr);
  ::testing::internal::CaptureStderr();
  r.status = tools::Cmd::run(name, static_cast<int>(argv.size() - 1), argv.data());
  std::fflush(stderr);
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

CommandResult RunShell(const std::string& line_without_redirect) {
  CommandResult r;
  // Test processes run in parallel: the file is named after this process
  // and a count, never after an unseeded random number they would share.
  static std::atomic<uint32_t> calls{0};
  std::string err = (std::filesystem::temp_directory_path() /
                     ("tvr_tool_err_" + std::to_string(platform::ProcessId()) + "_" + std::to_string(calls++)))
                        .string();
  // The redirections come last, so in a line of several commands they apply to the last one only.
  std::string line = line_without_redirect + " 2>'" + err + "' >/dev/null";
  int rc = std::system(line.c_str());
  // Decodes a wait status: the low seven bits are zero after a normal exit and the code sits in
  // the next byte, so 768 gives 3. Death by a signal, or a failure of system itself, gives -1.
  r.status = (rc >= 0 && (rc & 0x7F) == 0) ? (rc >> 8) & 0xFF : -1;
  std::ifstream in(err, std::ios::binary);
  r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::filesystem::remove(err);
  return r;
}

CheckResult CheckStoreText(const std::string& path) {
  CheckResult r;
  std::FILE* f = std::tmpfile();
  // Without a temporary file the check is not run, and the result is a failure with an empty text.
  if (!f) return r;
  r.ok = store::check(path.c_str(), f);
  std::fflush(f);
  // The report is read back through the stream it was written to, so the position must return to
  // the start first.
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.text.append(buf, n);
  std::fclose(f);
  return r;
}

bool FlipBit(const std::string& path, uint64_t offset, unsigned bit) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) return false;
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  // An offset at or past the end fails here, so the file never grows.
  if (!f.get(c)) return false;
  c = static_cast<char>(c ^ (1 << bit));
  // Reading moved the shared file position one byte on; without this seek the next byte would be
  // overwritten. Bit 3 turns 0x41 into 0x49.
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(c);
  return static_cast<bool>(f);
}

bool PokeU32(const std::string& path, uint64_t offset, uint32_t value) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) return false;
  f.seekp(static_cast<std::streamoff>(offset));
  // Shifts fix the byte order whatever the host's: 0x01020304 is written as 04 03 02 01.
  unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  f.write(reinterpret_cast<const char*>(b), 4);
  return static_cast<bool>(f);
}

uint32_t PeekU32(const std::string& path, uint64_t offset) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  // Zeroed first, so a file that cannot be opened or an offset past the end reads as 0, the same
  // as a stored 0.
  unsigned char b[4] = {};
  f.read(reinterpret_cast<char*>(b), 4);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24);
}

bool TruncateFile(const std::string& path, uint64_t size) {
  std::error_code ec;
  // A size above the current one extends the file with zeros.
  std::filesystem::resize_file(path, size, ec);
  return !ec;
}

void MakeCountingTree(store::Store& s, btree::BaseBTree& t, uint64_t rows) {
  t._steal(s.NewBtree(8, 16), 8, 16);
  // A failed assertion returns from this function only: the caller goes on with a partly built
  // tree unless it checks for fatal failures.
  ASSERT_EQ(t.Create(), 0);
  for (uint64_t i = 0; i < rows; ++i) {
    // On a little-endian host the swap puts the high byte first, so comparing keys byte by byte
    // gives numeric order: 255 ends in 00 FF and sorts before 256, which ends in 01 00.
    uint64_t row[2] = {__builtin_bswap64(i), i};
    ASSERT_EQ(t._Insert(row), 1);
  }
}

}  // namespace tvr::testing
