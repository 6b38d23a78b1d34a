#ifndef VORN_CORE_GEMM_H
#define VORN_CORE_GEMM_H

// The product kernel: C(r, c) = sum over k of A(r, k) * B(k, c), each element
// starting at +0.0 and adding its separately rounded products in increasing k.
//
// That order fixes every bit of an element but not the loop nest, so C is
// computed the fast way: blocks of A and B are packed into contiguous panels and
// a register tile of C accumulates over k with one multiply and one add per
// product (never a fused multiply-add, which rounds once and changes results).
// A tile that continues a previous block of k reloads its partial sums from C,
// which holds them exactly, so blocking over k does not change a bit either.
//
// The same micro-kernel, with the accumulator starting at C's values and the
// product added in front (c = a * b + c), serves the inverse's row updates.

#include <algorithm>
#include <cstddef>
#include <functional>

#include "core/allocation.h"
#include "core/claims.h"
#include "core/gemm/blocking.h"
#include "core/gemm/kernel.h"
#include "core/gemm/macrokernel.h"
#include "core/gemm/pack.h"
#include "core/gemm/shared.h"
#include "core/isa.h"
#include "runtime/task_manager.h"

namespace vorn::gemm {

// Each instance is compiled for its instruction set; none enables FMA, and
// -ffp-contract=off keeps GCC from fusing anyway.
template <Accumulate FIRST, typename TNext>
void MultiplyBaseline(std::size_t m, std::size_t n, std::size_t k, const double* a, std::size_t lda, const double* b,
                      std::size_t ldb, double* c, std::size_t ldc, TNext& next, const Prepacked& prepacked) {
  PackedProduct<Isa::kBaseline, FIRST>(m, n, k, a, lda, b, ldb, c, ldc, next, prepacked);
}

#if defined(__x86_64__)
template <Accumulate FIRST, typename TNext>
VORN_TARGET("avx2") void MultiplyAvx2(std::size_t m, std::size_t n, std::size_t k, const double* a, std::size_t lda,
                                      const double* b, std::size_t ldb, double* c, std::size_t ldc, TNext& next,
                                      const Prepacked& prepacked) {
  PackedProduct<Isa::kAvx2, FIRST>(m, n, k, a, lda, b, ldb, c, ldc, next, prepacked);
}

template <Accumulate FIRST, typename TNext>
VORN_TARGET("avx512f") void MultiplyAvx512(std::size_t m, std::size_t n, std::size_t k, const double* a,
                                           std::size_t lda, const double* b, std::size_t ldb, double* c,
                                           std::size_t ldc, TNext& next, const Prepacked& prepacked) {
  PackedProduct<Isa::kAvx512, FIRST>(m, n, k, a, lda, b, ldb, c, ldc, next, prepacked);
}
#endif

// Small products skip packing: each row of C accumulates whole rows of B, one
// k at a time, which gives every element the same sequence of operations.
template <Accumulate FIRST>
void MultiplySmall(std::size_t m, std::size_t n, std::size_t k, const double* a, std::size_t lda, const double* b,
                   std::size_t ldb, double* c, std::size_t ldc) {
  for (std::size_t r = 0; r < m; ++r) {
    double* row = c + r * ldc;
    if constexpr (FIRST == Accumulate::kFromZero) std::fill(row, row + n, 0.0);
    for (std::size_t q = 0; q < k; ++q) {
      const double factor = a[r * lda + q];
      const double* brow = b + q * ldb;
      if constexpr (FIRST == Accumulate::kProductFirst)
        for (std::size_t x = 0; x < n; ++x) row[x] = factor * brow[x] + row[x];
      else
        for (std::size_t x = 0; x < n; ++x) row[x] = row[x] + factor * brow[x];
    }
  }
}

// The packed kernel for isa, whatever the size, over the units that next
// hands out (all of them, in order, by default). Every kernel gives the same
// bits; isa only picks the speed. What prepacked holds was packed for the
// same isa.
template <Accumulate FIRST, typename TNext = InOrder>
void MultiplyBlocked(Isa isa, std::size_t m, std::size_t n, std::size_t k, const double* a, std::size_t lda,
                     const double* b, std::size_t ldb, double* c, std::size_t ldc, TNext&& next = TNext{},
                     const Prepacked& prepacked = {}) {
  switch (isa) {
#if defined(__x86_64__)
    case Isa::kAvx512:
      return MultiplyAvx512<FIRST>(m, n, k, a, lda, b, ldb, c, ldc, next, prepacked);
    case Isa::kAvx2:
      return MultiplyAvx2<FIRST>(m, n, k, a, lda, b, ldb, c, ldc, next, prepacked);
#endif
    default:
      return MultiplyBaseline<FIRST>(m, n, k, a, lda, b, ldb, c, ldc, next, prepacked);
  }
}

// C = A * B (or, in kProductFirst mode, C += A * B with the product added in
// front) for row-major operands with their own leading dimensions; prepacked
// as for MultiplyBlocked.
template <Accumulate FIRST>
void Multiply(Isa isa, std::size_t m, std::size_t n, std::size_t k, const double* a, std::size_t lda, const double* b,
              std::size_t ldb, double* c, std::size_t ldc, const Prepacked& prepacked = {}) {
  // An empty result is done before any loop over its rows, however many.
  if (m == 0 || n == 0) return;
  if (m * n * k < kSmallProduct)
    MultiplySmall<FIRST>(m, n, k, a, lda, b, ldb, c, ldc);
  else
    MultiplyBlocked<FIRST>(isa, m, n, k, a, lda, b, ldb, c, ldc, InOrder{}, prepacked);
}

// C = A * B, each element of C from +0.0, by the tasks of the calling thread's
// RunTasks calls, as a product is evaluated inside a worker block. One task
// packs B as it goes (MultiplyBlocked), and so do the tasks of a small
// product, and those of a product of one row block (at most 24 rows), which
// reads each panel of B in one unit, so that they would share nothing: they
// share the units of one call. Otherwise the tasks go through B a block at a
// time, each packed once for all of them (MultiplySharedBlocks).
//
// The units are claimed from a counter (Claims), which orders nothing: they
// write disjoint blocks of C, published to the caller by RunTasks's return.
// Within MultiplySharedBlocks, a task's packed B and partial sums of C reach
// the tasks that wait for them through counts of what is done.
inline void MultiplyInTasks(Isa isa, std::size_t m, std::size_t n, std::size_t k, const double* a, std::size_t lda,
                            const double* b, std::size_t ldb, double* c, std::size_t ldc) {
  const std::size_t tasks = KARVEL::num_threads > 1 ? KARVEL::num_threads : 1;
  if (tasks == 1 || k == 0) return MultiplyBlocked<Accumulate::kFromZero>(isa, m, n, k, a, lda, b, ldb, c, ldc);
  if (m == 0 || n == 0) return;
  if (m * n * k >= kSharedPacking && RowBlocks(m).Count() > 1)
    return MultiplySharedBlocks(isa, m, n, k, a, lda, b, ldb, c, ldc, tasks);
  Claims units;
  const Prepacked panels{nullptr, m * n * k < kSharedPacking ? 0 : SharedPanel(isa, m, n, tasks)};
  const std::function<void(int, int)> multiply = [&](int, int) {
    MultiplyBlocked<Accumulate::kFromZero>(
        isa, m, n, k, a, lda, b, ldb, c, ldc, [&units] { return units.Next(); }, panels);
  };
  KARVEL::RunTasks(multiply);
}

}  // namespace vorn::gemm

#undef VORN_ASM_TILE

#endif
