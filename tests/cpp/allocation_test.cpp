#include "core/allocation.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace {

using vorn::ScratchArray;
using vorn::detail::ScratchCache;

class ScratchAlignment : public ::testing::TestWithParam<std::size_t> {};

// Whatever malloc returns, the elements start on a cache line, and all of them
// can be written.
TEST_P(ScratchAlignment, StartsOnA64ByteBoundary) {
  std::vector<ScratchArray<double>> scratch;
  for (int round = 0; round < 8; ++round) {
    scratch.emplace_back(GetParam());
    double* data = scratch.back().Data();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 64, 0u) << "round " << round;
    for (std::size_t p = 0; p < GetParam(); ++p) data[p] = static_cast<double>(p);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScratchAlignment, ::testing::Values(0, 1, 3, 8, 1000, std::size_t{1} << 18));

class ArrayAlignment : public ::testing::TestWithParam<std::size_t> {};

// A vector's or matrix's array of a page or more starts on a cache line, next
// to small blocks that shift where malloc puts it; any array holds all its
// elements, and freeing it with its size releases the block it came in (which
// ASan checks).
TEST_P(ArrayAlignment, LargeArraysStartOnACacheLine) {
  const std::size_t n = GetParam();
  for (std::size_t shift = 0; shift < 8; ++shift) {
    void* const before = std::malloc(16 * shift + 1);
    double* const data = vorn::NewArray<double>(n);
    for (std::size_t p = 0; p < n; ++p) data[p] = static_cast<double>(p);
    if (n * sizeof(double) >= vorn::kAlignedArray) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 64, 0u) << "shift " << shift;
    }
    EXPECT_EQ(data[n - 1], static_cast<double>(n - 1));
    vorn::DeleteArray(data, n);
    std::free(before);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ArrayAlignment, ::testing::Values(1, 511, 512, 1000, std::size_t{1} << 20));

TEST(NewArray, OverflowingByteCountThrowsBadAlloc) {
  EXPECT_THROW(vorn::NewArray<double>(SIZE_MAX / 8 + 1), std::bad_alloc);
  EXPECT_THROW(vorn::NewArray<double>(SIZE_MAX / 8 - 2), std::bad_alloc);
}

// As for a vector's elements: a byte count past SIZE_MAX, even once the
// alignment's slack is added, fails instead of wrapping around.
TEST(ScratchArray, OverflowingByteCountThrowsBadAlloc) {
  EXPECT_THROW(ScratchArray<double>{SIZE_MAX / 8}, std::bad_alloc);
  EXPECT_THROW(ScratchArray<double>{SIZE_MAX / 8 + 2}, std::bad_alloc);
  EXPECT_THROW(ScratchArray<double>{SIZE_MAX}, std::bad_alloc);
}

TEST(ScratchArray, MoveHandsOverTheElements) {
  ScratchArray<double> empty;
  EXPECT_FALSE(empty);
  ScratchArray<double> source(5);
  double* const data = source.Data();
  ScratchArray<double> target(std::move(source));
  EXPECT_EQ(target.Data(), data);
  EXPECT_FALSE(source);
  empty = std::move(target);
  EXPECT_EQ(empty.Data(), data);
  EXPECT_TRUE(empty);
}

// The next scratch of no more than a finished one's size, on the same thread,
// reuses its pages; another thread's does not. Fresh threads start with
// nothing kept.
TEST(ScratchArray, ReusesAFinishedBlockOnItsThread) {
  double *first = nullptr, *again = nullptr, *elsewhere = nullptr;
  std::thread([&] {
    {
      first = ScratchArray<double>(1 << 16).Data();
    }
    std::thread([&] { elsewhere = ScratchArray<double>(1 << 15).Data(); }).join();
    again = ScratchArray<double>(1 << 15).Data();
  }).join();
  EXPECT_EQ(again, first);
  EXPECT_NE(elsewhere, first);
}

std::pair<void*, std::size_t> Block(std::size_t bytes) { return {std::malloc(bytes), bytes}; }

// The smallest block that fits is taken, and bytes then says its size.
TEST(ScratchCache, TakesTheSmallestBlockThatFits) {
  ScratchCache cache;
  const auto [big, big_bytes] = Block(4096);
  const auto [small, small_bytes] = Block(1024);
  cache.Keep(big, big_bytes);
  cache.Keep(small, small_bytes);
  std::size_t bytes = 2048;
  EXPECT_EQ(cache.Take(bytes), big);
  EXPECT_EQ(bytes, big_bytes);
  bytes = 2048;
  EXPECT_EQ(cache.Take(bytes), nullptr);
  EXPECT_EQ(bytes, 2048u);
  bytes = 1000;
  EXPECT_EQ(cache.Take(bytes), small);
  std::free(big);
  std::free(small);
}

// Beyond its slots, or its bytes, the cache lets the oldest blocks go; a block
// larger than it may retain is never kept. ASan reports a block let go of
// twice, or never.
TEST(ScratchCache, LetsTheOldestGoBeyondItsBounds) {
  ScratchCache cache;
  std::vector<void*> kept;
  for (std::size_t i = 0; i <= ScratchCache::kSlots; ++i) {
    const auto [address, bytes] = Block(64 + i);
    kept.push_back(address);
    cache.Keep(address, bytes);
  }
  std::size_t bytes = 64;
  EXPECT_EQ(cache.Take(bytes), kept[1]) << "the first block should have gone";
  std::free(kept[1]);

  const auto [half, half_bytes] = Block(ScratchCache::kRetained / 2);
  cache.Keep(half, half_bytes);
  const auto [most, most_bytes] = Block(ScratchCache::kRetained / 2 + 4096);
  cache.Keep(most, most_bytes);
  bytes = ScratchCache::kRetained / 2;
  EXPECT_EQ(cache.Take(bytes), most) << "both halves cannot stay together";
  std::free(most);

  const auto [huge, huge_bytes] = Block(ScratchCache::kRetained + 1);
  cache.Keep(huge, huge_bytes);
  bytes = 1;
  EXPECT_NE(cache.Take(bytes), huge);
}

// A freed result is kept only inside a block, for a result of its size alone,
// in as many slots as there are; the rest is freed at once (ASan reports a
// block freed twice, or never), and Release lets go of what is kept.
TEST(KeptResults, KeepsBlocksOfResultsForTheSameSizeInsideABlockOnly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer builds keep nothing, so that they catch reads of a freed result";
#else
  using vorn::detail::KeptResults;
  KeptResults kept;
  constexpr std::size_t kBytes = KeptResults::kSmallest;
  KARVEL::num_threads = 0;
  kept.Keep(std::malloc(kBytes), kBytes);
  EXPECT_EQ(kept.Take(kBytes), nullptr) << "kept outside a block";

  KARVEL::num_threads = 2;
  kept.Keep(std::malloc(kBytes / 2), kBytes / 2);
  EXPECT_EQ(kept.Take(kBytes / 2), nullptr) << "kept a small block";
  std::vector<void*> blocks;
  for (std::size_t i = 0; i <= KeptResults::kSlots; ++i) {
    blocks.push_back(std::malloc(kBytes + i));
    kept.Keep(blocks.back(), kBytes + i);
  }
  EXPECT_EQ(kept.Take(kBytes + 1), blocks[1]);
  EXPECT_EQ(kept.Take(kBytes + 1), nullptr) << "taken twice";
  EXPECT_EQ(kept.Take(kBytes + KeptResults::kSlots), nullptr) << "kept beyond the slots";
  std::free(blocks[1]);
  EXPECT_TRUE(kept.Release());
  EXPECT_EQ(kept.Take(kBytes), nullptr) << "kept after Release";
  EXPECT_FALSE(kept.Release());
  KARVEL::num_threads = 0;
#endif
}

}  // namespace
