// Commit throughput: N dirty chunks of 64 KiB (1 MiB to 256 MiB of dirty
// data), with one page changed per chunk or every page changed, against a
// plain write + fdatasync of the same bytes in the same run.
//
// Every commit's status is checked (a run that committed nothing is an
// error, not a figure), and the two sides take turns going first, so that
// neither always inherits the other's write-back. The reported time is the
// commit's alone; each case is repeated.
//
// Counters: dirty_MBps (dirty data per second of commit), plain_MBps (the
// same bytes by write + fdatasync), vs_plain (commit time / plain time) and
// written_per_dirty (journal plus store bytes written per dirty byte).
// TVR_BENCH_DIR chooses the folder (default: the temp folder); it should be
// on the disk to measure.
//
// BM_ReadScope: what a reader pays to keep reaped commit copies mapped
// (entering and leaving a read epoch), on 1 to 8 threads of one store.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/platform/file_map.h"
#include "base/platform/platform.h"
#include "store/media/media.h"
#include "tvr/store/store.h"

using tvr::store::CommitInfo;
using tvr::store::Media;
namespace pf = tvr::platform;
namespace fs = std::filesystem;

namespace {

constexpr uint8_t kLog2 = 16;
constexpr uint32_t kChunk = 1u << kLog2;

std::string ScratchDir() {
  const char* base = std::getenv("TVR_BENCH_DIR");
  std::string dir = (base && *base ? std::string(base) : pf::TempDirectory()) + "/tvr-bench-commit-" +
                    std::to_string(pf::ProcessId());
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

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The baseline: the same bytes written to a file of their own and synced.
// Negative when a write or the sync failed.
double PlainWriteSeconds(const std::string& path, uint64_t bytes) {
  std::vector<uint8_t> buf(1 << 20);
  RandomFill(buf.data(), buf.size());
  int fd = pf::FileOpen(path.c_str(), pf::OpenMode::CreateTruncate);
  if (fd < 0) return -1;
  bool ok = pf::FileGrow(fd, bytes) && pf::FileSync(fd);
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t at = 0; ok && at < bytes; at += buf.size())
    ok = pf::FileWriteAt(fd, at, buf.data(), std::min<uint64_t>(buf.size(), bytes - at));
  ok = ok && pf::FileSync(fd);
  double s = Seconds(t0);
  pf::FileClose(fd);
  pf::FileRemove(path.c_str());
  return ok ? s : -1;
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
  for (uint32_t i = 0; i < chunks; ++i) {
    uint32_t c = m->AllocChunk();
    if (c == 0) break;
    cs.push_back(c);
  }
  CommitInfo info;
  m->Commit(info);
  if (cs.size() != chunks || info.status != 1) {
    state.SkipWithError("cannot allocate and commit the chunks");
    m->DropStore();
    m->Release();
    fs::remove_all(dir);
    return;
  }
  double commit_s = 0, plain_s = 0;
  uint64_t written = 0, dirty = 0;
  uint32_t round = 0;
  for (auto _ : state) {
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
    const uint32_t seq = m->hd->journal_sequence;
    const bool plain_first = round % 2 == 1;
    double plain = plain_first ? PlainWriteSeconds(dir + "/plain", uint64_t{chunks} * kChunk) : 0;
    auto t0 = std::chrono::steady_clock::now();
    m->Commit(info);
    const double commit = Seconds(t0);
    if (!plain_first) plain = PlainWriteSeconds(dir + "/plain", uint64_t{chunks} * kChunk);
    char name[32];
    std::snprintf(name, sizeof name, "-%08u.journal", seq);  // kept under the sequence it committed
    uint64_t jsize = 0;
    if (info.status != 1 || info.bytes < uint64_t{chunks} * kChunk || !pf::PathSize((path + name).c_str(), jsize) ||
        jsize == 0) {
      state.SkipWithError("the commit did not commit the dirty chunks");
      break;
    }
    if (plain < 0) {
      state.SkipWithError("the plain write failed");
      break;
    }
    state.SetIterationTime(commit);
    commit_s += commit;
    plain_s += plain;
    written += jsize + uint64_t{chunks} * (all_pages ? kChunk : 4096);
    dirty += uint64_t{chunks} * kChunk;
    ++round;
  }
  if (commit_s > 0 && plain_s > 0) {
    state.counters["dirty_MBps"] = static_cast<double>(dirty) / 1e6 / commit_s;
    state.counters["written_per_dirty"] = static_cast<double>(written) / static_cast<double>(dirty);
    state.counters["plain_MBps"] = static_cast<double>(dirty) / 1e6 / plain_s;
    state.counters["vs_plain"] = commit_s / plain_s;
  }
  m->DropStore();
  m->Release();
  fs::remove_all(dir);
}
BENCHMARK(BM_Commit)
    ->ArgsProduct({{1, 16, 256}, {0, 1}})
    ->ArgNames({"dirty_MiB", "all_pages"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(3)
    ->UseManualTime();

tvr::store::Store* g_scope_store = nullptr;

void BM_ReadScope(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_scope_store = new tvr::store::Store;
    g_scope_store->Configure("volatile");
    if (g_scope_store->Init("bench-read-scope", 0, 0, 0) != 0) state.SkipWithError("store");
  }
  for (auto _ : state) {
    tvr::store::ReadScope scope(*g_scope_store);
    benchmark::ClobberMemory();
  }
  if (state.thread_index() == 0) {
    delete g_scope_store;
    g_scope_store = nullptr;
  }
}
BENCHMARK(BM_ReadScope)->ThreadRange(1, 8)->UseRealTime();
