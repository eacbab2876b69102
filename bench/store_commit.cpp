// Commit throughput: N dirty chunks of 64 KiB (1 MiB to 256 MiB of dirty
// data), with one page changed per chunk or every page changed, against a
// plain write + fdatasync of the same bytes in the same run. Counters:
// dirty_MBps (dirty data per second), written_per_dirty (journal plus store
// bytes written per dirty byte) and vs_plain (commit time / plain time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/platform/file_map.h"
#include "base/platform/platform.h"
#include "tvr/store/media.h"

using tvr::store::CommitInfo;
using tvr::store::Media;
namespace pf = tvr::platform;
namespace fs = std::filesystem;

namespace {

constexpr uint8_t kLog2 = 16;
constexpr uint32_t kChunk = 1u << kLog2;

std::string ScratchDir() {
  std::string dir = pf::TempDirectory() + "/tvr-bench-commit-" + std::to_string(pf::ProcessId());
  fs::create_directories(dir);
  return dir;
}

uint64_t g_seed = 88172645463325252ull;
void RandomFill(uint8_t* p, size_t n) {
  for (size_t i = 0; i + 8 <= n; i += 8) {
    g_seed ^= g_seed << 13;
    g_seed ^= g_seed >> 7;
    g_seed ^= g_seed << 17;
    std::memcpy(p + i, &g_seed, 8);
  }
}

double PlainWriteSeconds(const std::string& path, uint64_t bytes) {
  std::vector<uint8_t> buf(1 << 20);
  RandomFill(buf.data(), buf.size());
  int fd = pf::FileOpen(path.c_str(), pf::OpenMode::CreateTruncate);
  pf::FileGrow(fd, bytes);
  pf::FileSync(fd);
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t at = 0; at < bytes; at += buf.size())
    pf::FileWriteAt(fd, at, buf.data(), std::min<uint64_t>(buf.size(), bytes - at));
  pf::FileSync(fd);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  pf::FileClose(fd);
  pf::FileRemove(path.c_str());
  return s;
}

}  // namespace

static void BM_Commit(benchmark::State& state) {
  const uint64_t dirty_mib = static_cast<uint64_t>(state.range(0));
  const bool all_pages = state.range(1) != 0;
  const uint32_t chunks = static_cast<uint32_t>((dirty_mib << 20) / kChunk);
  std::string dir = ScratchDir();
  std::string path = dir + "/s";
  Media* m = new Media;
  for (const char* w : {"no-async-commit", "no-flush-buffer", "keep-journal", "no-log"}) m->ParseOption(w);
  if (m->Open(path.c_str(), (dirty_mib << 20) + (64ull << 20), kLog2, 0) != 0) {
    state.SkipWithError("cannot open the store");
    m->Release();
    return;
  }
  std::vector<uint32_t> cs;
  for (uint32_t i = 0; i < chunks; ++i) cs.push_back(m->AllocChunk());
  CommitInfo info;
  m->Commit(info);
  double commit_s = 0, plain_s = 0;
  uint64_t written = 0, dirty = 0;
  uint32_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().string().find("-0") != std::string::npos) fs::remove(e.path());
    for (uint32_t c : cs) {
      uint8_t* w = m->DirtifyPage(c);
      if (all_pages) {
        RandomFill(w, kChunk);
      } else {
        RandomFill(w + (round % 16) * 4096, 4096);
      }
    }
    ++round;
    uint32_t seq = m->hd->journal_sequence;
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    m->Commit(info);
    commit_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    char name[32];
    std::snprintf(name, sizeof name, "-%08u.journal", seq);
    uint64_t jsize = 0;
    pf::PathSize((path + name).c_str(), jsize);
    written += jsize + uint64_t{chunks} * (all_pages ? kChunk : 4096);
    dirty += uint64_t{chunks} * kChunk;
    plain_s += PlainWriteSeconds(dir + "/plain", uint64_t{chunks} * kChunk);
    state.ResumeTiming();
  }
  state.counters["dirty_MBps"] = static_cast<double>(dirty) / 1e6 / commit_s;
  state.counters["written_per_dirty"] = static_cast<double>(written) / static_cast<double>(dirty);
  state.counters["plain_MBps"] = static_cast<double>(dirty) / 1e6 / plain_s;
  state.counters["vs_plain"] = commit_s / plain_s;
  m->DropStore();
  m->Release();
  fs::remove_all(dir);
}
BENCHMARK(BM_Commit)
    ->ArgsProduct({{1, 16, 256}, {0, 1}})
    ->ArgNames({"dirty_MiB", "all_pages"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
