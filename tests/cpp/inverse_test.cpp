#include "core/inverse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/matrix.h"
#include "runtime/task_manager.h"
#include "tests/cpp/bits.h"
#include "tests/cpp/case_name.h"
#include "tests/cpp/plain_loops.h"
#include "tests/cpp/workers.h"

namespace {

using vorn::Inverse;
using vorn::Matrix;
using vorn::test::Bits;
using vorn::test::PlainInverse;
using vorn::test::SameBits;

Matrix<double> Make(std::size_t n, const std::vector<double>& values) {
  Matrix<double> m(n, n);
  for (std::size_t p = 0; p < n * n; ++p) m.Data()[p] = values[p];
  return m;
}

struct InverseCase {
  const char* name;
  std::size_t n;
  std::vector<double> input;
  std::vector<double> inverse;  // every bit, the signs of zeros included
};

// The expected values follow the elimination step by step: the first nonzero
// pivot from the diagonal down, rows scaled by a reciprocal computed once, and
// each update a rounded product then a rounded sum.
const InverseCase kInverseCases[] = {
    {"Empty", 0, {}, {}},
    {"Diagonal", 2, {2, 0, 0, 4}, {0.5, 0, 0, 0.25}},
    {"ZeroOnTheDiagonalExchangesRows", 2, {0, 1, 1, 0}, {0, 1, 1, 0}},
    // -(7 * (1/3)), not -7/3 = -2.3333333333333335.
    {"ScaledByTheReciprocal", 2, {3, 7, 0, 1}, {0.3333333333333333, -2.333333333333333, 0, 1}},
    {"Rounded", 2, {4, 7, 2, 6}, {0.6000000000000001, -0.7000000000000001, -0.2, 0.4}},
    // A tiny pivot is still a pivot: no exchange towards the larger 1.
    {"TinyPivotKeepsItsRow", 2, {1e-20, 1, 1, 1}, {0, 1, 1, -1e-20}},
    {"TinyPivotIsNotRejected", 1, {1e-300}, {9.999999999999999e+299}},
    // Column 1 loses its diagonal element only during the elimination.
    {"LaterColumnExchangesRows", 3, {1, 1, 0, 1, 1, 1, 0, 1, 1}, {0, 1, -1, 1, -1, 1, -1, 1, 0}},
    // R(1, 0) is scaled by -1 last, after everything was added to it.
    {"NegativeZeroSurvives", 2, {-2, -1, 0, -1}, {-0.5, 0.5, -0.0, -1}},
};

class InverseValues : public ::testing::TestWithParam<InverseCase> {};

TEST_P(InverseValues, AreExact) {
  const InverseCase& c = GetParam();
  const Matrix<double> a = Make(c.n, c.input);

  const Matrix<double> inverse = Inverse(a);
  EXPECT_EQ(inverse.Height(), c.n);
  EXPECT_EQ(inverse.Width(), c.n);
  EXPECT_EQ(inverse.Dist(), c.n);
  EXPECT_EQ(Bits(inverse), Bits(Make(c.n, c.inverse)));
  EXPECT_EQ(Bits(a), Bits(Make(c.n, c.input)));
}

INSTANTIATE_TEST_SUITE_P(Cases, InverseValues, ::testing::ValuesIn(kInverseCases), vorn::test::CaseName());

struct SingularCase {
  const char* name;
  std::size_t n;
  std::vector<double> input;
};

const SingularCase kSingularCases[] = {
    {"Zero", 1, {0}},
    {"NegativeZeroIsZero", 1, {-0.0}},
    {"ZeroFirstColumn", 2, {0, 0, 0, 1}},
    // The third pivot comes out as exactly 0.0 through rounding.
    {"DependentRows", 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
};

class InverseSingular : public ::testing::TestWithParam<SingularCase> {};

TEST_P(InverseSingular, ThrowsAndLeavesTheInput) {
  const SingularCase& c = GetParam();
  const Matrix<double> a = Make(c.n, c.input);

  try {
    Inverse(a);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Matrix is singular");
  }
  EXPECT_EQ(Bits(a), Bits(Make(c.n, c.input)));
}

INSTANTIATE_TEST_SUITE_P(Cases, InverseSingular, ::testing::ValuesIn(kSingularCases), vorn::test::CaseName());

struct RandomCase {
  const char* name;
  std::size_t n;
  int zero_percent;  // many zeros force row exchanges, and now and then a singular matrix
};

const RandomCase kRandomCases[] = {
    {"One", 1, 0},
    {"Seven", 7, 10},
    {"Forty", 40, 10},
    {"HundredFifty", 150, 10},
    {"SparseSix", 6, 50},
    {"SparseTwenty", 20, 60},
    {"SparseFifty", 50, 70},
    {"MostlyZeros", 30, 90},
    // Several pivot panels, with exchanges inside and across them.
    {"TwoHundredOne", 201, 0},
    {"SparseTwoHundredThirty", 230, 40},
    {"Hundred", 100, 95},
};

class InverseRandom : public ::testing::TestWithParam<RandomCase> {};

std::vector<double> RandomInput(const RandomCase& c) {
  std::mt19937_64 rng(c.n * 100 + static_cast<std::size_t>(c.zero_percent));
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<double> input(c.n * c.n);
  for (double& x : input) x = percent(rng) < c.zero_percent ? 0.0 : value(rng);
  return input;
}

TEST_P(InverseRandom, MatchesPlainEliminationBitwise) {
  const RandomCase& c = GetParam();
  const std::vector<double> input = RandomInput(c);
  const Matrix<double> a = Make(c.n, input);

  std::vector<double> expected;
  if (PlainInverse(c.n, input, expected)) {
    EXPECT_TRUE(SameBits(Bits(Inverse(a)), Bits(Make(c.n, expected))));
  } else {
    EXPECT_THROW(Inverse(a), std::invalid_argument);
  }
  EXPECT_EQ(Bits(a), Bits(Make(c.n, input)));
}

// The member is the free function under another spelling: the same bits, and
// the same exception for a singular matrix.
TEST_P(InverseRandom, MemberGivesTheBitsOfTheFreeFunction) {
  const RandomCase& c = GetParam();
  const Matrix<double> a = Make(c.n, RandomInput(c));
  std::optional<Matrix<double>> by_function;
  try {
    by_function.emplace(Inverse(a));
  } catch (const std::invalid_argument&) {
    EXPECT_THROW(a.Inverse(), std::invalid_argument);
    return;
  }
  EXPECT_EQ(Bits(a.Inverse()), Bits(*by_function));
}

INSTANTIATE_TEST_SUITE_P(Cases, InverseRandom, ::testing::ValuesIn(kRandomCases), vorn::test::CaseName());

// Matrices whose elimination leans on the rules of IEEE zeros and specials:
// the inverse keeps most of R's columns implicit while they hold one 1.0 and
// zeros of one sign per row, and writes them all out once a reciprocal or a
// multiplier is infinite or NaN. Each is a matrix U whose inverse keeps many
// exact zeros, mostly with its rows shuffled, so the pivots are U's diagonal,
// reached through row exchanges, and the results hold zeros of both signs.
enum class Fill {
  kLowerTriangular,  // U lower triangular with pivots of both signs: the zeros above R's
                     // diagonal live through every step, with the signs the rules give
  kUpperTriangular,  // U upper triangular: R's unit columns turn dense row by row
  kNegativeBlocks,   // U block diagonal with dense negative blocks: negative pivots, rounded multipliers
  kOverflow,         // kUpperTriangular where row 0 overflows to an infinity at step 1, which
                     // is its multiplier at step n - 2: R's last unit column holds a NaN there
                     // in the step-by-step elimination, and only that row ends as NaN
  kTinyPivot,        // kUpperTriangular whose last pivot is subnormal: an infinite reciprocal
};

struct SpecialCase {
  const char* name;
  std::size_t n;
  Fill fill;
};

// Sizes around the 16-column leaves and the 128-column panels, and past 200,
// where a panel's work is shared out in column chunks.
const SpecialCase kSpecialCases[] = {
    {"LowerTriangularSixteen", 16, Fill::kLowerTriangular},
    {"LowerTriangularHundredTwentyNine", 129, Fill::kLowerTriangular},
    {"LowerTriangularTwoHundredThree", 203, Fill::kLowerTriangular},
    {"LowerTriangularThreeHundred", 300, Fill::kLowerTriangular},
    {"UpperTriangularSixtyFour", 64, Fill::kUpperTriangular},
    {"UpperTriangularTwoHundredFifty", 250, Fill::kUpperTriangular},
    {"NegativeBlocksHundredTwentyEight", 128, Fill::kNegativeBlocks},
    {"NegativeBlocksTwoHundredTen", 210, Fill::kNegativeBlocks},
    // One column past a panel edge: the last panel has one step, after the
    // panel whose infinite multiplier makes R's unit columns explicit.
    {"OverflowHundredTwentyNine", 129, Fill::kOverflow},
    {"OverflowTwoHundredFiftySeven", 257, Fill::kOverflow},
    {"OverflowTwoHundredSix", 206, Fill::kOverflow},
    {"TinyPivotTwoHundred", 200, Fill::kTinyPivot},
};

std::vector<double> SpecialInput(const SpecialCase& c) {
  const std::size_t n = c.n;
  std::mt19937_64 rng(n * 7 + static_cast<std::size_t>(c.fill));
  std::uniform_real_distribution<double> value(0.5, 2.0);
  std::uniform_int_distribution<int> percent(0, 99);
  const auto zero = [&] { return percent(rng) < 50 ? 0.0 : -0.0; };
  const auto signed_value = [&] { return percent(rng) < 50 ? value(rng) : -value(rng); };

  std::vector<double> u(n * n);
  if (c.fill == Fill::kNegativeBlocks) {
    std::uniform_int_distribution<std::size_t> block_size(1, 6);
    for (std::size_t i0 = 0; i0 < n;) {
      const std::size_t i1 = std::min(n, i0 + block_size(rng));
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i0; j < i1; ++j) u[i * n + j] = i0 <= i && i < i1 ? -value(rng) : zero();
      i0 = i1;
    }
  } else {
    const bool lower = c.fill == Fill::kLowerTriangular;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        u[i * n + j] = j == i                    ? signed_value()
                       : (lower ? j > i : j < i) ? zero()
                       : percent(rng) < 60       ? zero()
                                                 : signed_value();
    // The last row's zeros end as -0.0 at least.
    u[n * n - 1] = -value(rng);
  }
  if (c.fill == Fill::kOverflow) {
    // Only column n - 2 of row 1 is large, so nothing else overflows.
    for (std::size_t j = 2; j < n; ++j) u[n + j] = zero();
    u[1] = 1e200;
    u[n + n - 2] = -1e200;
    u[(n - 2) * n + n - 1] = value(rng);
  }
  if (c.fill == Fill::kTinyPivot) u[n * n - 1] = -5e-324;

  // Exchanged rows would let a lower triangular U's rows below the diagonal
  // pivot first, and the zeros would come out of rounded sums instead.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  if (c.fill != Fill::kLowerTriangular) std::shuffle(order.begin(), order.end(), rng);
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i) std::copy_n(&u[order[i] * n], n, &a[i * n]);
  return a;
}

// How a panel's work reaches the threads: none, one worker, four, as many as
// the hardware has and twice that, and three tasks that the calling thread
// runs alone.
using vorn::test::Workers;
const int kHardware = vorn::test::kHardwareThreads;

const Workers kWorkers[] = {
    {"NoWorkers", 0, false},
    {"OneWorker", 1, true},
    {"FourWorkers", 4, true},
    {"HardwareWorkers", kHardware, true},
    {"TwiceHardwareWorkers", 2 * kHardware, true},
    {"ThreeTasksOnCaller", 3, false},
};

void PrintTo(const SpecialCase& c, std::ostream* out) { *out << c.name; }

// A table of cases run at every worker count, with the workers started for
// each case.
template <typename Case>
class WithWorkers : public ::testing::TestWithParam<std::tuple<Case, Workers>> {
 protected:
  void SetUp() override {
    const Workers& workers = std::get<1>(this->GetParam());
    KARVEL::num_threads = workers.num_threads;
    if (workers.start) KARVEL::StartWorkerThreads();
  }
  // Also leaves num_threads at 0 for whatever runs next.
  void TearDown() override { KARVEL::StopWorkerThreads(); }
};

class InverseSpecial : public WithWorkers<SpecialCase> {};

TEST_P(InverseSpecial, MatchesPlainEliminationBitwise) {
  const SpecialCase& c = std::get<0>(GetParam());
  const std::vector<double> input = SpecialInput(c);
  // The plain elimination is slow under the sanitizers: once per case, not
  // once per worker count.
  static std::map<std::string, std::vector<double>> plain;
  std::vector<double>& expected = plain[c.name];
  if (expected.empty()) {
    ASSERT_TRUE(PlainInverse(c.n, input, expected));
  }
  const Matrix<double> a = Make(c.n, input);

  const Matrix<double> inverse = Inverse(a);
  EXPECT_TRUE(SameBits(Bits(inverse), Bits(Make(c.n, expected))));
  std::size_t nans = 0, negative_zeros = 0;
  for (double x : expected) {
    nans += std::isnan(x);
    negative_zeros += x == 0.0 && std::signbit(x);
  }
  EXPECT_EQ(Bits(a), Bits(Make(c.n, input)));
  // Guards the table: each fill must reach what it is there for.
  if (c.fill == Fill::kLowerTriangular || c.fill == Fill::kUpperTriangular || c.fill == Fill::kNegativeBlocks) {
    EXPECT_GT(negative_zeros, 0u);
    EXPECT_EQ(nans, 0u);
  } else {
    EXPECT_GT(nans, 0u);
    EXPECT_LT(nans, c.n * c.n);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InverseSpecial,
                         ::testing::Combine(::testing::ValuesIn(kSpecialCases), ::testing::ValuesIn(kWorkers)),
                         vorn::test::CaseName());

// Panels of widths that leave partial chunks everywhere: the next panel's
// columns, which tasks copy out for its factoring in pieces of 24, end in a
// short piece or fit in one, and R's rows, whose zeros tasks write in pieces
// of 64, end in a short piece. A matrix with a zero column 250 is found
// singular while a task factors a later panel ahead, and one with a zero
// column 20 while a task factors the first panel and the others copy the
// input.
struct PanelsCase {
  const char* name;
  std::size_t width;
  int zero_column;  // -1 for none
};

const PanelsCase kPanelsCases[] = {
    {"ThirtySeven", 37, -1},
    {"Hundred", 100, -1},
    {"HundredSixty", 160, -1},
    {"SingularHundred", 100, 250},
    {"SingularInTheFirstPanel", 100, 20},
};

void PrintTo(const PanelsCase& c, std::ostream* out) { *out << c.name; }

class InversePanelsInBlock : public WithWorkers<PanelsCase> {};

TEST_P(InversePanelsInBlock, MatchesPlainEliminationBitwise) {
  const PanelsCase& c = std::get<0>(GetParam());
  constexpr std::size_t n = 333;
  const bool singular = c.zero_column >= 0;
  std::vector<double> input = RandomInput({"", n, 20});
  if (singular)
    for (std::size_t l = 0; l < n; ++l) input[l * n + c.zero_column] = 0.0;
  const Matrix<double> a = Make(n, input);
  static std::map<int, std::vector<double>> plain;
  if (!plain.count(c.zero_column)) {
    std::vector<double> expected;
    ASSERT_EQ(PlainInverse(n, input, expected), !singular);
    plain[c.zero_column] = expected;
  }
  if (singular) {
    try {
      vorn::detail::InverseInPanels(a, c.width);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Matrix is singular");
    }
  } else {
    EXPECT_TRUE(SameBits(Bits(vorn::detail::InverseInPanels(a, c.width)), Bits(Make(n, plain[-1]))));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InversePanelsInBlock,
                         ::testing::Combine(::testing::ValuesIn(kPanelsCases), ::testing::ValuesIn(kWorkers)),
                         vorn::test::CaseName());

// Small matrices full of signed zeros, zero and negative pivots, infinities
// and NaNs, inverted in panels as narrow as one column: at every panel edge,
// R's columns that were kept implicit must come out exactly as the
// step-by-step elimination holds them.
class InverseNarrowPanels : public ::testing::TestWithParam<std::size_t> {};

TEST_P(InverseNarrowPanels, MatchPlainEliminationOnSmallSpecialMatrices) {
  const std::size_t width = GetParam();
  std::mt19937_64 rng(width);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<std::size_t> size(2, 9);
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 5e-324, -1e-310, 1e308};
  const double small[] = {0.0, -0.0, 1.0, -1.0, 2.0, -0.5, 3.0};
  std::size_t singular = 0, with_negative_zero = 0, with_special = 0, partly_nan = 0;
  for (int round = 0; round < 2000; ++round) {
    const std::size_t n = size(rng);
    const int mode = percent(rng);
    std::vector<double> input(n * n);
    for (double& x : input) {
      const int p = percent(rng);
      if (mode < 40)  // exact small values: exact zeros of both signs survive
        x = small[p % 7];
      else if (mode < 80)  // rounded values among many zeros
        x = p < 30 ? 0.0 : p < 60 ? -0.0 : value(rng);
      else
        x = p < 50 ? (p % 2 ? 0.0 : -0.0) : value(rng);
    }
    // One special in every fifth matrix.
    if (mode >= 80) input[std::uniform_int_distribution<std::size_t>(0, n * n - 1)(rng)] = specials[mode % 6];
    std::vector<double> expected;
    const Matrix<double> a = Make(n, input);
    if (!PlainInverse(n, input, expected)) {
      ++singular;
      EXPECT_THROW(vorn::detail::InverseInPanels(a, width), std::invalid_argument);
      continue;
    }
    ASSERT_TRUE(SameBits(Bits(vorn::detail::InverseInPanels(a, width)), Bits(Make(n, expected)))) << "round " << round;
    const auto nan = [](double x) { return std::isnan(x); };
    with_special += !std::all_of(expected.begin(), expected.end(), [](double x) { return std::isfinite(x); });
    with_negative_zero +=
        std::any_of(expected.begin(), expected.end(), [](double x) { return x == 0.0 && std::signbit(x); });
    partly_nan +=
        std::any_of(expected.begin(), expected.end(), nan) && !std::all_of(expected.begin(), expected.end(), nan);
  }
  // Guards the generator: each kind of case must come up often.
  EXPECT_GT(singular, 100u);
  EXPECT_GT(with_negative_zero, 100u);
  EXPECT_GT(with_special, 100u);
  EXPECT_GT(partly_nan, 0u);
}

INSTANTIATE_TEST_SUITE_P(Widths, InverseNarrowPanels, ::testing::Values(1, 2, 3, 5));

// The pieces of a panel's packed multipliers, which tasks pack in any order,
// together hold what one packing of the rows above and of the rows below the
// pivot rows holds, for every kernel: for panels as deep as one block of the
// kernel's depth, and deeper ones, which are packed in one piece each.
class InversePackedMultipliers : public ::testing::TestWithParam<std::tuple<vorn::gemm::Isa, std::size_t>> {};

TEST_P(InversePackedMultipliers, PiecesPackAsOneProductWould) {
  const auto [isa, b] = GetParam();
#if defined(__x86_64__)
  if ((isa == vorn::gemm::Isa::kAvx2 && !__builtin_cpu_supports("avx2")) ||
      (isa == vorn::gemm::Isa::kAvx512 && !__builtin_cpu_supports("avx512f")))
    GTEST_SKIP() << "not on this processor";
#endif
  constexpr std::size_t n = 1001, j0 = 210;
  vorn::detail::PanelRecord record;
  vorn::detail::StartRecord(record, n, j0, b);
  std::mt19937_64 rng(b);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (double& x : record.storage) x = value(rng);
  vorn::detail::PackedMultipliers packed(isa, n, b);
  packed.Start(record, n);
  ASSERT_GE(packed.Pieces(), 2u);
  for (std::size_t q = packed.Pieces(); q-- > 0;) packed.PackPiece(q);
  const std::size_t rows = vorn::gemm::KernelRows(isa), j1 = j0 + b;
  const auto padded = [&](std::size_t m) { return (m + rows - 1) / rows * rows * b; };
  const auto above = vorn::gemm::PackLeft(isa, j0, b, record.multiplier, b);
  const auto below = vorn::gemm::PackLeft(isa, n - j1, b, record.multiplier + j1 * b, b);
  EXPECT_TRUE(std::equal(above.Data(), above.Data() + padded(j0), packed.Above()));
  EXPECT_TRUE(std::equal(below.Data(), below.Data() + padded(n - j1), packed.Below()));
}

INSTANTIATE_TEST_SUITE_P(Kernels, InversePackedMultipliers,
                         ::testing::Combine(::testing::Values(vorn::gemm::Isa::kBaseline, vorn::gemm::Isa::kAvx2,
                                                              vorn::gemm::Isa::kAvx512),
                                            ::testing::Values(std::size_t(37), std::size_t(128), std::size_t(600))));

// The pivot test is an exact comparison with zero, which a NaN fails: the NaN
// is used as a pivot and spreads instead of raising.
TEST(Inverse, NanIsAPivot) {
  const Matrix<double> a = Make(1, {std::numeric_limits<double>::quiet_NaN()});
  const Matrix<double> inverse = Inverse(a);
  ASSERT_EQ(inverse.Height(), 1u);
  EXPECT_TRUE(std::isnan(inverse(0, 0)));
}

}  // namespace
