#ifndef VORN_CORE_GEMM_MICROKERNEL_H
#define VORN_CORE_GEMM_MICROKERNEL_H

// The micro-kernel and the tiles of C it computes.
//
// The contract, once: MicroKernel<ISA, NV, MODE, EVERY> computes one whole
// tile of C, Kernel<ISA>::kRows rows (MR) of NV vectors (NR columns), at c,
// rows ldc apart, over kc steps of k, its accumulators starting as MODE says
// (Accumulate). a is the tile's rows of A packed k-major, a[k * MR + r] (one
// panel of PackA's), b its columns of B, b[k * NR + j] (one sliver of PackB's,
// or the part of the last, narrower one that NR covers). It checks no bounds:
// Tile computes a tile narrower than the kernel with a kernel of fewer
// vectors, and one that C's edge cuts short (fewer rows, or columns not in
// whole vectors) through EdgeTile's scratch tile, so that every tile the
// kernel computes is whole. ahead and source are only prefetched, never read.

#include <cstddef>
#include <cstring>

#include "core/gemm/kernel.h"
#include "core/gemm/tile_asm.h"
#include "core/isa.h"

namespace vorn::gemm {

// One MR x (NV * lanes) tile of C over kc values of k. a holds the tile's rows
// packed k-major (a[k * MR + r]), b its columns (b[k * NR + c]). The tile
// also prefetches cache lines from ahead into L1, a part of the data the next
// tiles will read: one at each step of k (kc lines, ahead[0] to
// ahead[8 * kc - 1]), or with EVERY == 4 one at the first step of each whole
// four (kc / 4 lines, ahead[0] to ahead[8 * (kc / 4) - 1]); and the AVX-512
// assembly tile asks for source as well.
// The AVX2 and AVX-512 kernels' full tiles run as Tile6x8Avx2 and
// Tile8x24Avx512 where those are built.
template <Isa ISA, int NV, Accumulate MODE, int EVERY>
inline VORN_ALWAYS_INLINE void MicroKernel(std::size_t kc, const double* a, const double* b, double* c, std::size_t ldc,
                                           const double* ahead, [[maybe_unused]] PackSource source) {
  static_assert(EVERY == 1 || EVERY == 4, "a line every step or every four");
  using K = Kernel<ISA>;
  using V = typename K::V;
  constexpr int MR = K::kRows, kLanes = K::kLanes, NR = NV * kLanes;
  static_assert(NV >= 1 && NV <= K::kVectors);
#ifdef VORN_ASM_TILE
  if constexpr (K::kAsmTile && NV == K::kVectors && ISA == Isa::kAvx2 && EVERY == 1)
    return Tile6x8Avx2<MODE>(kc, a, b, c, ldc, ahead);
  if constexpr (K::kAsmTile && NV == K::kVectors && ISA == Isa::kAvx512)
    return Tile8x24Avx512<MODE, EVERY>(kc, a, b, c, ldc, ahead, source);
#endif
  V acc[MR][NV];
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      if constexpr (MODE == Accumulate::kFromZero)
        acc[r][v] = V{} + 0.0;
      else
        Load(acc[r][v], c + r * ldc + v * kLanes);
    }
  // Unrolled so that the loop's own counting, which competes with the vector
  // arithmetic for the same ports, comes once per four steps of k.
#pragma GCC unroll 4
  for (std::size_t k = 0; k < kc; ++k, a += MR, b += NR) {
    if (k % EVERY == 0 && k + EVERY <= kc) {
      __builtin_prefetch(ahead, 0, 3);
      ahead += 8;
    }
    V bv[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) Load(bv[v], b + v * kLanes);
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const double ar = a[r];
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) {
        if constexpr (MODE == Accumulate::kProductFirst)
          acc[r][v] = ar * bv[v] + acc[r][v];
        else
          acc[r][v] = acc[r][v] + ar * bv[v];
      }
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) Store(c + r * ldc + v * kLanes, acc[r][v]);
}

// A tile at the edge of C goes through a full-size scratch tile, so the kernel
// itself never checks bounds.
template <Isa ISA, int NV, Accumulate MODE, int EVERY>
inline VORN_ALWAYS_INLINE void EdgeTile(std::size_t rows, std::size_t cols, std::size_t kc, const double* a,
                                        const double* b, double* c, std::size_t ldc, const double* ahead,
                                        PackSource source) {
  constexpr int MR = Kernel<ISA>::kRows, NR = NV * Kernel<ISA>::kLanes;
  alignas(64) double tile[MR * NR];
  if constexpr (MODE != Accumulate::kFromZero)
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(tile + r * NR, c + r * ldc, cols * sizeof(double));
  MicroKernel<ISA, NV, MODE, EVERY>(kc, a, b, tile, NR, ahead, source);
  for (std::size_t r = 0; r < rows; ++r) std::memcpy(c + r * ldc, tile + r * NR, cols * sizeof(double));
}

// The tile of rows x cols at c, for a sliver of B packed as PackB packs it: the
// kernel as wide as the sliver, on C itself when the tile fills it, else
// through a scratch tile.
template <Isa ISA, int NV, Accumulate MODE, int EVERY>
inline VORN_ALWAYS_INLINE void Tile(std::size_t rows, std::size_t cols, std::size_t kc, const double* a,
                                    const double* b, double* c, std::size_t ldc, const double* ahead,
                                    PackSource source) {
  constexpr std::size_t kLanes = Kernel<ISA>::kLanes, MR = Kernel<ISA>::kRows;
  if constexpr (NV > 1)
    if (cols <= (NV - 1) * kLanes) return Tile<ISA, NV - 1, MODE, EVERY>(rows, cols, kc, a, b, c, ldc, ahead, source);
  if (rows == MR && cols == NV * kLanes)
    MicroKernel<ISA, NV, MODE, EVERY>(kc, a, b, c, ldc, ahead, source);
  else
    EdgeTile<ISA, NV, MODE, EVERY>(rows, cols, kc, a, b, c, ldc, ahead, source);
}

// A tile of a product whose first block of k is computed in mode FIRST: in
// that mode on the first block, and onto the sum so far after it.
template <Isa ISA, int NV, Accumulate FIRST, int EVERY>
inline VORN_ALWAYS_INLINE void BlockTile(bool first, std::size_t rows, std::size_t cols, std::size_t kc,
                                         const double* a, const double* b, double* c, std::size_t ldc,
                                         const double* ahead, PackSource source) {
  constexpr Accumulate kLater = FIRST == Accumulate::kFromZero ? Accumulate::kOntoProduct : FIRST;
  if (first)
    Tile<ISA, NV, FIRST, EVERY>(rows, cols, kc, a, b, c, ldc, ahead, source);
  else
    Tile<ISA, NV, kLater, EVERY>(rows, cols, kc, a, b, c, ldc, ahead, source);
}

// Asks for the cache lines of a rows x cols tile of C that a kernel will read
// or write next.
inline VORN_ALWAYS_INLINE void PrefetchTile(std::size_t rows, std::size_t cols, const double* c, std::size_t ldc) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t x = 0; x < cols; x += 8) __builtin_prefetch(c + r * ldc + x, 1, 3);
}

}  // namespace vorn::gemm

#endif
