// Graph dictionaries under kills: a child process adds rounds of terms (new
// datatypes among them), committing after each round, and is killed at a
// random instant. The store must reopen with every committed round complete
// and nothing of the rounds after it, every identifier equal to the one an
// uninterrupted run gives, and the next rounds must go on the same way.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/platform/file_map.h"
#include "base/platform/process.h"
#include "support/dictionaries_owner.h"
#include "support/store_fixture.h"
#include "tvr/datatypes.h"
#include "tvr/dictionaries.h"

using namespace tvr;
using tvr::testing::DictionariesOwner;
namespace pf = tvr::platform;

namespace {

constexpr uint32_t kRounds = 400;
constexpr uint32_t kPerRound = 30;

struct Term {
  uint8_t position;
  std::string text;
  uint32_t type;
  Blob blob() const { return Blob(text.data(), static_cast<uint32_t>(text.size()), type); }
};

Term TermOf(uint32_t round, uint32_t j) {
  const std::string n = std::to_string(round) + "." + std::to_string(j);
  switch (j % 6) {
    case 0:
      return {1, "http://example.org/p/" + std::to_string(round % 17), TYPE_URI};
    case 1:
      return {0, "http://example.org/r/" + n, TYPE_URI};
    case 2:
      return {2, "literal " + n, TYPE_SIMPLE};
    case 3:
      return {0, "b" + n, TYPE_BLANK};
    case 4: {
      // Every seventh round brings a datatype of its own.
      const std::string dt = "http://example.org/crash#t" + std::to_string(round / 7);
      return {2, n, GetOrCreateRDFDataTypeFromURI(Blob(dt.c_str()))};
    }
    default:
      return {2, n, XSD_STRING};
  }
}

// Adds round r; false when a term was refused.
bool AddRound(DictionariesOwner& g, uint32_t r, std::vector<uint64_t>* ids) {
  for (uint32_t j = 0; j < kPerRound; ++j) {
    bool isNew = false;
    const uint64_t id = g.dict.GetOrAdd(TermOf(r, j).position, TermOf(r, j).blob(), isNew);
    if (id == 0) return false;
    if (ids) ids->push_back(id);
  }
  return true;
}

// The number of leading rounds the store holds; "" when they are whole, the
// identifiers are those of the uninterrupted run and nothing follows them.
std::string Verify(DictionariesOwner& g, const std::vector<std::vector<uint64_t>>& expected, uint32_t& rounds) {
  rounds = 0;
  while (rounds < kRounds) {
    uint64_t id = 0;
    if (!g.dict.Locate(0, TermOf(rounds, 1).blob(), id)) break;
    ++rounds;
  }
  for (uint32_t r = 0; r < rounds + 2 && r < kRounds; ++r) {
    for (uint32_t j = 0; j < kPerRound; ++j) {
      const Term t = TermOf(r, j);
      uint64_t id = 0;
      const bool found = g.dict.Locate(t.position, t.blob(), id);
      // Predicates recur across rounds; only their first use counts.
      if (t.position == 1 && r >= rounds) continue;
      if (r < rounds) {
        if (!found || id != expected[r][j])
          return "round " + std::to_string(r) + " term " + std::to_string(j) + ": id " + std::to_string(id) +
                 ", expected " + std::to_string(expected[r][j]);
        const Blob back = g.dict.Extract(static_cast<int8_t>(t.position), id);
        if (std::string(reinterpret_cast<const char*>(back.data), back.size) != t.text || back.type != t.type)
          return "round " + std::to_string(r) + " term " + std::to_string(j) + " extracts differently";
      } else if (found) {
        return "round " + std::to_string(r) + " term " + std::to_string(j) + " of an uncommitted round is there";
      }
    }
  }
  return "";
}

[[noreturn]] void Child(const std::string& path, int fd) {
  DictionariesOwner g(path);
  if (g.Open() != 0) pf::ExitNow(3);
  uint32_t r = 0;
  uint64_t id = 0;
  while (r < kRounds && g.dict.Locate(0, TermOf(r, 1).blob(), id)) ++r;
  for (; r < kRounds; ++r) {
    if (!AddRound(g, r, nullptr)) pf::ExitNow(4);
    g.Commit();
    const uint32_t done = r + 1;
    pf::FileWrite(fd, &done, sizeof done);
  }
  pf::ExitNow(0);
}

class DictionariesCrash : public tvr::testing::StoreDir {};

TEST_F(DictionariesCrash, KilledChildrenLeaveWholeRounds) {
  // The uninterrupted run.
  std::vector<std::vector<uint64_t>> expected(kRounds);
  {
    DictionariesOwner g((dir_ / "reference.db").string());
    ASSERT_EQ(g.Open(), 0);
    for (uint32_t r = 0; r < kRounds; ++r) ASSERT_TRUE(AddRound(g, r, &expected[r]));
  }

  std::mt19937 rng(2024);
  uint32_t confirmed = 0, killed = 0;
  // Adapts to the machine's speed, so that kills land among the commits
  // rather than before the first one.
  uint32_t window_us = 20000;
  for (int kill = 0; kill < 25 && confirmed < kRounds; ++kill) {
    int fds[2];
    ASSERT_TRUE(pf::MakePipe(fds));
    const int pid = pf::ForkProcess();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      pf::FileClose(fds[0]);
      Child(path_, fds[1]);
    }
    pf::FileClose(fds[1]);
    pf::SleepUs(1000 + rng() % window_us);
    pf::KillProcess(pid);
    int status = 0;
    bool was_killed = false;
    ASSERT_TRUE(pf::WaitProcess(pid, status, was_killed));
    ASSERT_TRUE(was_killed || status == 0) << "child failed with status " << status;
    killed += was_killed ? 1 : 0;
    const uint32_t previous = confirmed;
    uint32_t buf[1024];
    uint64_t got = 0;
    while (pf::ReadAvailable(fds[0], buf, sizeof buf, got) && got > 0)
      for (uint64_t i = 0; i < got / 4; ++i) confirmed = std::max(confirmed, buf[i]);
    pf::FileClose(fds[0]);

    DictionariesOwner g(path_);
    ASSERT_EQ(g.Open(), 0) << "kill " << kill;
    uint32_t rounds = 0;
    const std::string why = Verify(g, expected, rounds);
    ASSERT_EQ(why, "") << "kill " << kill;
    // The commit in flight at the kill may have reached the store.
    ASSERT_TRUE(rounds == confirmed || rounds == confirmed + 1) << rounds << " rounds, " << confirmed << " confirmed";
    if (rounds < previous + 2 && window_us < 2000000) window_us *= 2;
    if (rounds > previous + 40 && window_us > 4000) window_us /= 2;
    confirmed = rounds;
  }
  EXPECT_GT(killed, 0u);
  EXPECT_GT(confirmed, 0u);
  std::printf("-- %u kills, %u of %u rounds committed\n", killed, confirmed, kRounds);
}

}  // namespace
