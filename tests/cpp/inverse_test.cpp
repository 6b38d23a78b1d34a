#include "core/inverse.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/matrix.h"

namespace {

using vorn::Inverse;
using vorn::Matrix;

Matrix<double> Make(std::size_t n, const std::vector<double>& values) {
  Matrix<double> m(n, n);
  for (std::size_t p = 0; p < n * n; ++p) m.Data()[p] = values[p];
  return m;
}

// +0.0 and -0.0 differ here.
std::vector<std::uint64_t> Bits(const std::vector<double>& values) {
  std::vector<std::uint64_t> bits;
  for (double x : values) bits.push_back(std::bit_cast<std::uint64_t>(x));
  return bits;
}

std::vector<std::uint64_t> Bits(const Matrix<double>& m) {
  return Bits(std::vector<double>(m.Data(), m.Data() + m.Height() * m.Width()));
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
  EXPECT_EQ(Bits(inverse), Bits(c.inverse));
  EXPECT_EQ(Bits(a), Bits(c.input));
}

INSTANTIATE_TEST_SUITE_P(Cases, InverseValues, ::testing::ValuesIn(kInverseCases),
                         [](const ::testing::TestParamInfo<InverseCase>& info) {
                           return std::string(info.param.name);
                         });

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
  EXPECT_EQ(Bits(a), Bits(c.input));
}

INSTANTIATE_TEST_SUITE_P(Cases, InverseSingular, ::testing::ValuesIn(kSingularCases),
                         [](const ::testing::TestParamInfo<SingularCase>& info) {
                           return std::string(info.param.name);
                         });

// Gauss-Jordan written out plainly: the first nonzero pivot from the diagonal
// down, the pivot row scaled by one reciprocal (R's row, then W's), then every
// other row l updated as c * pivot row + row with c = -W(l, j), W before R.
// Returns false for a singular matrix.
bool PlainInverse(std::size_t n, std::vector<double> w, std::vector<double>& r) {
  r.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) r[i * n + i] = 1.0;
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t k = j;
    while (k < n && w[k * n + j] == 0.0) ++k;
    if (k == n) return false;
    for (std::size_t x = 0; x < n; ++x) {
      std::swap(r[j * n + x], r[k * n + x]);
      std::swap(w[j * n + x], w[k * n + x]);
    }
    const double f = 1.0 / w[j * n + j];
    for (std::size_t x = 0; x < n; ++x) r[j * n + x] = f * r[j * n + x];
    for (std::size_t x = 0; x < n; ++x) w[j * n + x] = f * w[j * n + x];
    for (std::size_t l = 0; l < n; ++l) {
      if (l == j) continue;
      const double c = -w[l * n + j];
      for (std::size_t x = 0; x < n; ++x) {
        const double p = c * w[j * n + x];
        w[l * n + x] = p + w[l * n + x];
      }
      for (std::size_t x = 0; x < n; ++x) {
        const double p = c * r[j * n + x];
        r[l * n + x] = p + r[l * n + x];
      }
    }
  }
  return true;
}

struct RandomCase {
  const char* name;
  std::size_t n;
  int zero_percent;  // many zeros force row exchanges, and now and then a singular matrix
};

const RandomCase kRandomCases[] = {
    {"One", 1, 0},         {"Seven", 7, 10},         {"Forty", 40, 10},        {"HundredFifty", 150, 10},
    {"SparseSix", 6, 50},  {"SparseTwenty", 20, 60}, {"SparseFifty", 50, 70},  {"MostlyZeros", 30, 90},
    // Several pivot panels, with exchanges inside and across them.
    {"TwoHundredOne", 201, 0}, {"SparseTwoHundredThirty", 230, 40}, {"Hundred", 100, 95},
};

class InverseRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(InverseRandom, MatchesPlainEliminationBitwise) {
  const RandomCase& c = GetParam();
  std::mt19937_64 rng(c.n * 100 + static_cast<std::size_t>(c.zero_percent));
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<double> input(c.n * c.n);
  for (double& x : input) x = percent(rng) < c.zero_percent ? 0.0 : value(rng);
  const Matrix<double> a = Make(c.n, input);

  std::vector<double> expected;
  if (PlainInverse(c.n, input, expected)) {
    EXPECT_EQ(Bits(Inverse(a)), Bits(expected));
  } else {
    EXPECT_THROW(Inverse(a), std::invalid_argument);
  }
  EXPECT_EQ(Bits(a), Bits(input));
}

INSTANTIATE_TEST_SUITE_P(Cases, InverseRandom, ::testing::ValuesIn(kRandomCases),
                         [](const ::testing::TestParamInfo<RandomCase>& info) {
                           return std::string(info.param.name);
                         });

// The pivot test is an exact comparison with zero, which a NaN fails: the NaN
// is used as a pivot and spreads instead of raising.
TEST(Inverse, NanIsAPivot) {
  const Matrix<double> a = Make(1, {std::numeric_limits<double>::quiet_NaN()});
  const Matrix<double> inverse = Inverse(a);
  ASSERT_EQ(inverse.Height(), 1u);
  EXPECT_TRUE(std::isnan(inverse(0, 0)));
}

}  // namespace
