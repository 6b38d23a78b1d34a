#ifndef VORN_CORE_GEMM_PACK_H
#define VORN_CORE_GEMM_PACK_H

// Packing: the operands' blocks copied into the order in which the
// micro-kernel reads them, so that its loads are contiguous.
//
// A packed block of A (PackA), for a kernel of MR = 8 rows: panel after panel
// of MR rows of A, each k-major, the last one padded with rows of zeros.
//   panel 0:  a(0,0) a(1,0) .. a(7,0) | a(0,1) .. a(7,1) | .. | a(0,kc-1) .. a(7,kc-1)
//   panel 1:  a(8,0) .. a(15,0) | ..
// A packed panel of B (PackB), for a kernel of NR = 24 columns: sliver after
// sliver of NR columns of B, each kc rows of NR contiguous elements; the last
// sliver only as wide as its columns in whole vectors (PackedWidth), the rest
// of its last vector zeros.
//   sliver 0: b(0,0) .. b(0,23) | b(1,0) .. b(1,23) | .. | b(kc-1,0) .. b(kc-1,23)
//   sliver 1: b(0,24) .. b(0,47) | ..
// A tile reads one panel of A and one sliver of B from start to end, a step of
// k (MR elements of A, NR of B) at a time.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/allocation.h"
#include "core/gemm/blocking.h"
#include "core/gemm/kernel.h"
#include "core/isa.h"

namespace vorn::gemm {

// The 8 x 8 block at src (rows ld apart) transposed into 8 contiguous rows at
// out: three rounds of two-vector shuffles instead of 64 single moves.
inline VORN_ALWAYS_INLINE void Transpose8x8(const double* src, std::size_t ld, double* out) {
  typedef long long I8 __attribute__((vector_size(64)));
  V8 r[8], t[8], u[8];
  for (int i = 0; i < 8; ++i) Load(r[i], src + i * ld);
  for (int i = 0; i < 8; i += 2) {
    t[i] = __builtin_shuffle(r[i], r[i + 1], I8{0, 8, 2, 10, 4, 12, 6, 14});
    t[i + 1] = __builtin_shuffle(r[i], r[i + 1], I8{1, 9, 3, 11, 5, 13, 7, 15});
  }
  for (int i = 0; i < 8; i += 4)
    for (int j = 0; j < 2; ++j) {
      u[i + j] = __builtin_shuffle(t[i + j], t[i + j + 2], I8{0, 1, 8, 9, 4, 5, 12, 13});
      u[i + j + 2] = __builtin_shuffle(t[i + j], t[i + j + 2], I8{2, 3, 10, 11, 6, 7, 14, 15});
    }
  for (int j = 0; j < 4; ++j) {
    Store(out + j * 8, __builtin_shuffle(u[j], u[j + 4], I8{0, 1, 2, 3, 8, 9, 10, 11}));
    Store(out + (j + 4) * 8, __builtin_shuffle(u[j], u[j + 4], I8{4, 5, 6, 7, 12, 13, 14, 15}));
  }
}

// The 6 x 4 block at src (rows ld apart) transposed into 4 contiguous rows of
// 6 at out: rows 0-3 as a 4 x 4 transpose in two rounds of shuffles, rows 4
// and 5 interleaved in pairs: 0.23 ns an element against 0.36 for single
// moves, at n = 256, where packing A took about 3 % of a product.
inline VORN_ALWAYS_INLINE void Transpose6x4(const double* src, std::size_t ld, double* out) {
  typedef long long I4 __attribute__((vector_size(32)));
  V4 r[6], t[6];
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) Load(r[i], src + i * ld);
#pragma GCC unroll 3
  for (int i = 0; i < 6; i += 2) {
    t[i] = __builtin_shuffle(r[i], r[i + 1], I4{0, 4, 2, 6});      // k = 0 and 2 of rows i, i + 1
    t[i + 1] = __builtin_shuffle(r[i], r[i + 1], I4{1, 5, 3, 7});  // k = 1 and 3
  }
  // Step k's rows 0-3 come from t[k % 2] and t[2 + k % 2], its rows 4-5 from t[4 + k % 2].
  const V4 step[4] = {__builtin_shuffle(t[0], t[2], I4{0, 1, 4, 5}), __builtin_shuffle(t[1], t[3], I4{0, 1, 4, 5}),
                      __builtin_shuffle(t[0], t[2], I4{2, 3, 6, 7}), __builtin_shuffle(t[1], t[3], I4{2, 3, 6, 7})};
  const V2 pair[4] = {{t[4][0], t[4][1]}, {t[5][0], t[5][1]}, {t[4][2], t[4][3]}, {t[5][2], t[5][3]}};
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    Store(out + k * 6, step[k]);
    Store(out + k * 6 + 4, pair[k]);
  }
}

// Packs rows [0, m) x k [0, kc) of a (row-major, lda) into MR-row panels,
// padding the last panel's missing rows with zeros. A full panel of eight rows
// in eight-lane vectors is moved in transposed 8 x 8 blocks, one of six rows
// in four-lane vectors in 6 x 4 blocks.
template <Isa ISA>
inline VORN_ALWAYS_INLINE void PackA(std::size_t m, std::size_t kc, const double* a, std::size_t lda, double* out) {
  using K = Kernel<ISA>;
  constexpr int MR = K::kRows;
  for (std::size_t i = 0; i < m; i += MR, out += MR * kc) {
    const std::size_t rows = std::min<std::size_t>(MR, m - i);
    std::size_t k = 0;
    if constexpr (K::kRows == 8 && K::kLanes == 8)
      if (rows == MR)
        for (; k + 8 <= kc; k += 8) Transpose8x8(a + i * lda + k, lda, out + k * MR);
    if constexpr (K::kRows == 6 && K::kLanes == 4)
      if (rows == MR)
        for (; k + 4 <= kc; k += 4) Transpose6x4(a + i * lda + k, lda, out + k * MR);
    for (; k < kc; ++k) {
      for (std::size_t r = 0; r < rows; ++r) out[k * MR + r] = a[(i + r) * lda + k];
      for (std::size_t r = rows; r < MR; ++r) out[k * MR + r] = 0.0;
    }
  }
}

// How wide PackB packs a sliver of cols columns: in whole vectors of kLanes.
template <int kLanes>
constexpr std::size_t PackedWidth(std::size_t cols) {
  return (cols + kLanes - 1) / kLanes * kLanes;
}

// Packs k [0, kc) x columns [0, n) of b (row-major, ldb) into slivers of NR
// columns, sliver j at out + j * kc. The last one, if narrower, is packed only
// as wide as PackedWidth, padded with zeros, and read by a narrower kernel. B
// is read kRows rows at a time, each from start to end, which the hardware
// prefetcher follows. One row at a time would write a line into every sliver in
// turn, and slivers a multiple of 4 KiB apart share a set of L1, which could
// then hold only a few of those lines; kRows rows at a time write kRows lines
// of one sliver together.
template <int NR, int kLanes>
inline VORN_ALWAYS_INLINE void PackB(std::size_t kc, std::size_t n, const double* b, std::size_t ldb, double* out) {
  constexpr std::size_t kRows = 8;
  const std::size_t full = n / NR * NR, cols = n - full, width = PackedWidth<kLanes>(cols);
  for (std::size_t k0 = 0; k0 < kc; k0 += kRows) {
    const std::size_t rows = std::min(kRows, kc - k0);
    for (std::size_t j = 0; j < full; j += NR)
      for (std::size_t k = k0; k < k0 + rows; ++k)
        std::memcpy(out + j * kc + k * NR, b + k * ldb + j, NR * sizeof(double));
  }
  if (cols == 0) return;
  for (std::size_t k = 0; k < kc; ++k) {
    double* dst = out + full * kc + k * width;
    std::memcpy(dst, b + k * ldb + full, cols * sizeof(double));
    for (std::size_t c = cols; c < width; ++c) dst[c] = 0.0;
  }
}

// The elements between the starts of two blocks of k of a packed panel of B:
// the width PackB packs the panel's columns in (a product's first columns, at
// most panel of them, the widest panel), whole slivers of nr and a last one
// in whole vectors of lanes. Rounded up to a whole sliver instead, a product
// with one column of B packed 24 times the column for the AVX-512 kernel,
// where its kernel reads 8.
constexpr std::size_t PanelStride(std::size_t n, std::size_t panel, std::size_t nr, std::size_t lanes) {
  const std::size_t cols = std::min(n, panel);
  return cols / nr * nr + (cols % nr + lanes - 1) / lanes * lanes;
}

// What a product reads packed beforehand, for several products that share an
// operand, instead of packing it itself: A as PackLeft packs it, for products
// computed in order (InOrder); null for none. And the width of the panels of
// B, for tasks that share a product's units, or 0 for those OwnPanel makes.
struct Prepacked {
  const double* a = nullptr;
  std::size_t panel = 0;
};

// A left operand packed whole, for several products that share it, each
// computed in order: for each block of k (Depth), every row of A in the
// kernel's MR-row panels, which is what PackedProduct would pack, a unit at a
// time, for every product.
template <Isa ISA>
inline VORN_ALWAYS_INLINE void PackLeftAs(std::size_t m, std::size_t k, const double* a, std::size_t lda, double* out) {
  constexpr std::size_t MR = Kernel<ISA>::kRows;
  const std::size_t m_padded = (m + MR - 1) / MR * MR, depth = Depth<ISA>(k, true);
  for (std::size_t pc = 0; pc < k; pc += depth)
    PackA<ISA>(m, std::min(depth, k - pc), a + pc, lda, out + pc * m_padded);
}

inline void PackLeftBaseline(std::size_t m, std::size_t k, const double* a, std::size_t lda, double* out) {
  PackLeftAs<Isa::kBaseline>(m, k, a, lda, out);
}
#if defined(__x86_64__)
VORN_TARGET("avx2") inline void PackLeftAvx2(std::size_t m, std::size_t k, const double* a, std::size_t lda,
                                             double* out) {
  PackLeftAs<Isa::kAvx2>(m, k, a, lda, out);
}
VORN_TARGET("avx512f") inline void PackLeftAvx512(std::size_t m, std::size_t k, const double* a, std::size_t lda,
                                                  double* out) {
  PackLeftAs<Isa::kAvx512>(m, k, a, lda, out);
}
#endif

// PackLeft's packing of a, into out, which holds its padded rows times k.
inline void PackLeftInto(Isa isa, std::size_t m, std::size_t k, const double* a, std::size_t lda, double* out) {
  switch (isa) {
#if defined(__x86_64__)
    case Isa::kAvx512:
      return PackLeftAvx512(m, k, a, lda, out);
    case Isa::kAvx2:
      return PackLeftAvx2(m, k, a, lda, out);
#endif
    default:
      return PackLeftBaseline(m, k, a, lda, out);
  }
}

// The m x k matrix a (row-major, lda) packed for isa's kernel, to be passed
// to Multiply or MultiplyBlocked in Prepacked::a for products with a as their
// left operand. Empty when m or k is 0.
inline ScratchArray<double> PackLeft(Isa isa, std::size_t m, std::size_t k, const double* a, std::size_t lda) {
  const std::size_t rows = KernelRows(isa), m_padded = (m + rows - 1) / rows * rows;
  if (m_padded * k == 0) return {};
  ScratchArray<double> out(m_padded * k);
  PackLeftInto(isa, m, k, a, lda, out.Data());
  return out;
}

}  // namespace vorn::gemm

#endif
