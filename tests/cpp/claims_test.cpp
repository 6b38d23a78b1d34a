#include "core/claims.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <thread>
#include <vector>

#include "runtime/task_manager.h"
#include "tests/cpp/case_name.h"
#include "tests/cpp/workers.h"

namespace {

using vorn::Claims;
using vorn::test::kHardwareThreads;
using vorn::test::Workers;

// One task; three tasks taken in turn by the caller alone, so the first takes
// every piece; four workers; and twice as many spinning workers as cores, so
// that threads are preempted while they hold a claim.
const Workers kWorkers[] = {
    {"NoWorkers", 0, false},
    {"ThreeTasksOnCaller", 3, false},
    {"FourWorkers", 4, true},
    {"TwiceHardwareWorkers", 2 * kHardwareThreads, true},
};

class ClaimsTest : public ::testing::TestWithParam<Workers> {
 protected:
  void SetUp() override {
    KARVEL::num_threads = GetParam().num_threads;
    if (GetParam().start) KARVEL::StartWorkerThreads();
  }
  // Also leaves num_threads at 0 for whatever runs next.
  void TearDown() override { KARVEL::StopWorkerThreads(); }

  static std::size_t Tasks() { return static_cast<std::size_t>(std::max(1, GetParam().num_threads)); }
};

// Every task claims until a number runs past the pieces: between them the
// tasks then hold every number from 0 to pieces + tasks - 1 exactly once, the
// last claim of each being the one past the end, and each task's claims
// increase.
TEST_P(ClaimsTest, EveryNumberGoesToOneTaskInIncreasingOrder) {
  constexpr std::size_t kPieces = 20000;
  Claims claims;
  std::vector<std::vector<std::size_t>> claimed(Tasks());
  KARVEL::RunTasks([&](int i, int) {
    std::vector<std::size_t>& mine = claimed[static_cast<std::size_t>(i)];
    do mine.push_back(claims.Next());
    while (mine.back() < kPieces);
  });

  std::vector<std::size_t> all;
  for (const std::vector<std::size_t>& mine : claimed) {
    ASSERT_FALSE(mine.empty());
    EXPECT_GE(mine.back(), kPieces);
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kPieces + Tasks());
  for (std::size_t c = 0; c < all.size(); ++c) ASSERT_EQ(all[c], c);
}

// The way the kernels share a range: chunk c covers [c * chunk, c * chunk +
// chunk), the last one cut at the width. Every column is covered once, by the
// one task that claimed its chunk, at every edge: no columns, fewer than a
// chunk, exactly one, one more, many and one more.
TEST_P(ClaimsTest, ChunksCoverTheRangeOnce) {
  constexpr std::size_t kChunk = 48;
  for (const std::size_t width :
       {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 100 * kChunk, 100 * kChunk + 1}) {
    const std::size_t chunks = (width + kChunk - 1) / kChunk;
    Claims claims;
    std::vector<int> covered(width, 0);
    KARVEL::RunTasks([&](int, int) {
      for (std::size_t c; (c = claims.Next()) < chunks;) {
        const std::size_t x0 = c * kChunk;
        for (std::size_t x = x0; x < x0 + std::min(kChunk, width - x0); ++x) ++covered[x];
      }
    });
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), static_cast<std::ptrdiff_t>(width)) << width;
  }
}

INSTANTIATE_TEST_SUITE_P(WorkerCounts, ClaimsTest, ::testing::ValuesIn(kWorkers), vorn::test::CaseName());

// Ranges for the participants, for fewer or more of them than there are, and
// for fewer numbers than ranges: every number goes to exactly one task. The
// workers' numbers are 1 .. their count and every other thread's is 0. A task
// on the calling thread takes its own range, the first, before the others, so
// the first task there takes every number in order.
TEST_P(ClaimsTest, RangesHandEveryNumberToOneTaskOwnRangeFirst) {
  const std::size_t participants = Tasks() + 1;
  for (const std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{1000}})
    for (const std::size_t parts : {std::size_t{1}, participants, 2 * participants + 1}) {
      vorn::RangeClaims claims(count, parts);
      std::vector<std::vector<std::size_t>> claimed(Tasks());
      std::vector<int> numbers(Tasks());
      KARVEL::RunTasks([&](int i, int) {
        numbers[static_cast<std::size_t>(i)] = KARVEL::ThisParticipant();
        claims.ForEach([&](std::size_t number) { claimed[static_cast<std::size_t>(i)].push_back(number); });
      });
      std::vector<std::size_t> all;
      for (std::size_t i = 0; i < Tasks(); ++i) {
        const std::vector<std::size_t>& mine = claimed[i];
        const std::size_t own = static_cast<std::size_t>(numbers[i]);
        EXPECT_LE(numbers[i], std::max(0, GetParam().num_threads));
        if (!GetParam().start && i == 0) {
          EXPECT_EQ(own, 0u);
          for (std::size_t c = 0; c < mine.size(); ++c) ASSERT_EQ(mine[c], c) << parts << " ranges";
        }
        all.insert(all.end(), mine.begin(), mine.end());
      }
      std::sort(all.begin(), all.end());
      ASSERT_EQ(all.size(), count) << parts << " ranges";
      for (std::size_t c = 0; c < all.size(); ++c) ASSERT_EQ(all[c], c);
    }
  EXPECT_EQ(KARVEL::ThisParticipant(), 0);
}

}  // namespace
