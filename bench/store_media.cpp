// Chunk allocation and release rates, and the time to grow a store by 4 GiB
// of extension files (blocks really reserved, no sparse files).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/platform/platform.h"
#include "store/media/media.h"

using tvr::store::Media;
using tvr::store::MediaHeader;

namespace {

// The 12 is the log2 of the chunk size, so chunks are 4 KiB and a 1 GiB store has room for about
// 262,144 of them. The caller must Release the result; when Open fails the object is released here
// and null comes back.
Media* NewVolatile(uint64_t size) {
  Media* m = new Media;
  m->ParseOption("volatile");
  if (m->Open("bench", size, 12, 0) != 0) {
    m->Release();
    return nullptr;
  }
  return m;
}

std::string ScratchPath(const char* name) {
  std::string dir = tvr::platform::TempDirectory() + "/tvr-bench-" + std::to_string(tvr::platform::ProcessId());
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

}  // namespace

static void BM_AllocChunk(benchmark::State& state) {
  Media* m = NewVolatile(1ull << 30);
  uint64_t n = 0;
  for (auto _ : state) {
    // Swaps in an empty store, off the clock, while one chunk is still unallocated, so that the
    // timed call does not meet a full store.
    if (m->hd->allocated_chunks + 1 >= m->hd->total_chunks) {
      state.PauseTiming();
      m->Release();
      m = NewVolatile(1ull << 30);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(m->AllocChunk());
    ++n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  m->Release();
}
BENCHMARK(BM_AllocChunk);

static void BM_AllocateChunksBatch(benchmark::State& state) {
  const uint32_t batch = static_cast<uint32_t>(state.range(0));
  Media* m = NewVolatile(1ull << 30);
  std::vector<uint32_t> h(batch);
  uint64_t n = 0;
  for (auto _ : state) {
    if (m->hd->allocated_chunks + batch >= m->hd->total_chunks) {
      state.PauseTiming();
      m->Release();
      m = NewVolatile(1ull << 30);
      state.ResumeTiming();
    }
    std::fill(h.begin(), h.end(), 0);
    m->ReserveChunks(batch);
    uint32_t remaining = batch;
    // AllocateChunks is called on the header directly, so the bitmap lock is taken here, once for
    // the whole batch; ReserveChunks runs before the lock is held.
    m->m_bitmap_lock.LockExclusive();
    MediaHeader::AllocateChunks(*m, h.data(), batch, remaining);
    m->m_bitmap_lock.UnlockExclusive();
    n += batch;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  m->Release();
}
BENCHMARK(BM_AllocateChunksBatch)->Arg(64)->Arg(1024);

static void BM_FreeChunk(benchmark::State& state) {
  Media* m = NewVolatile(1ull << 30);
  std::vector<uint32_t> chunks;
  uint64_t n = 0;
  for (auto _ : state) {
    // Refills off the clock: 65,536 chunks of 4 KiB are 256 MiB, a quarter of the store, and the
    // earlier ones have been freed by then.
    if (chunks.empty()) {
      state.PauseTiming();
      for (int i = 0; i < 65536; ++i) chunks.push_back(m->AllocChunk());
      state.ResumeTiming();
    }
    m->m_bitmap_lock.LockExclusive();
    MediaHeader::FreeChunk(*m, chunks.back());
    m->m_bitmap_lock.UnlockExclusive();
    chunks.pop_back();
    ++n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  m->Release();
}
BENCHMARK(BM_FreeChunk);

static void BM_GrowTo4GiB(benchmark::State& state) {
  std::string path = ScratchPath("grow");
  for (auto _ : state) {
    state.PauseTiming();
    Media* m = new Media;
    m->ParseOption("no-log");
    if (m->Open(path.c_str(), 0, 12, 0) != 0) {
      state.SkipWithError("cannot open the store");
      m->Release();
      break;
    }
    state.ResumeTiming();
    uint64_t grown = 0;
    // Two calls of 2 GiB each; opening and dropping the store stay off the clock.
    while (grown < (4ull << 30)) {
      if (m->ExpandMedia(2ull << 30) != 0) {
        state.SkipWithError("cannot grow the store (disk full?)");
        // Leaves only the inner loop, so the store is still dropped and released below.
        break;
      }
      grown += 2ull << 30;
    }
    state.PauseTiming();
    m->DropStore();
    m->Release();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (4ll << 30));
  // Removing the parent of path clears the whole scratch folder of this process.
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}
// The fixed count keeps the library from choosing its own number of 4 GiB rounds.
BENCHMARK(BM_GrowTo4GiB)->Iterations(2)->Unit(benchmark::kMillisecond);
