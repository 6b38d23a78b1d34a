#include "core/matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/matrix_vector.h"
#include "core/vector.h"
#include "tests/cpp/bits.h"
#include "tests/cpp/case_name.h"
#include "tests/cpp/plain_loops.h"
#include "tests/cpp/random_matrix.h"

namespace {

using vorn::Matrix;
using vorn::MatrixView;
using vorn::Vector;
using vorn::VectorView;
using vorn::test::Bits;
using vorn::test::PlainMatrixVector;
using vorn::test::RandomMatrix;

using View = MatrixView<double>;

// Reading through a const view or matrix gives the element, writing through
// it does not compile; a view that is not const writes.
template <typename TMatrix>
concept WritesElements = requires(TMatrix m) { m(0, 0) = 1.0; };

static_assert(WritesElements<View&>);
static_assert(WritesElements<Matrix<double>&>);
static_assert(WritesElements<MatrixView<double, vorn::ColMajor>&>);
static_assert(!WritesElements<const View&>);
static_assert(!WritesElements<const Matrix<double>&>);
static_assert(!WritesElements<const MatrixView<double, vorn::ColMajor>&>);
static_assert(std::is_same_v<decltype(std::declval<const View&>()(0, 0)), const double&>);

// Element (i, j) holds its array position i * cols + j, so a value names the
// place it was read from.
Matrix<double> Positions(std::size_t rows, std::size_t cols) {
  Matrix<double> m(rows, cols);
  for (std::size_t p = 0; p < rows * cols; ++p) m.Data()[p] = static_cast<double>(p);
  return m;
}

std::string Text(const View& m) {
  std::ostringstream out;
  out << m;
  return out.str();
}

// Every row and column of a 3 x 4 matrix, checked against the array positions
// it must reach: Col(1) is 1, 5, 9 and Row(2) is 8 .. 11.
TEST(MatrixView, ColStepsByTheRowDistance) {
  const Matrix<double> m = Positions(3, 4);
  for (std::size_t j = 0; j < 4; ++j) {
    const auto col = m.Col(j);
    EXPECT_EQ(col.Size(), 3u);
    EXPECT_EQ(col.Stride(), 4);
    EXPECT_EQ(col.Data(), m.Data() + j);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(col(i), static_cast<double>(j + 4 * i)) << j;
  }
}

TEST(MatrixView, RowIsContiguous) {
  const Matrix<double> m = Positions(3, 4);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto row = m.Row(i);
    EXPECT_EQ(row.Size(), 4u);
    EXPECT_EQ(row.Stride(), 1);
    EXPECT_EQ(row.Data(), m.Data() + 4 * i);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(row(j), static_cast<double>(4 * i + j)) << i;
  }
}

TEST(MatrixView, RowAndColOfABlockStayInsideIt) {
  const Matrix<double> m = Positions(3, 4);
  const View block = m.Rows(1, 3).Cols(1, 3);
  const auto row = block.Row(1);
  const auto col = block.Col(1);
  ASSERT_EQ(row.Size(), 2u);
  ASSERT_EQ(col.Size(), 2u);
  EXPECT_EQ(row(0), 9.0);
  EXPECT_EQ(row(1), 10.0);
  EXPECT_EQ(col(0), 6.0);
  EXPECT_EQ(col(1), 10.0);
}

// Sub-views of a 3 x 4 parent; the expected rectangle is given by its rows
// and columns in the parent.
struct SubViewCase {
  const char* name;
  std::function<View(const View&)> make;
  std::size_t row0, rows, col0, cols;
};

const SubViewCase kSubViewCases[] = {
    {"Rows", [](const View& m) { return m.Rows(1, 3); }, 1, 2, 0, 4},
    {"Cols", [](const View& m) { return m.Cols(1, 3); }, 0, 3, 1, 2},
    {"InnerBlock", [](const View& m) { return m.Rows(1, 3).Cols(1, 3); }, 1, 2, 1, 2},
    {"ColsThenRows", [](const View& m) { return m.Cols(2, 4).Rows(0, 2); }, 0, 2, 2, 2},
    {"LastElement", [](const View& m) { return m.Rows(2, 3).Cols(3, 4); }, 2, 1, 3, 1},
    {"Whole", [](const View& m) { return m.Rows(0, 3).Cols(0, 4); }, 0, 3, 0, 4},
    {"NoRows", [](const View& m) { return m.Rows(2, 2); }, 2, 0, 0, 4},
    {"NoCols", [](const View& m) { return m.Cols(1, 1); }, 0, 3, 1, 0},
    {"NoColsAtTheEnd", [](const View& m) { return m.Cols(4, 4); }, 0, 3, 4, 0},
};

class MatrixSubView : public ::testing::TestWithParam<SubViewCase> {
 protected:
  static bool Inside(const SubViewCase& c, std::size_t i, std::size_t j) {
    return i >= c.row0 && i < c.row0 + c.rows && j >= c.col0 && j < c.col0 + c.cols;
  }
};

TEST_P(MatrixSubView, KeepsTheParentDistance) {
  const SubViewCase& c = GetParam();
  const Matrix<double> m = Positions(3, 4);
  const View v = c.make(m);

  EXPECT_EQ(v.Height(), c.rows);
  EXPECT_EQ(v.Width(), c.cols);
  EXPECT_EQ(v.Dist(), 4u);
  EXPECT_EQ(v.Data(), m.Data() + 4 * c.row0 + c.col0);
  for (std::size_t i = 0; i < v.Height(); ++i)
    for (std::size_t j = 0; j < v.Width(); ++j)
      EXPECT_EQ(v(i, j), static_cast<double>(4 * (c.row0 + i) + c.col0 + j)) << i << ", " << j;
}

// The elements beside the block in its own rows are the ones a fill that ran
// over whole rows of dist elements would hit.
TEST_P(MatrixSubView, FillWritesOnlyTheView) {
  const SubViewCase& c = GetParam();
  Matrix<double> m = Positions(3, 4);
  View v = c.make(m);
  v = -1.0;

  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      EXPECT_EQ(m(i, j), Inside(c, i, j) ? -1.0 : static_cast<double>(4 * i + j)) << i << ", " << j;
}

TEST_P(MatrixSubView, CopyIsCompact) {
  const SubViewCase& c = GetParam();
  const Matrix<double> m = Positions(3, 4);
  const Matrix<double> copy(c.make(m));

  EXPECT_EQ(copy.Height(), c.rows);
  EXPECT_EQ(copy.Width(), c.cols);
  EXPECT_EQ(copy.Dist(), c.cols);
  for (std::size_t p = 0; p < c.rows * c.cols; ++p)
    EXPECT_EQ(copy.Data()[p], static_cast<double>(4 * (c.row0 + p / c.cols) + c.col0 + p % c.cols)) << p;
}

INSTANTIATE_TEST_SUITE_P(Cases, MatrixSubView, ::testing::ValuesIn(kSubViewCases), vorn::test::CaseName());

TEST(Matrix, FillSetsEveryElement) {
  Matrix<double> m = Positions(2, 3);
  m = 2.5;
  for (std::size_t p = 0; p < 6; ++p) EXPECT_EQ(m.Data()[p], 2.5) << p;
}

TEST(Matrix, CopyIsIndependent) {
  Matrix<double> original = Positions(2, 3);
  Matrix<double> copy(original);
  EXPECT_NE(copy.Data(), original.Data());
  EXPECT_EQ(copy.Height(), 2u);
  EXPECT_EQ(copy.Width(), 3u);
  EXPECT_EQ(copy.Dist(), 3u);

  copy(0, 1) = -1.0;
  original(1, 2) = -2.0;
  for (std::size_t p = 0; p < 6; ++p) {
    EXPECT_EQ(original.Data()[p], p == 5 ? -2.0 : static_cast<double>(p)) << p;
    EXPECT_EQ(copy.Data()[p], p == 1 ? -1.0 : static_cast<double>(p)) << p;
  }
}

TEST(Matrix, MoveLeavesSourceEmpty) {
  Matrix<double> source = Positions(2, 3);
  const double* storage = source.Data();

  const Matrix<double> target(std::move(source));
  EXPECT_EQ(target.Height(), 2u);
  EXPECT_EQ(target.Width(), 3u);
  EXPECT_EQ(target.Dist(), 3u);
  EXPECT_EQ(target.Data(), storage);
  EXPECT_EQ(target(1, 2), 5.0);
  // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(source.Height(), 0u);
  EXPECT_EQ(source.Width(), 0u);
  EXPECT_EQ(source.Dist(), 0u);
  EXPECT_EQ(source.Data(), nullptr);
  EXPECT_EQ(Text(source), "");
  // NOLINTEND(bugprone-use-after-move)
}

struct TextCase {
  const char* name;
  std::size_t rows, cols;
  std::vector<double> values;
  const char* text;
};

// Every element is followed by ", " and every row, the last included, by "\n ".
const TextCase kTextCases[] = {
    {"Empty", 0, 0, {}, ""},
    {"NoRows", 0, 5, {}, ""},
    {"NoCols", 5, 0, {}, "\n \n \n \n \n "},
    {"Single", 1, 1, {2.5}, "2.5, \n "},
    {"TwoByTwo", 2, 2, {1, 2, 3, 0.5}, "1, 2, \n 3, 0.5, \n "},
    {"SixDigits", 1, 3, {1.0 / 3.0, 1e7, -0.0}, "0.333333, 1e+07, -0, \n "},
};

class MatrixText : public ::testing::TestWithParam<TextCase> {};

TEST_P(MatrixText, EndsEveryElementAndRow) {
  const TextCase& c = GetParam();
  Matrix<double> m(c.rows, c.cols);
  for (std::size_t p = 0; p < c.values.size(); ++p) m.Data()[p] = c.values[p];
  EXPECT_EQ(Text(m), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatrixText, ::testing::ValuesIn(kTextCases), vorn::test::CaseName());

TEST(MatrixText, BlockPrintsOnlyItsElements) {
  const Matrix<double> m = Positions(3, 4);
  EXPECT_EQ(Text(m.Rows(1, 3).Cols(1, 3)), "5, 6, \n 9, 10, \n ");
}

struct OversizeCase {
  const char* name;
  std::size_t rows, cols;
};

// Sizes whose element or byte count does not fit in 64 bits. The two square
// ones wrap around to exactly 0, which an unchecked multiplication would
// happily allocate.
const OversizeCase kOversizeCases[] = {
    {"ElementCountWrapsToZero", std::size_t{1} << 32, std::size_t{1} << 32},
    {"ByteCountWrapsToZero", std::size_t{1} << 31, std::size_t{1} << 31},
    {"ElementCountOverflows", SIZE_MAX / 2, 4},
    {"ByteCountOverflows", 1, SIZE_MAX / 4},
    {"TallByteCountOverflows", SIZE_MAX / 4, 1},
};

class MatrixOversize : public ::testing::TestWithParam<OversizeCase> {};

TEST_P(MatrixOversize, ThrowsBadAlloc) {
  EXPECT_THROW((Matrix<double>{GetParam().rows, GetParam().cols}), std::bad_alloc);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatrixOversize, ::testing::ValuesIn(kOversizeCases), vorn::test::CaseName());

TEST(MatrixVectorProduct, MatchesPlainLoopsBitwise) {
  std::mt19937_64 rng(7);
  const Matrix<double> parent = RandomMatrix(12, 10, rng);
  const View block = parent.Rows(1, 12).Cols(1, 8);  // 11 x 7, dist 10
  const Matrix<double> source = RandomMatrix(3, 7, rng);

  const Vector<double> v(source.Row(1));
  EXPECT_EQ(Bits(block * v), Bits(PlainMatrixVector(block, v.SubView(0, 7, 1))));
  // A strided operand: column 2 of a 7 x 3 matrix.
  const Matrix<double> columns = RandomMatrix(7, 3, rng);
  EXPECT_EQ(Bits(block * columns.Col(2)), Bits(PlainMatrixVector(block, columns.Col(2))));
}

// Rows in groups of eight, one per vector lane, and columns four at a time:
// shapes on both sides of both, blocks of larger matrices, and infinities and
// NaN among the values, whose products and sums each lane must take in its
// own row's order.
using RowsCols = std::pair<std::size_t, std::size_t>;
class MatrixVectorShapes : public ::testing::TestWithParam<RowsCols> {};

TEST_P(MatrixVectorShapes, MatchPlainLoopsBitwise) {
  const auto [rows, cols] = GetParam();
  std::mt19937_64 rng(rows * 131 + cols);
  Matrix<double> parent = RandomMatrix(rows + 1, cols + 3, rng);
  const double special[] = {INFINITY, -INFINITY, NAN, 1e308, -1e308, 5e-324};
  for (std::size_t p = 0; p < (rows + 1) * (cols + 3); p += 1 + rng() % 11) parent.Data()[p] = special[rng() % 6];
  const View block = parent.Rows(1, rows + 1).Cols(2, cols + 2);
  const Matrix<double> columns = RandomMatrix(cols, 2, rng);
  EXPECT_EQ(Bits(block * columns.Col(1)), Bits(PlainMatrixVector(block, columns.Col(1))));
  const Vector<double> v(columns.Col(0));
  EXPECT_EQ(Bits(block * v), Bits(PlainMatrixVector(block, v.SubView(0, cols, 1))));
}

INSTANTIATE_TEST_SUITE_P(Shapes, MatrixVectorShapes,
                         ::testing::Values(RowsCols{8, 4}, RowsCols{7, 3}, RowsCols{9, 5}, RowsCols{16, 1},
                                           RowsCols{23, 130}, RowsCols{64, 64}, RowsCols{1, 9}));

TEST(MatrixVectorProduct, NoRowsGiveEmptyVector) {
  const Matrix<double> m(0, 3);
  Vector<double> v(3);
  v = 1.0;
  EXPECT_EQ((m * v).Size(), 0u);
}

TEST(MatrixVectorProduct, NoColsGivePositiveZeros) {
  const Matrix<double> m(3, 0);
  const Vector<double> v(0);
  EXPECT_EQ(Bits(m * v), std::vector<std::uint64_t>(3, 0));
}

TEST(MatrixVectorProduct, MinusOneTimesZeroIsPositiveZero) {
  Matrix<double> m(1, 1);
  m(0, 0) = -1.0;
  Vector<double> v(1);
  v(0) = 0.0;
  EXPECT_EQ(Bits(m * v), std::vector<std::uint64_t>{0});
}

// Whatever the task count, the claims reach every chunk exactly once, and a
// lone task takes them in address order.
struct ChunkOrderCase {
  const char* name;
  std::size_t chunks, chunk_bytes;
};

const ChunkOrderCase kChunkOrderCases[] = {
    {"OneChunk", 1, 64 << 10},     {"PartOfOnePage", 5, 64 << 10},        {"WholePages", 96, 64 << 10},
    {"LastPageShort", 101, 57680}, {"ChunksOfMoreThanAPage", 9, 3 << 20}, {"ChunkNotDividingThePage", 50, 3 << 19},
};

class ChunkOrderTest : public ::testing::TestWithParam<ChunkOrderCase> {};

TEST_P(ChunkOrderTest, ClaimsReachEveryChunkOnce) {
  const ChunkOrderCase& param = GetParam();
  for (int tasks : {1, 2, 15}) {
    const vorn::detail::ChunkOrder order(param.chunks, param.chunk_bytes, tasks);
    ASSERT_EQ(order.Chunks(), param.chunks);
    std::vector<int> times(param.chunks, 0);
    std::vector<std::size_t> sequence;
    for (std::size_t claim = 0; claim < order.Claims(); ++claim) {
      const std::size_t chunk = order.Chunk(claim);
      ASSERT_LE(chunk, param.chunks) << "tasks " << tasks << ", claim " << claim;
      if (chunk == param.chunks) continue;
      ++times[chunk];
      sequence.push_back(chunk);
    }
    EXPECT_EQ(times, std::vector<int>(param.chunks, 1)) << "tasks " << tasks;
    if (tasks == 1) {
      EXPECT_TRUE(std::is_sorted(sequence.begin(), sequence.end()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkOrderTest, ::testing::ValuesIn(kChunkOrderCases), vorn::test::CaseName());

}  // namespace
