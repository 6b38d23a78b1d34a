#include "core/allocation.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace {

using vorn::ScratchArray;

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

}  // namespace
