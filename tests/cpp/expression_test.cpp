#include "core/expression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/matrix.h"
#include "core/matrix_vector.h"
#include "core/vector.h"
#include "runtime/task_manager.h"
#include "tests/cpp/bits.h"
#include "tests/cpp/case_name.h"
#include "tests/cpp/plain_loops.h"
#include "tests/cpp/random_matrix.h"
#include "tests/cpp/workers.h"

namespace {

using vorn::Matrix;
using vorn::MatrixView;
using vorn::test::Bits;
using vorn::test::MatrixBits;
using vorn::test::PlainMatrixVector;
using vorn::test::PlainProduct;
using vorn::test::RandomMatrix;
using vorn::test::SameBits;

using View = MatrixView<double>;
using Index = std::size_t;

// The operands of the parallel tests. The blocks have a dist beyond their
// width, so the kernels must step rows by dist.
struct Operands {
  std::mt19937_64 rng{20250611};
  Matrix<double> a = RandomMatrix(11, 9, rng);
  Matrix<double> left_parent = RandomMatrix(13, 12, rng);
  View left_block = left_parent.Rows(1, 12).Cols(2, 11);  // 11 x 9
  Matrix<double> right = RandomMatrix(9, 13, rng);
  Matrix<double> right_parent = RandomMatrix(10, 15, rng);
  View right_block = right_parent.Rows(1, 10).Cols(1, 14);  // 9 x 13
  Matrix<double> tall = RandomMatrix(13, 2, rng);
  Matrix<double> flat = RandomMatrix(2, 5, rng);
  Matrix<double> flat_other = RandomMatrix(2, 5, rng);
  double scalar = std::uniform_real_distribution<double>(-4.0, 4.0)(rng);
  // Long sums, many rows and wide rows: where a product that works in blocks
  // would have to carry partial sums from one block to the next.
  Matrix<double> long_left = RandomMatrix(5, 600, rng);
  Matrix<double> long_right = RandomMatrix(600, 7, rng);
  Matrix<double> many_rows = RandomMatrix(200, 3, rng);
  Matrix<double> wide = RandomMatrix(3, 2100, rng);
  // Big enough that evaluation goes to the tasks instead of running inline,
  // so that the workers really run every kind of kernel.
  Matrix<double> big_parent = RandomMatrix(203, 207, rng);
  View big_block = big_parent.Rows(1, 202).Cols(3, 205);  // 201 x 202
  Matrix<double> big = RandomMatrix(201, 202, rng);
  Matrix<double> big_right = RandomMatrix(202, 45, rng);
  // Products that the tasks share in several units: row blocks, blocks of k
  // carried from one to the next, and panels of columns.
  Matrix<double> deep_left = RandomMatrix(200, 600, rng);
  Matrix<double> deep_right = RandomMatrix(600, 30, rng);
  Matrix<double> wide_left = RandomMatrix(100, 40, rng);
  Matrix<double> wide_right = RandomMatrix(40, 2100, rng);
  // One row block, whose units each pack their own panel a block of k at a time.
  Matrix<double> few_left = RandomMatrix(20, 530, rng);
  Matrix<double> few_right = RandomMatrix(530, 301, rng);
  vorn::Vector<double> big_vector{big_right.Col(0)};  // 202 elements
  // Results over several huge pages, whose chunks the tasks claim across the
  // pages: 101 chunks of 7 rows, the last of 3, 36 to a page, the third page
  // short of its last 7.
  Matrix<double> huge = RandomMatrix(703, 1030, rng);
  Matrix<double> huge_other = RandomMatrix(703, 1030, rng);
};
static_assert(201 * 202 >= vorn::detail::kInlineWork, "the big operands must go to the tasks");
static_assert(20 * 301 * 530 >= vorn::gemm::kSharedPacking, "the product of few rows must not be a small one");

// Results are not cleared before evaluation, and a freed block of the same
// size is what the allocator hands out next. Filling such a block with a NaN
// that no computation makes, then freeing it, turns an element that evaluation
// forgot to write into a visible mismatch instead of a leftover correct value.
void PoisonFreedMemory(std::size_t count) {
  std::unique_ptr<std::uint64_t[]> block(new std::uint64_t[count]);
  std::fill(block.get(), block.get() + count, std::uint64_t{0x7ff4'dead'beef'0bad});
  // Keeps the compiler from dropping the unused allocation and its writes.
  asm volatile("" : : "g"(block.get()) : "memory");
}

const Operands& SharedOperands() {
  static const Operands operands;
  return operands;
}

// f(r, c) at every position of a result shaped as shape.
template <typename TShape>
Matrix<double> PlainElementwise(const TShape& shape, const std::function<double(Index, Index)>& f) {
  Matrix<double> c(shape.Height(), shape.Width());
  for (std::size_t r = 0; r < c.Height(); ++r)
    for (std::size_t col = 0; col < c.Width(); ++col) c(r, col) = f(r, col);
  return c;
}

// A product with a vector, as a one-column matrix, so that it takes its place
// among the matrix-valued operations.
Matrix<double> Column(const vorn::Vector<double>& v) {
  Matrix<double> c(v.Size(), 1);
  for (std::size_t r = 0; r < v.Size(); ++r) c(r, 0) = v(r);
  return c;
}

struct Operation {
  const char* name;
  std::function<Matrix<double>(const Operands&)> evaluate;
  std::function<Matrix<double>(const Operands&)> plain;
};

const Operation kOperations[] = {
    {"CopyOfBlock", [](const Operands& o) { return Matrix<double>(o.left_block); },
     [](const Operands& o) {
       return PlainElementwise(o.left_block, [&](Index r, Index c) { return o.left_block(r, c); });
     }},
    {"SumWithBlock", [](const Operands& o) { return Matrix<double>(o.a + o.left_block); },
     [](const Operands& o) {
       return PlainElementwise(o.a, [&](Index r, Index c) { return o.a(r, c) + o.left_block(r, c); });
     }},
    {"SumOfFewerRowsThanTasks", [](const Operands& o) { return Matrix<double>(o.flat + o.flat_other); },
     [](const Operands& o) {
       return PlainElementwise(o.flat, [&](Index r, Index c) { return o.flat(r, c) + o.flat_other(r, c); });
     }},
    {"ScaleOfBlock", [](const Operands& o) { return Matrix<double>(o.scalar * o.left_block); },
     [](const Operands& o) {
       return PlainElementwise(o.left_block, [&](Index r, Index c) { return o.scalar * o.left_block(r, c); });
     }},
    {"Product", [](const Operands& o) { return Matrix<double>(o.a * o.right); },
     [](const Operands& o) { return PlainProduct(o.a, o.right); }},
    {"ProductOfBlocks", [](const Operands& o) { return Matrix<double>(o.left_block * o.right_block); },
     [](const Operands& o) { return PlainProduct(o.left_block, o.right_block); }},
    {"ProductWithLongSums", [](const Operands& o) { return Matrix<double>(o.long_left * o.long_right); },
     [](const Operands& o) { return PlainProduct(o.long_left, o.long_right); }},
    {"ProductOfManyRowsAndWideRows", [](const Operands& o) { return Matrix<double>(o.many_rows * o.wide); },
     [](const Operands& o) { return PlainProduct(o.many_rows, o.wide); }},
    {"Transpose", [](const Operands& o) { return Matrix<double>(o.a.Transpose()); },
     [](const Operands& o) { return PlainElementwise(o.a.Transpose(), [&](Index r, Index c) { return o.a(c, r); }); }},
    {"BigCopyOfBlock", [](const Operands& o) { return Matrix<double>(o.big_block); },
     [](const Operands& o) {
       return PlainElementwise(o.big_block, [&](Index r, Index c) { return o.big_block(r, c); });
     }},
    {"BigSumWithBlock", [](const Operands& o) { return Matrix<double>(o.big_block + o.big); },
     [](const Operands& o) {
       return PlainElementwise(o.big_block, [&](Index r, Index c) { return o.big_block(r, c) + o.big(r, c); });
     }},
    {"BigScaleOfBlock", [](const Operands& o) { return Matrix<double>(o.scalar * o.big_block); },
     [](const Operands& o) {
       return PlainElementwise(o.big_block, [&](Index r, Index c) { return o.scalar * o.big_block(r, c); });
     }},
    {"BigTransposeOfBlock", [](const Operands& o) { return Matrix<double>(o.big_block.Transpose()); },
     [](const Operands& o) {
       return PlainElementwise(o.big_block.Transpose(), [&](Index r, Index c) { return o.big_block(c, r); });
     }},
    {"BigProductOfBlock", [](const Operands& o) { return Matrix<double>(o.big_block * o.big_right); },
     [](const Operands& o) { return PlainProduct(o.big_block, o.big_right); }},
    {"BigProductWithLongSums", [](const Operands& o) { return Matrix<double>(o.deep_left * o.deep_right); },
     [](const Operands& o) { return PlainProduct(o.deep_left, o.deep_right); }},
    {"BigProductOfWideRows", [](const Operands& o) { return Matrix<double>(o.wide_left * o.wide_right); },
     [](const Operands& o) { return PlainProduct(o.wide_left, o.wide_right); }},
    {"BigProductOfFewRows", [](const Operands& o) { return Matrix<double>(o.few_left * o.few_right); },
     [](const Operands& o) { return PlainProduct(o.few_left, o.few_right); }},
    // Chunks of 40 and of 8 rows, the last with a row left over from the
    // groups of eight; a unit and a strided vector.
    {"BigMatrixVectorOfBlock", [](const Operands& o) { return Column(o.big_block * o.big_vector); },
     [](const Operands& o) { return Column(PlainMatrixVector(o.big_block, o.big_vector)); }},
    {"BigMatrixVectorWithStridedVector", [](const Operands& o) { return Column(o.deep_left * o.deep_right.Col(5)); },
     [](const Operands& o) { return Column(PlainMatrixVector(o.deep_left, o.deep_right.Col(5))); }},
    {"SumOverSeveralHugePages", [](const Operands& o) { return Matrix<double>(o.huge + o.huge_other); },
     [](const Operands& o) {
       return PlainElementwise(o.huge, [&](Index r, Index c) { return o.huge(r, c) + o.huge_other(r, c); });
     }},
    {"TransposeToFewerRowsThanTasks", [](const Operands& o) { return Matrix<double>(o.tall.Transpose()); },
     [](const Operands& o) {
       return PlainElementwise(o.tall.Transpose(), [&](Index r, Index c) { return o.tall(c, r); });
     }},
};

// One task, tasks on the calling thread alone, and workers: one, a few, one
// per core and two per core.
using TaskSetup = vorn::test::Workers;
const int kCores = vorn::test::kHardwareThreads;

const TaskSetup kTaskSetups[] = {
    {"NoWorkers", 0, false},          {"OneWorker", 1, true},
    {"ThreeTasksOnCaller", 3, false}, {"SevenTasksOnCaller", 7, false},
    {"ThreeWorkers", 3, true},        {"SevenWorkers", 7, true},
    {"WorkerPerCore", kCores, true},  {"TwoWorkersPerCore", 2 * kCores, true},
};

void PrintTo(const Operation& operation, std::ostream* out) { *out << operation.name; }

class ParallelEvaluation : public ::testing::TestWithParam<std::tuple<Operation, TaskSetup>> {
 protected:
  void TearDown() override {
    if (std::get<1>(GetParam()).start) KARVEL::StopWorkerThreads();
    KARVEL::num_threads = 0;
  }
};

// Every element is computed whole by one task in a fixed order, so the split of
// the rows over tasks and threads must not change a single bit.
TEST_P(ParallelEvaluation, ManyTasksGiveTheBitsOfOneTask) {
  const auto& [operation, setup] = GetParam();
  const Operands& operands = SharedOperands();

  // Every result stays alive, so no later evaluation can land on a block that
  // already holds the right values.
  const Matrix<double> plain = operation.plain(operands);
  const std::size_t count = plain.Height() * plain.Width();

  KARVEL::num_threads = 1;
  PoisonFreedMemory(count);
  const Matrix<double> one_task = operation.evaluate(operands);
  EXPECT_TRUE(SameBits(Bits(one_task), Bits(plain)));

  KARVEL::num_threads = setup.num_threads;
  if (setup.start) KARVEL::StartWorkerThreads();
  std::vector<Matrix<double>> many_tasks;
  many_tasks.reserve(3);
  for (int round = 0; round < 3; ++round) {
    PoisonFreedMemory(count);
    many_tasks.push_back(operation.evaluate(operands));
    EXPECT_TRUE(SameBits(Bits(many_tasks.back()), Bits(one_task))) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParallelEvaluation,
                         ::testing::Combine(::testing::ValuesIn(kOperations), ::testing::ValuesIn(kTaskSetups)),
                         vorn::test::CaseName());

// Evaluations started by several threads at once share the workers, and a
// thread that waits for its own tasks runs the others' meanwhile: the claims of
// different evaluations are separate, so each result keeps its bits.
TEST(ParallelEvaluation, ConcurrentEvaluationsGiveTheBitsOfOneTask) {
  const Operands& operands = SharedOperands();
  std::vector<Matrix<double>> expected;
  for (const Operation& operation : kOperations) expected.push_back(operation.plain(operands));

  KARVEL::num_threads = kCores;
  KARVEL::StartWorkerThreads();
  constexpr int kThreads = 3;
  // One flag per thread and operation, written only by that thread.
  std::vector<std::vector<char>> same(kThreads, std::vector<char>(std::size(kOperations), 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&operands, &expected, &same, t] {
      for (int round = 0; round < 3; ++round)
        for (std::size_t op = 0; op < std::size(kOperations); ++op) {
          // Each thread starts at another operation, so unlike kernels overlap.
          const std::size_t k = (op + t) % std::size(kOperations);
          if (!SameBits(Bits(kOperations[k].evaluate(operands)), Bits(expected[k]))) same[t][k] = 0;
        }
    });
  for (std::thread& thread : threads) thread.join();
  KARVEL::StopWorkerThreads();
  for (int t = 0; t < kThreads; ++t)
    for (std::size_t op = 0; op < std::size(kOperations); ++op)
      EXPECT_TRUE(same[t][op]) << kOperations[op].name << " on thread " << t;
}

TEST(MatrixExpression, CopyOfInnerBlockIsCompact) {
  Matrix<double> m(4, 4);
  for (std::size_t p = 0; p < 16; ++p) m.Data()[p] = static_cast<double>(p);

  const Matrix<double> copy(m.Rows(1, 3).Cols(1, 3));
  EXPECT_EQ(copy.Height(), 2u);
  EXPECT_EQ(copy.Width(), 2u);
  EXPECT_EQ(copy.Dist(), 2u);
  EXPECT_EQ(copy.Data()[0], 5.0);
  EXPECT_EQ(copy.Data()[1], 6.0);
  EXPECT_EQ(copy.Data()[2], 9.0);
  EXPECT_EQ(copy.Data()[3], 10.0);
}

struct EmptyShape {
  const char* name;
  std::size_t rows, cols;
};

const EmptyShape kEmptyShapes[] = {{"NoRows", 0, 3}, {"NoCols", 3, 0}, {"Nothing", 0, 0}};

class EmptyResult : public ::testing::TestWithParam<EmptyShape> {};

TEST_P(EmptyResult, HasTheShapeOfItsOperands) {
  const EmptyShape& s = GetParam();
  const Matrix<double> m(s.rows, s.cols);
  const Matrix<double> left(s.rows, 2), right(2, s.cols);

  const Matrix<double> results[] = {Matrix<double>(View(m)), Matrix<double>(m + m), Matrix<double>(2.0 * m),
                                    Matrix<double>(left * right)};
  for (const Matrix<double>& result : results) {
    EXPECT_EQ(result.Height(), s.rows);
    EXPECT_EQ(result.Width(), s.cols);
    EXPECT_EQ(result.Dist(), s.cols);
  }
  const Matrix<double> transposed(m.Transpose());
  EXPECT_EQ(transposed.Height(), s.cols);
  EXPECT_EQ(transposed.Width(), s.rows);
}

INSTANTIATE_TEST_SUITE_P(Cases, EmptyResult, ::testing::ValuesIn(kEmptyShapes), vorn::test::CaseName());

// The sum starts at +0.0: an empty sum is +0.0, and +0.0 + (-0.0) is +0.0.
TEST(MatrixExpression, ProductWithInnerWidthZeroIsPositiveZero) {
  const Matrix<double> a(3, 0), b(0, 2);
  PoisonFreedMemory(6);
  const MatrixBits product = Bits(Matrix<double>(a * b));
  EXPECT_EQ(product, (MatrixBits{3, 2, std::vector<std::uint64_t>(6, 0)}));
}

TEST(MatrixExpression, ProductOfMinusOneAndZeroIsPositiveZero) {
  Matrix<double> a(1, 1), b(1, 1);
  a(0, 0) = -1.0;
  b(0, 0) = 0.0;
  EXPECT_EQ(Bits(Matrix<double>(a * b)), (MatrixBits{1, 1, {0}}));
}

TEST(MatrixExpression, TransposeViewAliasesTheMatrix) {
  const Matrix<double> m(2, 3);
  const MatrixView<double, vorn::ColMajor> t = m.Transpose();
  EXPECT_EQ(t.Height(), 3u);
  EXPECT_EQ(t.Width(), 2u);
  EXPECT_EQ(t.Dist(), 3u);
  EXPECT_EQ(t.Data(), m.Data());
}

TEST(MatrixExpression, TransposeOfRowIsColumnInTheSameOrder) {
  Matrix<double> row(1, 5);
  for (std::size_t j = 0; j < 5; ++j) row(0, j) = 0.5 * static_cast<double>(j) - 1.0;

  const Matrix<double> col(row.Transpose());
  EXPECT_EQ(col.Height(), 5u);
  EXPECT_EQ(col.Width(), 1u);
  EXPECT_EQ(col.Dist(), 1u);
  for (std::size_t p = 0; p < 5; ++p) EXPECT_EQ(col.Data()[p], row.Data()[p]) << p;
}

}  // namespace
