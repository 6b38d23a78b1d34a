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

// The rows and the columns of the kernel's tiles for isa, and its vectors' lanes.
inline std::size_t KernelRows(Isa isa) { return isa == Isa::kAvx512 ? 8 : isa == Isa::kAvx2 ? 6 : 4; }
inline std::size_t KernelCols(Isa isa) { return isa == Isa::kAvx512 ? 24 : isa == Isa::kAvx2 ? 8 : 4; }
inline std::size_t KernelLanes(Isa isa) { return isa == Isa::kAvx512 ? 8 : isa == Isa::kAvx2 ? 4 : 2; }

}  // namespace vorn::gemm

#endif
