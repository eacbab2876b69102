// Chunk allocation and release rates, and the time to grow a store by 4 GiB
// of extension files (blocks really reserved, no sparse files).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/platform/platform.h"
#include "store/media/media.h"
#include "tvr/store/data_space.h"
#include "tvr/store/store.h"

using tvr::store::Media;
using tvr::store::MediaHeader;

namespace {

// Opens a memory store with 4 KiB chunks (log2 12), so 1 GiB holds 262,144 of them. The caller
// owns the returned reference and gives it back with Release; the result is null when the open
// fails.
Media* NewVolatile(uint64_t size) {
  Media* m = new Media;
  m->ParseOption("volatile");
  if (m->Open("bench", size, 12, 0) != 0) {
    m->Release();
    return nullptr;
  }
  return m;
}

// The process id in the folder name keeps two runs at the same time out of each other's files.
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
    // A nearly full store is swapped for a new one with the clock stopped. Otherwise a long run
    // would go on to time allocations that fail, which cost something else.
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
    // The whole batch must fit: with 1,024 chunks per batch the store is replaced once fewer than
    // 1,025 are left.
    if (m->hd->allocated_chunks + batch >= m->hd->total_chunks) {
      state.PauseTiming();
      m->Release();
      m = NewVolatile(1ull << 30);
      state.ResumeTiming();
    }
    std::fill(h.begin(), h.end(), 0);
    // The reservation is made before the bitmap lock is taken. AllocateChunks is called directly
    // on the header, so the lock around it is taken here, and its cost is part of the figure.
    m->ReserveChunks(batch);
    uint32_t remaining = batch;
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
    // The refill is not timed. It runs only when every earlier chunk has been freed, so at most
    // 65,536 chunks (256 MiB of the 1 GiB store) are held at once.
    if (chunks.empty()) {
      state.PauseTiming();
      for (int i = 0; i < 65536; ++i) chunks.push_back(m->AllocChunk());
      state.ResumeTiming();
    }
    m->m_bitmap_lock.LockExclusive();
    // Chunks go back in the reverse order of their allocation, under the lock, as in the batch
    // benchmark.
    MediaHeader::FreeChunk(*m, chunks.back());
    m->m_bitmap_lock.UnlockExclusive();
    chunks.pop_back();
    ++n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  m->Release();
}
BENCHMARK(BM_FreeChunk);

// Only the two ExpandMedia calls of 2 GiB each are timed. Opening and dropping the store happen
// with the clock stopped, and the drop lets the next iteration start from an empty store again.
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
    while (grown < (4ull << 30)) {
      if (m->ExpandMedia(2ull << 30) != 0) {
        state.SkipWithError("cannot grow the store (disk full?)");
        // This leaves the inner loop only, so the store is still dropped and released below after
        // a failed growth.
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
  // The parent of the path is the per-process folder that ScratchPath made, so the whole folder
  // goes.
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}
BENCHMARK(BM_GrowTo4GiB)->Iterations(2)->Unit(benchmark::kMillisecond);

// Chunk reads through a data space: sequential over its chunks, and at
// random over a space of 4 Ki or 64 Ki chunks (16 MiB, 256 MiB), the shape
// of a term trie's probes. Each read is one GetR and one byte.
static void BM_DataSpaceGetR(benchmark::State& state) {
  const uint64_t chunks = static_cast<uint64_t>(state.range(0));
  const bool random = state.range(1) != 0;
  tvr::store::Store s;
  s.Configure("volatile");
  // Room for twice the data and some slack: 4,096 chunks ask for 4,160 * 8,192 bytes, about 32.5
  // MiB.
  if (s.Init("bench", (chunks + 64) * 4096 * 2, 12, 0) != 0) {
    state.SkipWithError("no store");
    return;
  }
  tvr::store::DataSpace ds = s.OpenOrCreate(tvr::uuid::FromHalves(1, 0), 0);
  if (ds.Expand(chunks * 4096) != 0 || ds.SetSize(chunks * 4096) != 0) {
    state.SkipWithError("no room");
    return;
  }
  // The offsets are computed ahead so that the timed loop holds only the reads. The fixed seed
  // gives every run the same offsets; it must not be zero, since xorshift would then stay at zero.
  std::vector<uint64_t> at(1 << 16);
  uint64_t x = 88172645463325252ull;
  for (uint64_t i = 0; i < at.size(); ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // In sequential order the chunk number wraps: with 4,096 chunks, i = 5000 reads chunk 904, at
    // a varying byte within it.
    at[i] = (random ? x % chunks : i % chunks) * 4096 + (x & 4095);
  }
  // One read scope covers the whole loop, so entering it is not charged to the reads.
  tvr::store::ReadScope scope(s);
  uint64_t sum = 0, n = 0;
  for (auto _ : state) {
    for (uint64_t off : at) sum += *ds.GetR(off);
    n += at.size();
  }
  // Using the sum keeps the compiler from removing the reads.
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_DataSpaceGetR)->Args({4096, 0})->Args({4096, 1})->Args({65536, 1});
