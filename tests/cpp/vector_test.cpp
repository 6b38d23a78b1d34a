#include "core/vector.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/cpp/bits.h"
#include "tests/cpp/case_name.h"

namespace {

using vorn::Vector;
using vorn::VectorView;
using vorn::test::Bits;

// Reading through a const view or vector gives the element, writing through
// it does not compile; a view that is not const writes.
template <typename TVector>
concept WritesElements = requires(TVector v) { v(0) = 1.0; };

static_assert(WritesElements<VectorView<double>&>);
static_assert(WritesElements<Vector<double>&>);
static_assert(!WritesElements<const VectorView<double>&>);
static_assert(!WritesElements<const VectorView<double, vorn::UnitStride>&>);
static_assert(!WritesElements<const Vector<double>&>);
static_assert(std::is_same_v<decltype(std::declval<const VectorView<double>&>()(0)), const double&>);

template <typename TStride>
std::vector<double> Elements(const VectorView<double, TStride>& v) {
  std::vector<double> values;
  for (std::size_t i = 0; i < v.Size(); ++i) values.push_back(v(i));
  return values;
}

template <typename TStride>
std::string Text(const VectorView<double, TStride>& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Element i holds i, so an element's value names the position it came from.
Vector<double> Positions(std::size_t n) {
  Vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v(i) = static_cast<double>(i);
  return v;
}

Vector<double> Make(const std::vector<double>& values) {
  Vector<double> v(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) v(i) = values[i];
  return v;
}

constexpr std::size_t kParentSize = 6;

struct SubViewCase {
  const char* name;
  std::size_t first;
  std::size_t count;
  std::ptrdiff_t step;
  std::vector<double> positions;  // of the parent, in the order the view visits them
};

const SubViewCase kSubViewCases[] = {
    {"Whole", 0, 6, 1, {0, 1, 2, 3, 4, 5}},
    {"EveryOtherFromOne", 1, 3, 2, {1, 3, 5}},
    {"Reversed", 5, 6, -1, {5, 4, 3, 2, 1, 0}},
    {"BackwardsByTwo", 4, 3, -2, {4, 2, 0}},
    {"SingleLast", 5, 1, 3, {5}},
    {"EmptyForwards", 2, 0, 1, {}},
    {"EmptyBackwards", 0, 0, -1, {}},
};

class VectorSubView : public ::testing::TestWithParam<SubViewCase> {};

TEST_P(VectorSubView, VisitsTheSelectedPositions) {
  const SubViewCase& c = GetParam();
  const Vector<double> parent = Positions(kParentSize);
  const VectorView<double> view = parent.SubView(c.first, c.count, c.step);

  EXPECT_EQ(view.Size(), c.count);
  EXPECT_EQ(view.Stride(), c.step);
  EXPECT_EQ(Elements(view), c.positions);
}

TEST_P(VectorSubView, FillChangesExactlyItsPositions) {
  const SubViewCase& c = GetParam();
  Vector<double> parent = Positions(kParentSize);
  VectorView<double> view = parent.SubView(c.first, c.count, c.step);
  view = 7.0;

  for (std::size_t p = 0; p < kParentSize; ++p) {
    bool selected = false;
    for (double q : c.positions) selected |= q == static_cast<double>(p);
    EXPECT_EQ(parent(p), selected ? 7.0 : static_cast<double>(p)) << "position " << p;
  }
}

// A one-element slice may carry any step, such as M[::2**62, j] over a matrix
// column, whose stride times the step does not fit in a ptrdiff_t.
TEST(VectorSubViewOfStridedView, OneElementWithAHugeStepReadsItsElement) {
  Vector<double> parent = Positions(kParentSize);
  const VectorView<double> every_other = parent.SubView(0, 3, 2);
  const std::ptrdiff_t huge = std::numeric_limits<std::ptrdiff_t>::max() / 2 + 1;
  for (std::ptrdiff_t step : {huge, -huge}) {
    VectorView<double> view = every_other.SubView(1, 1, step);
    EXPECT_EQ(Elements(view), std::vector<double>{2}) << step;
    view = 7.0;
    EXPECT_EQ(parent(2), 7.0);
    parent(2) = 2.0;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VectorSubView, ::testing::ValuesIn(kSubViewCases), vorn::test::CaseName());

// A sub-view of a strided view multiplies the strides: the step counts in the
// outer view's elements, not in the storage's.
TEST(VectorSubViewOfSubView, MultipliesTheSteps) {
  const Vector<double> parent = Positions(12);
  const VectorView<double> odd = parent.SubView(1, 6, 2);
  const VectorView<double> back = odd.SubView(4, 3, -2);

  EXPECT_EQ(back.Stride(), -4);
  EXPECT_EQ(Elements(back), (std::vector<double>{9, 5, 1}));
}

TEST(Vector, FromStrideThreeViewCopiesEveryThirdElementContiguously) {
  Vector<double> storage = Positions(9);
  const VectorView<double> view(3, 3, storage.Data());

  const Vector<double> copy(view);
  EXPECT_EQ(copy.Size(), 3u);
  EXPECT_EQ(copy.Stride(), 1);
  EXPECT_EQ(copy.Data()[0], 0.0);
  EXPECT_EQ(copy.Data()[1], 3.0);
  EXPECT_EQ(copy.Data()[2], 6.0);

  storage(3) = -1.0;
  EXPECT_EQ(copy(1), 3.0);
}

TEST(Vector, CopyIsIndependent) {
  Vector<double> original = Make({1.0, 2.0, 3.0});
  Vector<double> copy(original);
  EXPECT_NE(copy.Data(), original.Data());

  copy(1) = 20.0;
  original(2) = 30.0;
  EXPECT_EQ(Elements(original), (std::vector<double>{1.0, 2.0, 30.0}));
  EXPECT_EQ(Elements(copy), (std::vector<double>{1.0, 20.0, 3.0}));
}

TEST(Vector, MoveLeavesSourceEmpty) {
  Vector<double> source = Make({1.0, 2.5});
  const double* storage = source.Data();

  const Vector<double> target(std::move(source));
  EXPECT_EQ(target.Size(), 2u);
  EXPECT_EQ(target.Data(), storage);
  EXPECT_EQ(Elements(target), (std::vector<double>{1.0, 2.5}));
  EXPECT_EQ(source.Size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(Text(source), "");
}

struct TextCase {
  const char* name;
  std::vector<double> values;
  const char* text;
};

const TextCase kTextCases[] = {
    {"Empty", {}, ""},
    {"Single", {-0.5}, "-0.5"},
    {"DefaultSixDigits", {1.0, 2.5, 0.0000001}, "1, 2.5, 1e-07"},
    {"LargeAndRepeating", {0.1, 1e6, 1.0 / 3.0}, "0.1, 1e+06, 0.333333"},
};

class VectorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(VectorText, SeparatesElementsByCommaAndSpace) { EXPECT_EQ(Text(Make(GetParam().values)), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Cases, VectorText, ::testing::ValuesIn(kTextCases), vorn::test::CaseName());

TEST(VectorText, StridedViewPrintsItsOwnElements) {
  const Vector<double> parent = Positions(6);
  EXPECT_EQ(Text(parent.SubView(5, 3, -2)), "5, 3, 1");
}

struct ArithmeticCase {
  const char* name;
  std::vector<double> a;
  std::vector<double> b;
  std::vector<double> sum;
  double scalar;
  std::vector<double> scaled;  // scalar * a
};

// -0.0 + +0.0 is +0.0 while -0.0 + -0.0 stays -0.0; 0.1 + 0.2 shows the rounding.
const ArithmeticCase kArithmeticCases[] = {
    {"Empty", {}, {}, {}, 2.0, {}},
    {"Rounded",
     {0.1, 1.5, -2.0},
     {0.2, 2.25, 0.5},
     {0.30000000000000004, 3.75, -1.5},
     3.0,
     {0.30000000000000004, 4.5, -6.0}},
    {"SignedZeros", {-0.0, -0.0, 0.0}, {0.0, -0.0, -0.0}, {0.0, -0.0, 0.0}, -1.0, {0.0, 0.0, -0.0}},
};

class VectorArithmetic : public ::testing::TestWithParam<ArithmeticCase> {};

TEST_P(VectorArithmetic, SumIsElementwise) {
  const ArithmeticCase& c = GetParam();
  const Vector<double> a = Make(c.a), b = Make(c.b);
  const Vector<double> sum = a + b;
  EXPECT_EQ(sum.Size(), c.a.size());
  EXPECT_EQ(Bits(sum), Bits(c.sum));
  EXPECT_EQ(Bits(a), Bits(c.a));
  EXPECT_EQ(Bits(b), Bits(c.b));
}

TEST_P(VectorArithmetic, ScaleMultipliesEveryElement) {
  const ArithmeticCase& c = GetParam();
  const Vector<double> a = Make(c.a);
  const Vector<double> scaled = c.scalar * a;
  EXPECT_EQ(scaled.Size(), c.a.size());
  EXPECT_EQ(Bits(scaled), Bits(c.scaled));
  EXPECT_EQ(Bits(a), Bits(c.a));
}

INSTANTIATE_TEST_SUITE_P(Cases, VectorArithmetic, ::testing::ValuesIn(kArithmeticCases), vorn::test::CaseName());

// A byte count beyond 64 bits must fail rather than wrap around: for 2**61 + 1
// elements the wrapped count would be 8 bytes, which an allocator grants.
TEST(Vector, OverflowingByteCountThrowsBadAlloc) {
  EXPECT_THROW(Vector<double>{SIZE_MAX / 4}, std::bad_alloc);
  EXPECT_THROW(Vector<double>{SIZE_MAX / 8 + 2}, std::bad_alloc);
  EXPECT_THROW(Vector<double>{SIZE_MAX}, std::bad_alloc);
}

}  // namespace
