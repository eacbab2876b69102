// Kill-in-the-middle-of-a-commit tests. A child process writes and commits
// in a loop and is killed with SIGKILL at random instants; the parent reopens
// the store (replaying any journal) and checks that it holds exactly the last
// confirmed commit or the one in flight, never a mix. A second test stops the
// child exactly at each file operation of one commit, for several shapes.
//
// The PowerLoss tests do the same with power cuts: the child records what it
// wrote since each sync (base/platform/lost_writes.h) and its crash point
// puts back everything that was not durable, so a missing sync in the commit
// path fails them, where a plain kill keeps the page cache and passes.
//
// TVR_CRASH_KILLS sets the number of random kills and power cuts (default
// 500 each).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/platform/file_map.h"
#include "base/platform/lost_writes.h"
#include "base/platform/platform.h"
#include "base/platform/process.h"
#include "store/media/media.h"
#include "support/media_support.h"

using tvr::store::CommitInfo;
using tvr::store::Media;
using tvr::store::MediaHeader;
namespace pf = tvr::platform;
namespace lw = tvr::platform::lost_writes;
namespace fs = std::filesystem;

namespace {

constexpr uint8_t kLog2 = 14;  // 16 KiB chunks: four pages each
constexpr uint32_t kChunk = 1u << kLog2;
constexpr uint32_t kPages = kChunk / 4096;
constexpr uint32_t kDir = 1;  // the directory chunk: magic, k, n, chunk numbers
constexpr uint32_t kMagic = 0x43525654;
constexpr uint32_t kMaxChunks = 300;

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct Rng {
  uint64_t s;
  uint32_t operator()() { return static_cast<uint32_t>(Mix(s++) >> 32); }
};

void Pattern(uint32_t k, uint32_t ordinal, uint32_t page, uint8_t* out) {
  uint64_t h = Mix((uint64_t{k} << 40) ^ (uint64_t{ordinal} << 8) ^ page);
  for (uint32_t j = 0; j < 4096; j += 8) {
    uint64_t v = h + j;
    std::memcpy(out + j, &v, 8);
  }
}

struct Op {
  enum Kind { FreeLast, Alloc, Write } kind;
  uint32_t a = 0, b = 0;  // Alloc: count; Write: ordinal, page mask
};

// The operations of commit k on a store of n chunks: a function of (k, n).
std::vector<Op> OpsOf(uint32_t k, uint32_t n) {
  Rng rng{uint64_t{k} * 7919};
  std::vector<Op> ops;
  uint32_t r = rng();
  if (n > 5 && r % 8 == 0) {
    ops.push_back({Op::FreeLast});
    --n;
  }
  if (n < kMaxChunks && (r >> 3) % 4 == 0) {
    uint32_t g = 1 + rng() % 6;
    ops.push_back({Op::Alloc, g});
    n += g;
  }
  uint32_t t = rng() % 12;
  for (uint32_t i = 0; i < t; ++i) {
    uint32_t ord = rng() % n;
    uint32_t mask = rng() % 3 == 0 ? 0xF : (1u << (rng() % 4)) | (rng() % 2 ? 1u << (rng() % 4) : 0);
    ops.push_back({Op::Write, ord, mask});
  }
  return ops;
}

// What every page of every chunk must hold: the commit that last wrote it.
struct Model {
  uint32_t k = 0;
  std::vector<std::vector<uint32_t>> stamps;
  void Apply(uint32_t next) {
    for (const Op& op : OpsOf(next, static_cast<uint32_t>(stamps.size()))) {
      if (op.kind == Op::FreeLast) stamps.pop_back();
      if (op.kind == Op::Alloc)
        for (uint32_t i = 0; i < op.a; ++i) stamps.emplace_back(kPages, 0);
      if (op.kind == Op::Write)
        for (uint32_t p = 0; p < kPages; ++p)
          if (op.b >> p & 1) stamps[op.a][p] = next;
    }
    k = next;
  }
};

std::vector<uint32_t> ReadList(Media& m, uint32_t& k) {
  const uint8_t* d = m.ChunkR(kDir);
  uint32_t head[3];
  std::memcpy(head, d, 12);
  k = head[1];
  if (head[0] != kMagic || head[2] > kMaxChunks + 10) return {};
  std::vector<uint32_t> list(head[2]);
  std::memcpy(list.data(), d + 12, 4 * list.size());
  return list;
}

void WriteList(Media& m, uint32_t k, const std::vector<uint32_t>& list) {
  uint8_t* d = m.DirtifyPage(kDir);
  uint32_t head[3] = {kMagic, k, static_cast<uint32_t>(list.size())};
  std::memcpy(d, head, 12);
  std::memcpy(d + 12, list.data(), 4 * list.size());
}

// Applies commit k's operations to the store; false when the store is full.
bool ApplyOps(Media& m, uint32_t k, std::vector<uint32_t>& list) {
  uint8_t page[4096];
  for (const Op& op : OpsOf(k, static_cast<uint32_t>(list.size()))) {
    if (op.kind == Op::FreeLast) {
      if (m.FreePage(list.back()) != 0) return false;
      list.pop_back();
    } else if (op.kind == Op::Alloc) {
      for (uint32_t i = 0; i < op.a; ++i) {
        uint32_t c = m.AllocChunk();
        if (!c) return false;
        list.push_back(c);
      }
    } else {
      uint8_t* w = m.DirtifyPage(list[op.a]);
      for (uint32_t p = 0; p < kPages; ++p) {
        if (!(op.b >> p & 1)) continue;
        Pattern(k, op.a, p, page);
        std::memcpy(w + p * 4096, page, 4096);
      }
    }
  }
  WriteList(m, k, list);
  return true;
}

// Checks the store against the model; an empty string when it matches.
std::string Verify(Media& m, const std::vector<uint32_t>& list, const Model& model) {
  if (list.size() != model.stamps.size()) return "chunk count differs";
  std::string why;
  if (!m.hd->Validate(&why)) return "header: " + why;
  uint32_t bits = 0;
  for (uint32_t c = 0; c < m.hd->max_chunk; ++c) bits += MediaHeader::IsAllocated(m, c);
  if (bits != m.hd->allocated_chunks) return "bitmap and allocated_chunks disagree";
  std::vector<bool> seen(m.hd->max_chunk, false);
  uint8_t page[4096], zero[4096] = {};
  for (uint32_t i = 0; i < list.size(); ++i) {
    uint32_t c = list[i];
    if (c <= kDir || c >= m.hd->max_chunk || seen[c] || !MediaHeader::IsAllocated(m, c))
      return "bad chunk number " + std::to_string(c);
    seen[c] = true;
    const uint8_t* bytes = m.ChunkR(c);
    for (uint32_t p = 0; p < kPages; ++p) {
      uint32_t s = model.stamps[i][p];
      if (s) Pattern(s, i, p, page);
      if (std::memcmp(bytes + p * 4096, s ? page : zero, 4096) != 0)
        return "chunk " + std::to_string(c) + " page " + std::to_string(p) + " differs (ordinal " +
               std::to_string(i) + ", written by commit " + std::to_string(s) + ")";
    }
  }
  return "";
}

const char* const kVariants[][3] = {
    {nullptr},
    {"no-async-commit", nullptr},
    {"no-flush-buffer", nullptr},
    {"use-write", "no-flush-buffer", nullptr},
};

Media* OpenStore(const std::string& path, const char* const* words) {
  Media* m = new Media;
  m->ParseOption("tiny-store");
  for (; words && *words; ++words) m->ParseOption(*words);
  if (m->Open(path.c_str(), 0, kLog2, 0) != 0) {
    m->Release();
    return nullptr;
  }
  return m;
}

std::string CrashDir() {
  // A memory file system keeps the tests fast; power cuts are simulated by
  // the recorder, not by the file system.
  std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : pf::TempDirectory();
  std::random_device rd;
  std::string dir = base + "/tvr-crash-" + std::to_string(pf::ProcessId()) + "-" + std::to_string(rd());
  fs::create_directories(dir);
  return dir;
}

void CreateInitial(const std::string& path) {
  Media* m = OpenStore(path, kVariants[1]);
  ASSERT_NE(nullptr, m);
  ASSERT_EQ(kDir, m->AllocChunk());
  std::vector<uint32_t> list;
  for (int i = 0; i < 10; ++i) list.push_back(m->AllocChunk());
  WriteList(*m, 0, list);
  CommitInfo info;
  m->Commit(info);
  ASSERT_EQ(1u, info.status);
  m->Release();
}

// The child: commits k0+1, k0+2, ... and reports each finished commit.
// With `power_cut_at` > 0 it records its unsynced writes and cuts the power
// at that file operation.
[[noreturn]] void ChildLoop(const std::string& path, int variant, int report_fd, uint64_t power_cut_at,
                            uint64_t seed) {
  if (power_cut_at) lw::Enable(lw::Loss::Random, seed);
  Media* m = OpenStore(path, kVariants[variant]);
  if (power_cut_at) pf::SetFileOpLimit(power_cut_at);
  if (!m) pf::ExitNow(2);
  uint32_t k = 0;
  std::vector<uint32_t> list = ReadList(*m, k);
  bool async = (m->m_options & Media::OPT_ASYNC_COMMIT) != 0;
  uint64_t until = pf::MonotonicNs() + 5000000000ull;
  while (pf::MonotonicNs() < until) {
    ++k;
    if (!ApplyOps(*m, k, list)) pf::ExitNow(3);
    // With asynchronous commits these writes overlap the previous job.
    m->WaitPendingCommit();
    if (async && k > 1) {
      uint32_t done = k - 1;
      pf::FileWrite(report_fd, &done, 4);
    }
    CommitInfo info;
    m->Commit(info);
    if (info.status != 1) pf::ExitNow(4);
    if (!async) pf::FileWrite(report_fd, &k, 4);
  }
  pf::ExitNow(0);
}

uint32_t EnvKills() {
  const char* v = pf::GetEnv("TVR_CRASH_KILLS");
  if (!v) return 500;
  long n = std::strtol(v, nullptr, 10);
  return n > 0 ? static_cast<uint32_t>(n) : 500;
}

// Kills the child at random: from outside at a random instant (a process
// crash), or, with `power_loss`, by its own power cut at a random file
// operation, which also loses a random part of what was not synced.
void RandomKills(bool power_loss) {
  std::string dir = CrashDir();
  std::string path = dir + "/s";
  CreateInitial(path);
  Model model;
  model.stamps.assign(10, std::vector<uint32_t>(kPages, 0));
  uint32_t confirmed = 0;
  std::mt19937 rng(12345);
  const uint32_t kills = EnvKills();
  uint32_t in_flight_seen = 0, killed = 0;
  uint32_t window_us = 8000;
  for (uint32_t round = 0; round < kills; ++round) {
    int fds[2];
    ASSERT_TRUE(pf::MakePipe(fds));
    int variant = static_cast<int>(round % 4);
    int pid = pf::ForkProcess();
    ASSERT_GE(pid, 0);
    // A power cut lands on one of the first few hundred file operations:
    // every commit takes a dozen or more.
    uint64_t cut_at = power_loss ? 1 + rng() % 600 : 0;
    uint64_t seed = rng();
    if (pid == 0) {
      pf::FileClose(fds[0]);
      ChildLoop(path, variant, fds[1], cut_at, seed);
    }
    pf::FileClose(fds[1]);
    // Kill at a random instant of a window that adapts to the speed of the
    // build (sanitizers make the child slower), so most kills land inside
    // the commit loop rather than in the open. A child that cuts its own
    // power is killed only if it outlives the window by far.
    uint32_t delay = rng() % 4 == 0 ? rng() % 500 : 500 + rng() % window_us;
    if (power_loss) {
      for (uint32_t waited = 0; waited < 20000 && !pf::ProcessEnded(pid); ++waited) pf::SleepUs(500);
    } else {
      pf::SleepUs(delay);
    }
    pf::KillProcess(pid);
    int status = 0;
    bool was_killed = false;
    ASSERT_TRUE(pf::WaitProcess(pid, status, was_killed));
    ASSERT_TRUE(was_killed || status == 0) << "child failed with status " << status;
    killed += was_killed;
    const uint32_t previous = confirmed;
    uint32_t buf[4096];
    uint64_t got = 0;
    while (pf::ReadAvailable(fds[0], buf, sizeof buf, got) && got > 0)
      for (uint64_t i = 0; i < got / 4; ++i) confirmed = std::max(confirmed, buf[i]);
    pf::FileClose(fds[0]);

    testing::internal::CaptureStderr();
    Media* m = OpenStore(path, kVariants[1]);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, m) << "round " << round << ": reopen failed\n" << err;
    uint32_t k = 0;
    std::vector<uint32_t> list = ReadList(*m, k);
    ASSERT_TRUE(k == confirmed || k == confirmed + 1)
        << "round " << round << ": store at commit " << k << ", last confirmed " << confirmed;
    in_flight_seen += k == confirmed + 1;
    while (model.k < k) model.Apply(model.k + 1);
    std::string why = Verify(*m, list, model);
    m->Release();
    ASSERT_EQ("", why) << "round " << round << " (variant " << variant << "), commit " << k;
    if (!power_loss && delay >= 500) {
      if (k < previous + 2 && window_us < 200000) {
        window_us = window_us * 3 / 2;
      } else if (k > previous + 20 && window_us > 2000) {
        window_us = window_us * 4 / 5;
      }
    }
    confirmed = k;
  }
  EXPECT_GT(killed, kills / 2);
  EXPECT_GT(model.k, kills / 10);
  std::printf("-- %u %s (%u during a run), %u commits, %u reopened at the commit in flight\n", kills,
              power_loss ? "power cuts" : "kills", killed, model.k, in_flight_seen);
  fs::remove_all(dir);
}

}  // namespace

TEST(Crash, RandomKillsNeverLeaveAMix) { RandomKills(false); }

TEST(PowerLoss, RandomPowerCutsNeverLeaveAMix) { RandomKills(true); }

namespace {

// A fingerprint of everything a commit can change.
std::string Fingerprint(Media& m) {
  std::string f = std::to_string(m.hd->allocated_chunks) + "/" + std::to_string(m.hd->extension_count) + "/" +
                  std::to_string(m.hd->max_chunk);
  uint32_t k = 0;
  std::vector<uint32_t> list = ReadList(m, k);
  f += "/k" + std::to_string(k);
  for (uint32_t c : list) {
    uint64_t h = 1469598103934665603ull;
    const uint8_t* b = m.ChunkR(c);
    for (uint32_t i = 0; i < kChunk; ++i) h = (h ^ b[i]) * 1099511628211ull;
    f += "," + std::to_string(c) + ":" + std::to_string(h);
  }
  for (uint32_t c = 0; c < m.hd->max_chunk; ++c) f += MediaHeader::IsAllocated(m, c) ? '1' : '0';
  return f;
}

struct Shape {
  const char* name;
  std::vector<const char*> words;
  // Changes made before the commit under test.
  void (*change)(Media& m);
};

void Touch(Media& m, uint32_t chunks, uint32_t pages) {
  uint32_t k = 0;
  std::vector<uint32_t> list = ReadList(m, k);
  while (list.size() < chunks) list.push_back(m.AllocChunk());
  uint8_t page[4096];
  for (uint32_t i = 0; i < chunks; ++i) {
    uint8_t* w = m.DirtifyPage(list[i]);
    for (uint32_t p = 0; p < pages; ++p) {
      Pattern(1000 + i, i, p, page);
      std::memcpy(w + p * 4096, page, 4096);
    }
  }
  WriteList(m, k + 1, list);
}

const Shape kShapes[] = {
    {"header only", {"no-async-commit"}, [](Media& m) { m.AllocChunk(); }},
    {"one page", {}, [](Media& m) { Touch(m, 1, 1); }},
    {"a full record", {"no-flush-buffer"}, [](Media& m) { Touch(m, 31, 4); }},
    {"several records", {"no-flush-buffer", "no-async-commit"}, [](Media& m) { Touch(m, 80, 2); }},
    {"an extension file", {"use-write"}, [](Media& m) { Touch(m, 40, 1); }},
    {"a kept journal", {"keep-journal"}, [](Media& m) { Touch(m, 5, 4); }},
};

// Stops a child at each file operation of one commit, for every shape; with
// `power_loss` each stop is a power cut that loses everything not synced.
void SweepEveryStop(bool power_loss) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    std::string dir = CrashDir();
    std::string pristine = dir + "/p";
    CreateInitial(pristine);
    std::vector<const char*> words = shape.words;
    words.push_back(nullptr);
    std::string before, after;
    {
      Media* m = OpenStore(pristine, kVariants[1]);
      ASSERT_NE(nullptr, m);
      before = Fingerprint(*m);
      m->Release();
    }
    auto reset = [&](const std::string& path) {
      for (auto& e : fs::directory_iterator(dir))
        if (e.path().string().rfind(path, 0) == 0) fs::remove(e.path());
      for (auto& e : fs::directory_iterator(dir)) {
        std::string s = e.path().string();
        if (s.rfind(pristine, 0) == 0 && s.find(".log") == std::string::npos && s.find("journal") == std::string::npos)
          fs::copy_file(s, path + s.substr(pristine.size()));
      }
    };
    std::string path = dir + "/s";
    uint32_t stops = 0, seen_after = 0, replay_stops = 0;
    std::vector<std::pair<uint64_t, std::string>> states;
    // Copies the files of store `from` to store `to` (same directory).
    auto copy_store = [&](const std::string& from, const std::string& to) {
      for (auto& e : fs::directory_iterator(dir))
        if (e.path().string().rfind(to, 0) == 0) fs::remove(e.path());
      for (auto& e : fs::directory_iterator(dir)) {
        std::string s = e.path().string();
        if (s.rfind(from, 0) == 0 && s.find(".log") == std::string::npos)
          fs::copy_file(s, to + s.substr(from.size()));
      }
    };
    bool replay_swept = false;
    bool finished = false;
    for (uint64_t n = 1; n < 5000 && !finished; ++n) {
      reset(path);
      int pid = pf::ForkProcess();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (power_loss) lw::Enable(lw::Loss::All, n);
        Media* m = OpenStore(path, words.data());
        if (!m) pf::ExitNow(2);
        shape.change(*m);
        pf::SetFileOpLimit(n);
        CommitInfo info;
        m->Commit(info);
        m->WaitPendingCommit();
        pf::SetFileOpLimit(0);
        pf::ExitNow(info.status == 1 ? 0 : 4);
      }
      int status = 0;
      bool killed = false;
      ASSERT_TRUE(pf::WaitProcess(pid, status, killed));
      if (!killed) {
        ASSERT_EQ(0, status);
        finished = true;
      } else {
        ++stops;
      }
      auto journal_complete = [&]() {
        uint64_t size = tvr::testing::FileSizeAt(path + ".journal");
        if (size < 12) return false;
        auto tail = tvr::testing::ReadFileRange(path + ".journal", size - 12, 4);
        return tail == std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12};
      };
      if (killed && !replay_swept && fs::exists(path + ".journal") && journal_complete()) {
        // Kill the replay itself at each of its steps: the journal stays
        // until the store is whole, so the next open finishes the work.
        replay_swept = true;
        std::string saved = dir + "/k";
        copy_store(path, saved);
        for (uint64_t r = 1; r < 2000; ++r) {
          copy_store(saved, path);
          int rp = pf::ForkProcess();
          ASSERT_GE(rp, 0);
          if (rp == 0) {
            if (power_loss) lw::Enable(lw::Loss::All, r);
            pf::SetFileOpLimit(r);
            Media* m = OpenStore(path, words.data());
            pf::SetFileOpLimit(0);
            pf::ExitNow(m ? 0 : 2);
          }
          int st = 0;
          bool k = false;
          ASSERT_TRUE(pf::WaitProcess(rp, st, k));
          testing::internal::CaptureStderr();
          Media* m = OpenStore(path, kVariants[1]);
          std::string err = testing::internal::GetCapturedStderr();
          ASSERT_NE(nullptr, m) << "replay stop " << r << "\n" << err;
          states.emplace_back(1000000 + r, Fingerprint(*m));
          m->Release();
          if (!k) break;
          ++replay_stops;
        }
        copy_store(saved, path);
      }
      testing::internal::CaptureStderr();
      Media* m = OpenStore(path, kVariants[1]);
      std::string err = testing::internal::GetCapturedStderr();
      ASSERT_NE(nullptr, m) << "stop " << n << "\n" << err;
      std::string f = Fingerprint(*m);
      m->Release();
      if (finished) {
        after = f;
      } else {
        states.emplace_back(n, f);
      }
    }
    EXPECT_TRUE(finished);
    EXPECT_NE(before, after);
    EXPECT_GT(stops, 3u);
    // Every stop gave the old or the new state.
    for (const auto& [n, f] : states) {
      ASSERT_TRUE(f == before || f == after) << "stop at operation " << n << " left a mix";
      seen_after += f == after;
    }
    EXPECT_GT(seen_after, 0u) << "a stop after the journal was durable must replay it";
    std::printf("-- %s%s: %u stops, %u of them replayed to the new state; %u stops inside a replay\n",
                power_loss ? "power cuts, " : "", shape.name, stops, seen_after, replay_stops);
    fs::remove_all(dir);
  }
}

}  // namespace

TEST(Crash, StopAtEveryFileOperationOfACommit) { SweepEveryStop(false); }

TEST(PowerLoss, CutAtEveryFileOperationOfACommit) { SweepEveryStop(true); }
