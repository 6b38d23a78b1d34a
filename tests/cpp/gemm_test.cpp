#include "core/gemm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/task_manager.h"
#include "tests/cpp/bits.h"
#include "tests/cpp/workers.h"

namespace {

using vorn::gemm::Accumulate;
using vorn::gemm::Isa;
using vorn::test::Bits;

// Values whose products and sums round differently in every order, with the
// special values mixed in: signed zeros, infinities, NaN, subnormals.
std::vector<double> RandomValues(std::size_t count, std::mt19937_64& rng, bool specials) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const double special[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 5e-324, -2.5e-310, 1e300, -1e-300};
  std::vector<double> values(count);
  for (double& x : values) {
    x = uniform(rng);
    if (specials && rng() % 23 == 0) x = special[rng() % std::size(special)];
  }
  return values;
}

struct Shape {
  std::size_t m, n, k;
};

// Around every tile and block edge of every kernel (tiles of 4, 6 and 8 rows
// and 4, 8 and 24 columns, narrower kernels for the last one or two vectors of
// columns, transposed 8 x 8 blocks of A, blocks of 96 rows before a tail of
// 24-row blocks, blocks of 256 and 512 k and of equal depths between, 2048
// columns, a whole block of rows over two panels of B, which it packs a sliver
// at a time, also over two blocks of k, and the narrower panels of a deep
// product), products of one row block, which pack B a block of k at a time
// (over several blocks of k and two panels), last slivers of B of every width
// in vectors over several blocks of k, one near a thousand, and a fixed draw
// of sizes from 1 to 300.
std::vector<Shape> Shapes() {
  std::vector<Shape> shapes = {{1, 1, 1},      {3, 5, 2},     {8, 24, 7},       {9, 25, 17},     {13, 31, 0},
                               {96, 48, 256},  {97, 49, 257}, {101, 103, 300},  {7, 2049, 5},    {200, 3, 520},
                               {29, 33, 1030}, {193, 77, 61}, {997, 1009, 263}, {16, 40, 9},     {17, 37, 33},
                               {24, 32, 16},   {289, 30, 20}, {384, 17, 9},     {30, 700, 2100}, {289, 2100, 30},
                               {290, 60, 530}, {1, 1, 1030},  {24, 49, 1100},   {5, 2100, 520},  {25, 1, 600},
                               {50, 13, 530}};
  std::mt19937_64 rng(2024);
  std::uniform_int_distribution<std::size_t> size(1, 300);
  for (int i = 0; i < 8; ++i) shapes.push_back({size(rng), size(rng), size(rng)});
  return shapes;
}

class GemmTest : public testing::TestWithParam<std::tuple<Isa, Shape, bool>> {};

TEST_P(GemmTest, MatchesThePlainLoopBitForBit) {
  const auto [isa, shape, specials] = GetParam();
  if (static_cast<int>(isa) > static_cast<int>(vorn::gemm::BestIsa())) GTEST_SKIP() << "not on this processor";
  const auto [m, n, k] = shape;
  // Leading dimensions beyond the widths, as for blocks of larger matrices.
  const std::size_t lda = k + 3, ldb = n + 1, ldc = n + 2;
  std::mt19937_64 rng(m * 1000003 + n * 1009 + k);
  const std::vector<double> a = RandomValues(m * lda, rng, specials);
  const std::vector<double> b = RandomValues(k * ldb, rng, specials);
  const std::vector<double> c0 = RandomValues(m * ldc, rng, specials);

  // The packed kernel at every size, and the dispatcher, which takes the
  // unpacked loop for small products.
  std::vector<double> product(c0), update(c0), small_product(c0), small_update(c0);
  vorn::gemm::MultiplyBlocked<Accumulate::kFromZero>(isa, m, n, k, a.data(), lda, b.data(), ldb, product.data(), ldc);
  vorn::gemm::MultiplyBlocked<Accumulate::kProductFirst>(isa, m, n, k, a.data(), lda, b.data(), ldb, update.data(),
                                                         ldc);
  vorn::gemm::Multiply<Accumulate::kFromZero>(isa, m, n, k, a.data(), lda, b.data(), ldb, small_product.data(), ldc);
  vorn::gemm::Multiply<Accumulate::kProductFirst>(isa, m, n, k, a.data(), lda, b.data(), ldb, small_update.data(), ldc);
  // With A packed once beforehand, as the inverse shares a panel's multipliers.
  std::vector<double> prepacked_product(c0), prepacked_update(c0);
  const vorn::ScratchArray<double> packed = vorn::gemm::PackLeft(isa, m, k, a.data(), lda);
  vorn::gemm::MultiplyBlocked<Accumulate::kFromZero>(isa, m, n, k, a.data(), lda, b.data(), ldb,
                                                     prepacked_product.data(), ldc, vorn::gemm::InOrder{},
                                                     {packed.Data()});
  vorn::gemm::MultiplyBlocked<Accumulate::kProductFirst>(
      isa, m, n, k, a.data(), lda, b.data(), ldb, prepacked_update.data(), ldc, vorn::gemm::InOrder{}, {packed.Data()});
  for (std::size_t p = 0; p < product.size(); ++p) {
    ASSERT_EQ(Bits(small_product[p]), Bits(product[p]));
    ASSERT_EQ(Bits(small_update[p]), Bits(update[p]));
    ASSERT_EQ(Bits(prepacked_product[p]), Bits(product[p]));
    ASSERT_EQ(Bits(prepacked_update[p]), Bits(update[p]));
  }

  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t c = 0; c < ldc; ++c) {
      if (c >= n) {
        // Beyond the width nothing may be written.
        ASSERT_EQ(Bits(product[r * ldc + c]), Bits(c0[r * ldc + c]));
        ASSERT_EQ(Bits(update[r * ldc + c]), Bits(c0[r * ldc + c]));
        continue;
      }
      double sum = 0.0, acc = c0[r * ldc + c];
      for (std::size_t q = 0; q < k; ++q) {
        sum = sum + a[r * lda + q] * b[q * ldb + c];
        acc = a[r * lda + q] * b[q * ldb + c] + acc;
      }
      ASSERT_EQ(Bits(product[r * ldc + c]), Bits(sum)) << "product (" << r << ", " << c << ")";
      ASSERT_EQ(Bits(update[r * ldc + c]), Bits(acc)) << "update (" << r << ", " << c << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, GemmTest,
                         testing::Combine(testing::Values(Isa::kBaseline, Isa::kAvx2, Isa::kAvx512),
                                          testing::ValuesIn(Shapes()), testing::Bool()));

// Hands out every count-th unit, starting at first: one of count callers that
// share a product, each computing its units while the others have theirs.
struct EveryNth {
  std::size_t next, count;
  std::size_t operator()() {
    const std::size_t unit = next;
    next += count;
    return unit;
  }
};

class SharedGemmTest : public testing::TestWithParam<std::tuple<Isa, Shape, std::size_t>> {};

// However the units fall to the callers, each element is computed whole by one
// of them in increasing k: the bits are those of one caller doing all units,
// and no element is left out or written twice.
TEST_P(SharedGemmTest, UnitsSharedByCallersGiveTheBitsOfOne) {
  const auto [isa, shape, callers] = GetParam();
  if (static_cast<int>(isa) > static_cast<int>(vorn::gemm::BestIsa())) GTEST_SKIP() << "not on this processor";
  const auto [m, n, k] = shape;
  const std::size_t lda = k + 1, ldb = n + 3, ldc = n + 1;
  std::mt19937_64 rng(m * 7919 + n * 31 + k);
  const std::vector<double> a = RandomValues(m * lda, rng, true);
  const std::vector<double> b = RandomValues(k * ldb, rng, true);
  const std::vector<double> c0 = RandomValues(m * ldc, rng, true);

  std::vector<double> alone(c0), shared(c0), alone_update(c0), shared_update(c0);
  vorn::gemm::MultiplyBlocked<Accumulate::kFromZero>(isa, m, n, k, a.data(), lda, b.data(), ldb, alone.data(), ldc);
  vorn::gemm::MultiplyBlocked<Accumulate::kProductFirst>(isa, m, n, k, a.data(), lda, b.data(), ldb,
                                                         alone_update.data(), ldc);
  // Last caller first, so that no caller's units simply continue the last's.
  for (std::size_t caller = callers; caller-- > 0;) {
    vorn::gemm::MultiplyBlocked<Accumulate::kFromZero>(isa, m, n, k, a.data(), lda, b.data(), ldb, shared.data(), ldc,
                                                       EveryNth{caller, callers});
    vorn::gemm::MultiplyBlocked<Accumulate::kProductFirst>(isa, m, n, k, a.data(), lda, b.data(), ldb,
                                                           shared_update.data(), ldc, EveryNth{caller, callers});
  }
  for (std::size_t p = 0; p < alone.size(); ++p) {
    ASSERT_EQ(Bits(shared[p]), Bits(alone[p])) << "product at " << p;
    ASSERT_EQ(Bits(shared_update[p]), Bits(alone_update[p])) << "update at " << p;
  }
}

// Several row blocks and column panels, with partial blocks at both ends; one
// row block over panels and blocks of k.
const Shape kSharedShapes[] = {{1, 1, 1},       {97, 49, 257},  {100, 2100, 260}, {193, 4097, 20},
                               {61, 70, 530},   {389, 30, 20},  {0, 5, 5},        {5, 5, 0},
                               {290, 2100, 21}, {290, 60, 530}, {1, 5, 600},      {20, 2100, 530}};

INSTANTIATE_TEST_SUITE_P(Kernels, SharedGemmTest,
                         testing::Combine(testing::Values(Isa::kBaseline, Isa::kAvx2, Isa::kAvx512),
                                          testing::ValuesIn(kSharedShapes),
                                          testing::Values(std::size_t{2}, std::size_t{3})));

// How the tasks of a product shared a block of B at a time run: all on the
// calling thread, or on workers, as many as cores or twice as many.
using SharedSetup = vorn::test::Workers;
const int kCores = vorn::test::kHardwareThreads;
const SharedSetup kSharedSetups[] = {
    {"ThreeTasksOnCaller", 3, false}, {"WorkerPerCore", kCores, true}, {"TwoWorkersPerCore", 2 * kCores, true}};

class SharedBlocksTest : public testing::TestWithParam<std::tuple<Isa, Shape, SharedSetup>> {
 protected:
  void TearDown() override {
    KARVEL::StopWorkerThreads();
    KARVEL::num_threads = 0;
  }
};

// Blocks of B of one sliver, of a few, and as wide as L3 allows; C with rows
// end to end, whose pages the first call touches, and C inside a wider matrix,
// whose other columns no call may write.
TEST_P(SharedBlocksTest, BlocksOfBSharedByTasksGiveTheBitsOfOneCaller) {
  const auto [isa, shape, setup] = GetParam();
  if (static_cast<int>(isa) > static_cast<int>(vorn::gemm::BestIsa())) GTEST_SKIP() << "not on this processor";
  const auto [m, n, k] = shape;
  std::mt19937_64 rng(m * 7919 + n * 31 + k);
  const std::size_t lda = k + 1, ldb = n + 3;
  const std::vector<double> a = RandomValues(m * lda, rng, true);
  const std::vector<double> b = RandomValues(k * ldb, rng, true);
  KARVEL::num_threads = setup.num_threads;
  if (setup.start) KARVEL::StartWorkerThreads();
  for (const std::size_t ldc : {n, n + 5}) {
    const std::vector<double> c0 = RandomValues(m * ldc, rng, true);
    std::vector<double> alone(c0);
    vorn::gemm::MultiplyBlocked<Accumulate::kFromZero>(isa, m, n, k, a.data(), lda, b.data(), ldb, alone.data(), ldc);
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{200} << 10, vorn::gemm::PanelBytes()}) {
      std::vector<double> shared(c0);
      vorn::gemm::MultiplySharedBlocks(isa, m, n, k, a.data(), lda, b.data(), ldb, shared.data(), ldc,
                                       setup.num_threads, bytes);
      for (std::size_t p = 0; p < alone.size(); ++p) {
        const bool outside = p % ldc >= n;
        ASSERT_EQ(Bits(shared[p]), Bits(outside ? c0[p] : alone[p]))
            << "at (" << p / ldc << ", " << p % ldc << "), ldc " << ldc << ", blocks of " << bytes << " bytes";
      }
    }
  }
}

// Quarter row blocks only, whole ones before them, one row; blocks of k of
// every depth and a shallow last one; a last sliver and a last piece of B that
// are not whole.
const Shape kBlockShapes[] = {{97, 49, 1100}, {290, 1000, 530}, {1, 5, 600}, {200, 700, 20}, {0, 5, 5}, {5, 5, 0}};

INSTANTIATE_TEST_SUITE_P(Kernels, SharedBlocksTest,
                         testing::Combine(testing::Values(Isa::kBaseline, Isa::kAvx2, Isa::kAvx512),
                                          testing::ValuesIn(kBlockShapes), testing::ValuesIn(kSharedSetups)));

// Tasks that share blocks of B wait for one another's units and pieces; an
// interrupt that lands anywhere among them (after the calling thread's first,
// fifth, ... question) ends the product with Interrupted, no task left
// waiting for a unit that nobody will compute (a wait that never ends hangs
// the test), and the next product gives its bits. Where the calling thread
// runs every task it asks at each claim, so the interrupt always lands; with
// workers it asks only at its own claims and while it waits for theirs, and
// those may all come after the last claim: the product is then whole.
std::atomic<int> questions_before_yes{0};
bool CountdownInterrupt() { return questions_before_yes.fetch_sub(1) <= 0; }

class SharedBlocksInterrupt : public testing::TestWithParam<std::tuple<SharedSetup, int>> {
 protected:
  void TearDown() override {
    KARVEL::SetInterruptCheck(nullptr);
    KARVEL::StopWorkerThreads();
    KARVEL::num_threads = 0;
  }
};

TEST_P(SharedBlocksInterrupt, StopsTheProductAndLeavesNoTaskWaiting) {
  const auto [setup, questions] = GetParam();
  const Isa isa = vorn::gemm::BestIsa();
  const std::size_t m = 290, n = 700, k = 1100;
  std::mt19937_64 rng(7);
  const std::vector<double> a = RandomValues(m * k, rng, false), b = RandomValues(k * n, rng, false);
  std::vector<double> alone(m * n), shared(m * n);
  vorn::gemm::MultiplyBlocked<Accumulate::kFromZero>(isa, m, n, k, a.data(), k, b.data(), n, alone.data(), n);
  KARVEL::num_threads = setup.num_threads;
  if (setup.start) KARVEL::StartWorkerThreads();
  questions_before_yes = questions;
  KARVEL::SetInterruptCheck(CountdownInterrupt);
  bool interrupted = false;
  try {
    vorn::gemm::MultiplySharedBlocks(isa, m, n, k, a.data(), k, b.data(), n, shared.data(), n, setup.num_threads,
                                     std::size_t{64} << 10);
  } catch (const KARVEL::Interrupted&) {
    interrupted = true;
  }
  KARVEL::SetInterruptCheck(nullptr);
  if (!setup.start) EXPECT_TRUE(interrupted) << "the calling thread claims every number, asking each time";
  if (!interrupted)
    for (std::size_t p = 0; p < alone.size(); ++p) ASSERT_EQ(Bits(shared[p]), Bits(alone[p])) << "whole, at " << p;
  std::fill(shared.begin(), shared.end(), 0.0);
  vorn::gemm::MultiplySharedBlocks(isa, m, n, k, a.data(), k, b.data(), n, shared.data(), n, setup.num_threads,
                                   std::size_t{64} << 10);
  for (std::size_t p = 0; p < alone.size(); ++p) ASSERT_EQ(Bits(shared[p]), Bits(alone[p])) << p;
}

INSTANTIATE_TEST_SUITE_P(Setups, SharedBlocksInterrupt,
                         testing::Combine(testing::ValuesIn(kSharedSetups), testing::Values(0, 1, 5, 40)));

}  // namespace
