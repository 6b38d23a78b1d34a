#ifndef VORN_CORE_MATRIX_VECTOR_H
#define VORN_CORE_MATRIX_VECTOR_H

// The matrix-vector product, m * v, computed at once: each element one chain
// of additions in increasing j, eight rows at a time in vectors.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <type_traits>

#include "core/claims.h"
#include "core/isa.h"
#include "core/matrix.h"
#include "core/vector.h"
#include "runtime/task_manager.h"

namespace vorn {

namespace detail {

// Element first of m * v: one chain of additions in increasing j.
template <typename T, typename TStride>
inline VORN_ALWAYS_INLINE T RowSum(const MatrixView<T>& m, const VectorView<T, TStride>& v, std::size_t first) {
  const T* row = m.Data() + first * m.Dist();
  T sum = 0.0;
  for (std::size_t j = 0; j < m.Width(); ++j) sum = sum + v(j) * row[j];
  return sum;
}

// Elements first .. first + 7 of m * v, one row's chain in each lane of two
// vectors: each lane adds its row's products in increasing j, and the two
// vectors' chains overlap instead of waiting on each other. Four columns of the
// eight rows come in as two 4 x 4 blocks, transposed, so that each step of j
// is one multiplication and one addition per vector.
template <typename TStride>
inline VORN_ALWAYS_INLINE void EightRowSums(const MatrixView<double>& m, const VectorView<double, TStride>& v,
                                            std::size_t first, double* out) {
  using gemm::V4;
  typedef long long I4 __attribute__((vector_size(32)));
  const std::size_t width = m.Width(), dist = m.Dist();
  const double* row = m.Data() + first * dist;
  V4 sum[2] = {V4{} + 0.0, V4{} + 0.0};
  std::size_t j = 0;
  for (; j + 4 <= width; j += 4) {
    // Eight rows at once are more streams than the hardware prefetcher
    // follows well: ask for each row's line six lines ahead, once per line.
    // On Skylake-SP that ran 2-7 % faster than a kilobyte ahead from n = 512
    // to 4096, and two or four lines ahead were no better. A prefetch past
    // the end of the array reads nothing and cannot fault.
    if (j % 8 == 0) {
#pragma GCC unroll 8
      for (std::size_t g = 0; g < 8; ++g) __builtin_prefetch(row + g * dist + j + 48);
    }
    V4 column[2][4];
#pragma GCC unroll 2
    for (int q = 0; q < 2; ++q) {
      V4 r[4], u[4];
#pragma GCC unroll 4
      for (int g = 0; g < 4; ++g) gemm::Load(r[g], row + (4 * q + g) * dist + j);
      u[0] = __builtin_shuffle(r[0], r[1], I4{0, 4, 2, 6});
      u[1] = __builtin_shuffle(r[0], r[1], I4{1, 5, 3, 7});
      u[2] = __builtin_shuffle(r[2], r[3], I4{0, 4, 2, 6});
      u[3] = __builtin_shuffle(r[2], r[3], I4{1, 5, 3, 7});
      column[q][0] = __builtin_shuffle(u[0], u[2], I4{0, 1, 4, 5});
      column[q][1] = __builtin_shuffle(u[1], u[3], I4{0, 1, 4, 5});
      column[q][2] = __builtin_shuffle(u[0], u[2], I4{2, 3, 6, 7});
      column[q][3] = __builtin_shuffle(u[1], u[3], I4{2, 3, 6, 7});
    }
#pragma GCC unroll 4
    for (int s = 0; s < 4; ++s) {
      const double x = v(j + s);
#pragma GCC unroll 2
      for (int q = 0; q < 2; ++q) sum[q] = sum[q] + x * column[q][s];
    }
  }
  for (; j < width; ++j) {
    const double x = v(j);
#pragma GCC unroll 2
    for (int q = 0; q < 2; ++q) {
      const double* at = row + 4 * q * dist + j;
      const V4 column = {at[0], at[dist], at[2 * dist], at[3 * dist]};
      sum[q] = sum[q] + x * column;
    }
  }
  gemm::Store(out, sum[0]);
  gemm::Store(out + 4, sum[1]);
}

// Elements first .. last - 1 of m * v into out.
//
// The eight-row kernel works on four-lane vectors, so it runs as compiled for
// AVX2 even where AVX-512 is there. Compiled for AVX-512, GCC kept some of its
// pointers in zmm16 and up, moving them there with 512-bit instructions, and
// the same loop then ran 12-20 % slower on Skylake-SP, from n = 176 to 1024.
template <typename T, typename TStride>
void RowSums(const MatrixView<T>& m, const VectorView<T, TStride>& v, std::size_t first, std::size_t last, T* out) {
  std::size_t i = first;
  if constexpr (std::is_same_v<T, double>)
    gemm::RunFor(std::min(gemm::BestIsa(), gemm::Isa::kAvx2), [&]() VORN_ALWAYS_INLINE {
      for (; i + 8 <= last; i += 8) EightRowSums(m, v, i, out + i);
    });
  for (; i < last; ++i) out[i] = RowSum(m, v, i);
}

}  // namespace detail

// Not an expression: the result is computed at once. Element i is the sum over
// j of v(j) * m(i, j), from +0.0 in increasing j. Requires v.Size() >=
// m.Width().
//
// A product too small to be worth the tasks runs inline; a larger one is shared
// out by chunks of rows, each thread's own first (RangeClaims). A chunk
// holds a multiple of eight rows, so that only the last one has rows left over
// for the single-row chain. Each element is computed whole by one task, in the
// same order either way, so the bits do not depend on the tasks.
template <typename T, typename TStride>
Vector<T> operator*(const MatrixView<T>& m, const VectorView<T, TStride>& v) {
  Vector<T> result(m.Height());
  const std::size_t height = m.Height(), width = m.Width();
  T* const out = result.Data();
  // A matrix's elements all exist, so height * width cannot overflow.
  if (height * width < detail::kInlineWork) {
    detail::RowSums(m, v, 0, height, out);
    return result;
  }
  const std::size_t chunk = 8 * std::max<std::size_t>(1, 1024 / width);
  RangeClaims claims((height + chunk - 1) / chunk, static_cast<std::size_t>(std::max(0, KARVEL::num_threads)) + 1);
  const std::function<void(int, int)> body = [&](int, int) {
    claims.ForEach([&](std::size_t c) { detail::RowSums(m, v, c * chunk, std::min(height, c * chunk + chunk), out); });
  };
  KARVEL::RunTasks(body);
  return result;
}

}  // namespace vorn

#endif
