#ifndef VORN_CORE_GEMM_KERNEL_H
#define VORN_CORE_GEMM_KERNEL_H

// What every part of the product kernel shares: how a tile's accumulators
// start, what a tile is asked to prefetch for the next packing, and the
// shape of each instruction set's kernel.

#include <cstddef>

#include "core/isa.h"

// The full tiles of the AVX2 and AVX-512 kernels are also written out in
// assembly (tile_asm.h), where this is defined. Sanitizer builds keep the C++
// kernel: they cannot see the accesses of assembly. Undefined at the end of
// core/gemm.h.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VORN_ASM_TILE 1
#endif

namespace vorn::gemm {

// How a tile's accumulators start and how each product joins them.
enum class Accumulate {
  kFromZero,     // acc = +0.0, then acc = acc + a * b
  kOntoProduct,  // acc = C, then acc = acc + a * b (a later block of k)
  kProductFirst  // acc = C, then acc = a * b + acc (the inverse's updates)
};

// A row of what the next packing will read, which a tile asks L2 for while it
// computes: step bytes of it at each pass of four steps of k, from row on.
// Only the AVX-512 assembly tile makes these requests; elsewhere they are not
// made at all.
struct PackSource {
  const double* row;
  std::size_t step;
};

#ifdef VORN_ASM_TILE
inline constexpr bool kAsmTiles = true;
#else
inline constexpr bool kAsmTiles = false;
#endif

// What every kernel's table says: its tiles are kRows x kCols elements of C,
// each row kVectors vectors V of kLanes.
template <Isa ISA, typename TV, int ROWS, int VECTORS>
struct KernelShape {
  static constexpr Isa kIsa = ISA;
  using V = TV;
  static constexpr int kLanes = sizeof(V) / sizeof(double);
  static constexpr int kRows = ROWS;
  static constexpr int kVectors = VECTORS;
  static constexpr int kCols = VECTORS * kLanes;
};

// The kernel for each instruction set: the shape of its tiles; kAsmTile,
// whether its full tile is the assembly one (tile_asm.h); kSpread, every how
// many steps of k each tile of a whole row block prefetches a line of the next
// sliver of B, all of them sharing the sliver (1: the first tiles, a line a
// step); kSlivers, whether a whole row block packs B sliver by sliver between
// its tiles instead of a block of k at once (macrokernel.h says why). Every
// test of a kernel's shape reads this table.
template <Isa ISA>
struct Kernel;

// 4 x 4 in pairs, for processors without AVX2.
template <>
struct Kernel<Isa::kBaseline> : KernelShape<Isa::kBaseline, V2, 4, 2> {
  static constexpr bool kAsmTile = false;
  static constexpr int kSpread = 1;
  static constexpr bool kSlivers = false;
};

// 6 x 8: twelve accumulators of four, and two vectors of B, of 16 registers.
template <>
struct Kernel<Isa::kAvx2> : KernelShape<Isa::kAvx2, V4, 6, 2> {
  static constexpr bool kAsmTile = kAsmTiles;
  static constexpr int kSpread = 1;
  static constexpr bool kSlivers = false;
};

// 8 x 24: 24 accumulators of eight, and three vectors of B, of 32 registers.
// Sanitizer builds, which have no assembly tile, keep one prefetch a step: a
// prefetch cannot change a bit, and a second C++ kernel for it took a quarter
// more time to compile there.
template <>
struct Kernel<Isa::kAvx512> : KernelShape<Isa::kAvx512, V8, 8, 3> {
  static constexpr bool kAsmTile = kAsmTiles;
  static constexpr int kSpread = kAsmTiles ? 4 : 1;
  static constexpr bool kSlivers = true;
};

// f(Kernel<isa>{}): isa's table where isa is known only at run time.
template <typename F>
inline decltype(auto) ForKernel(Isa isa, const F& f) {
  return isa == Isa::kAvx512 ? f(Kernel<Isa::kAvx512>{})
         : isa == Isa::kAvx2 ? f(Kernel<Isa::kAvx2>{})
                             : f(Kernel<Isa::kBaseline>{});
}

// The rows and the columns of the kernel's tiles for isa, and its vectors' lanes.
inline std::size_t KernelRows(Isa isa) {
  return ForKernel(isa, [](auto kernel) -> std::size_t { return decltype(kernel)::kRows; });
}
inline std::size_t KernelCols(Isa isa) {
  return ForKernel(isa, [](auto kernel) -> std::size_t { return decltype(kernel)::kCols; });
}
inline std::size_t KernelLanes(Isa isa) {
  return ForKernel(isa, [](auto kernel) -> std::size_t { return decltype(kernel)::kLanes; });
}

}  // namespace vorn::gemm

#endif
