#ifndef VORN_CORE_GEMM_TILE_ASM_H
#define VORN_CORE_GEMM_TILE_ASM_H

// The full tiles of the AVX2 and AVX-512 kernels, written out in assembly,
// where VORN_ASM_TILE says they are built (kernel.h).
//
// The rule: each tile takes MicroKernel's steps (microkernel.h) in
// MicroKernel's order. Each step of k is the C++ kernel's own: a prefetch, the
// loads of B, and for each row a broadcast of A and one multiply per vector of
// B, each added to its accumulator (a sum of two numbers has the same bits
// either way round). So every element gets the same operations in the same
// order, and the same bits; a change to one is a change to the other.

#include <cstddef>

#include "core/gemm/kernel.h"

namespace vorn::gemm {

// Written out because GCC's schedule of the AVX2 loop was 2-4 % slower in
// whole products, and its AVX-512 tile, which also moves the 24 accumulators
// through the stack on the way in and out, up to 2 % (TUNING.md).
#ifdef VORN_ASM_TILE
// clang-format off: the assembly is laid out by hand, one instruction or step a line.

// Four steps a pass, the first STEP0(0) and then STEP(1) to STEP(3), and the
// last kc % 4 steps one at a time as STEP(0); each step moves on A_BYTES in a
// and B_BYTES in b, and each pass and each last step run AHEAD_PASS and
// AHEAD_STEP on the prefetch pointer. The loop starts on a cache line
// wherever the function lands, so its speed does not depend on what else the
// binary holds. (The first four arguments come as one, from VORN_EVERY_STEP
// or VORN_EVERY_PASS, which VORN_STEPS expands before passing them on.)
#define VORN_STEPS(...) VORN_STEPS_(__VA_ARGS__)
#define VORN_STEPS_(STEP0, STEP, AHEAD_PASS, AHEAD_STEP, A_BYTES, B_BYTES) \
  "test %[quads], %[quads]\n\tjz 2f\n\t"                                    \
  ".p2align 6\n"                                                            \
  "1:\n\t" STEP0(0) STEP(1) STEP(2) STEP(3)                                 \
  "add $4*" #A_BYTES ", %[a]\n\tadd $4*" #B_BYTES ", %[b]\n\t" AHEAD_PASS    \
  "dec %[quads]\n\tjnz 1b\n"                                                \
  "2:\n\ttest %[rest], %[rest]\n\tjz 4f\n"                                  \
  "3:\n\t" STEP(0)                                                          \
  "add $" #A_BYTES ", %[a]\n\tadd $" #B_BYTES ", %[b]\n\t" AHEAD_STEP        \
  "dec %[rest]\n\tjnz 3b\n"                                                 \
  "4:\n\t"
// The prefetches: one at every step, the pointer moving a line a step; or one
// at the first step of each pass, a line a pass, and none in the last steps.
// Each pass also runs PASS (the AVX-512 tile's VORN_SOURCE; the AVX2 tile has
// none, and prefetches only at every step).
#define VORN_PF(S) "prefetcht0 " #S "*64(%[ahead])\n\t"
#define VORN_EVERY_STEP(PF_STEP, PASS) PF_STEP, PF_STEP, "add $256, %[ahead]\n\t" PASS, "add $64, %[ahead]\n\t"
#define VORN_EVERY_PASS(PF_STEP, STEP, PASS) PF_STEP, STEP, "add $64, %[ahead]\n\t" PASS, ""
// The AVX-512 tile's passes also ask L2 for a part of the next packing's source.
#define VORN_SOURCE "prefetcht1 (%[source])\n\tadd %[step], %[source]\n\t"
#define VORN_POINTERS [a] "+r"(a), [b] "+r"(b), [ahead] "+r"(ahead), [quads] "+r"(quads), [rest] "+r"(rest)
#define VORN_XMM0_15                                                                                     \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", \
      "xmm13", "xmm14", "xmm15"

// AVX2, 6 x 8: ymm0 to ymm11 hold the tile, two to a row; B in ymm12 and 13.
// Row R of step S into the accumulators ACC0 and ACC1.
#define VORN_ROW(S, R, ACC0, ACC1)                                 \
  "vbroadcastsd " #S "*48+" #R "*8(%[a]), %%ymm14\n\t"             \
  "vmulpd %%ymm12, %%ymm14, %%ymm15\n\t"                           \
  "vaddpd %%ymm15, %%ymm" #ACC0 ", %%ymm" #ACC0 "\n\t"             \
  "vmulpd %%ymm13, %%ymm14, %%ymm15\n\t"                           \
  "vaddpd %%ymm15, %%ymm" #ACC1 ", %%ymm" #ACC1 "\n\t"
#define VORN_PF_STEP(S) VORN_PF(S) VORN_STEP(S)
#define VORN_STEP(S)                                                                     \
  "vmovupd " #S "*64(%[b]), %%ymm12\n\t"                                                 \
  "vmovupd " #S "*64+32(%[b]), %%ymm13\n\t"                                              \
  VORN_ROW(S, 0, 0, 1) VORN_ROW(S, 1, 2, 3) VORN_ROW(S, 2, 4, 5) VORN_ROW(S, 3, 6, 7)    \
  VORN_ROW(S, 4, 8, 9) VORN_ROW(S, 5, 10, 11)
// The tile's twelve vectors as OP(register, address): its rows are
// c0 + r * ld for r < 3 and c3 + (r - 3) * ld after.
#define VORN_TILE_C(OP)                                                                          \
  OP(0, "(%[c0])") OP(1, "32(%[c0])") OP(2, "(%[c0],%[ld])") OP(3, "32(%[c0],%[ld])")            \
  OP(4, "(%[c0],%[ld],2)") OP(5, "32(%[c0],%[ld],2)") OP(6, "(%[c3])") OP(7, "32(%[c3])")        \
  OP(8, "(%[c3],%[ld])") OP(9, "32(%[c3],%[ld])") OP(10, "(%[c3],%[ld],2)") OP(11, "32(%[c3],%[ld],2)")
#define VORN_LOAD(R, M) "vmovupd " M ", %%ymm" #R "\n\t"
#define VORN_STORE(R, M) "vmovupd %%ymm" #R ", " M "\n\t"
// +0.0 in every accumulator.
#define VORN_ZERO_C                                                                   \
  "vxorpd %%ymm0, %%ymm0, %%ymm0\n\t"                                                 \
  "vmovapd %%ymm0, %%ymm1\n\tvmovapd %%ymm0, %%ymm2\n\tvmovapd %%ymm0, %%ymm3\n\t"    \
  "vmovapd %%ymm0, %%ymm4\n\tvmovapd %%ymm0, %%ymm5\n\tvmovapd %%ymm0, %%ymm6\n\t"    \
  "vmovapd %%ymm0, %%ymm7\n\tvmovapd %%ymm0, %%ymm8\n\tvmovapd %%ymm0, %%ymm9\n\t"    \
  "vmovapd %%ymm0, %%ymm10\n\tvmovapd %%ymm0, %%ymm11\n\t"
#define VORN_OPERANDS                                                                         \
  : VORN_POINTERS                                                                             \
  : [c0] "r"(c), [c3] "r"(c + 3 * ldc), [ld] "r"(ldc * sizeof(double))                        \
  : VORN_XMM0_15, "cc", "memory"

template <Accumulate MODE>
inline VORN_ALWAYS_INLINE void Tile6x8Avx2(std::size_t kc, const double* a, const double* b, double* c,
                                           std::size_t ldc, const double* ahead) {
  std::size_t quads = kc / 4, rest = kc % 4;
  if constexpr (MODE == Accumulate::kFromZero)
    asm volatile(VORN_ZERO_C VORN_STEPS(VORN_EVERY_STEP(VORN_PF_STEP, ""), 48, 64) VORN_TILE_C(VORN_STORE)
                     VORN_OPERANDS);
  else
    asm volatile(VORN_TILE_C(VORN_LOAD) VORN_STEPS(VORN_EVERY_STEP(VORN_PF_STEP, ""), 48, 64) VORN_TILE_C(VORN_STORE)
                     VORN_OPERANDS);
}

// AVX-512, 8 x 24: zmm0 to zmm23 hold the tile, three to a row; B in zmm24
// to 26. Row R of step S into the accumulators ACC0 to ACC2.
#define VORN_ROW_Z(S, R, ACC0, ACC1, ACC2)                         \
  "vbroadcastsd " #S "*64+" #R "*8(%[a]), %%zmm27\n\t"             \
  "vmulpd %%zmm24, %%zmm27, %%zmm28\n\t"                           \
  "vaddpd %%zmm28, %%zmm" #ACC0 ", %%zmm" #ACC0 "\n\t"             \
  "vmulpd %%zmm25, %%zmm27, %%zmm28\n\t"                           \
  "vaddpd %%zmm28, %%zmm" #ACC1 ", %%zmm" #ACC1 "\n\t"             \
  "vmulpd %%zmm26, %%zmm27, %%zmm28\n\t"                           \
  "vaddpd %%zmm28, %%zmm" #ACC2 ", %%zmm" #ACC2 "\n\t"
#define VORN_PF_STEP_Z(S) VORN_PF(S) VORN_STEP_Z(S)
#define VORN_STEP_Z(S)                                                                          \
  "vmovupd " #S "*192(%[b]), %%zmm24\n\t"                                                       \
  "vmovupd " #S "*192+64(%[b]), %%zmm25\n\t"                                                    \
  "vmovupd " #S "*192+128(%[b]), %%zmm26\n\t"                                                   \
  VORN_ROW_Z(S, 0, 0, 1, 2) VORN_ROW_Z(S, 1, 3, 4, 5) VORN_ROW_Z(S, 2, 6, 7, 8)                 \
  VORN_ROW_Z(S, 3, 9, 10, 11) VORN_ROW_Z(S, 4, 12, 13, 14) VORN_ROW_Z(S, 5, 15, 16, 17)         \
  VORN_ROW_Z(S, 6, 18, 19, 20) VORN_ROW_Z(S, 7, 21, 22, 23)
// The tile's 24 vectors as OP(register, address): its rows are c0 + r * ld
// for r < 3, c3 + (r - 3) * ld for r < 6 and c6 + (r - 6) * ld after.
#define VORN_ROW_C_Z(OP, R0, R1, R2, ROW) OP(R0, "(" ROW ")") OP(R1, "64(" ROW ")") OP(R2, "128(" ROW ")")
#define VORN_TILE_C_Z(OP)                                                                                    \
  VORN_ROW_C_Z(OP, 0, 1, 2, "%[c0]") VORN_ROW_C_Z(OP, 3, 4, 5, "%[c0],%[ld]")                                \
  VORN_ROW_C_Z(OP, 6, 7, 8, "%[c0],%[ld],2") VORN_ROW_C_Z(OP, 9, 10, 11, "%[c3]")                            \
  VORN_ROW_C_Z(OP, 12, 13, 14, "%[c3],%[ld]") VORN_ROW_C_Z(OP, 15, 16, 17, "%[c3],%[ld],2")                  \
  VORN_ROW_C_Z(OP, 18, 19, 20, "%[c6]") VORN_ROW_C_Z(OP, 21, 22, 23, "%[c6],%[ld]")
#define VORN_LOAD_Z(R, M) "vmovupd " M ", %%zmm" #R "\n\t"
#define VORN_STORE_Z(R, M) "vmovupd %%zmm" #R ", " M "\n\t"
// +0.0 in every accumulator (vpxord: a vxorpd of zmm registers needs AVX-512DQ).
#define VORN_ZERO_C_Z                                                                         \
  "vpxord %%zmm0, %%zmm0, %%zmm0\n\t"                                                         \
  "vmovapd %%zmm0, %%zmm1\n\tvmovapd %%zmm0, %%zmm2\n\tvmovapd %%zmm0, %%zmm3\n\t"            \
  "vmovapd %%zmm0, %%zmm4\n\tvmovapd %%zmm0, %%zmm5\n\tvmovapd %%zmm0, %%zmm6\n\t"            \
  "vmovapd %%zmm0, %%zmm7\n\tvmovapd %%zmm0, %%zmm8\n\tvmovapd %%zmm0, %%zmm9\n\t"            \
  "vmovapd %%zmm0, %%zmm10\n\tvmovapd %%zmm0, %%zmm11\n\tvmovapd %%zmm0, %%zmm12\n\t"         \
  "vmovapd %%zmm0, %%zmm13\n\tvmovapd %%zmm0, %%zmm14\n\tvmovapd %%zmm0, %%zmm15\n\t"         \
  "vmovapd %%zmm0, %%zmm16\n\tvmovapd %%zmm0, %%zmm17\n\tvmovapd %%zmm0, %%zmm18\n\t"         \
  "vmovapd %%zmm0, %%zmm19\n\tvmovapd %%zmm0, %%zmm20\n\tvmovapd %%zmm0, %%zmm21\n\t"         \
  "vmovapd %%zmm0, %%zmm22\n\tvmovapd %%zmm0, %%zmm23\n\t"
#define VORN_OPERANDS_Z                                                                                \
  : VORN_POINTERS, [source] "+r"(row)                                                                  \
  : [step] "r"(source.step), [c0] "r"(c), [c3] "r"(c + 3 * ldc), [c6] "r"(c + 6 * ldc),                  \
    [ld] "r"(ldc * sizeof(double))                                                                     \
  : VORN_XMM0_15, "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", \
    "xmm26", "xmm27", "xmm28", "cc", "memory"

// The tile with STEPS as its loop, from zero or onto C as MODE says.
#define VORN_TILE_Z(STEPS)                                                                          \
  if constexpr (MODE == Accumulate::kFromZero)                                                      \
    asm volatile(VORN_ZERO_C_Z STEPS VORN_TILE_C_Z(VORN_STORE_Z) VORN_OPERANDS_Z);                  \
  else                                                                                              \
    asm volatile(VORN_TILE_C_Z(VORN_LOAD_Z) STEPS VORN_TILE_C_Z(VORN_STORE_Z) VORN_OPERANDS_Z)

template <Accumulate MODE, int EVERY>
inline VORN_ALWAYS_INLINE void Tile8x24Avx512(std::size_t kc, const double* a, const double* b,
                                              double* c, std::size_t ldc, const double* ahead,
                                              PackSource source) {
  std::size_t quads = kc / 4, rest = kc % 4;
  const double* row = source.row;
  static_assert(EVERY == 1 || EVERY == 4, "the assembly prefetches at every step or once a pass");
  if constexpr (EVERY == 1) {
    VORN_TILE_Z(VORN_STEPS(VORN_EVERY_STEP(VORN_PF_STEP_Z, VORN_SOURCE), 64, 192));
  } else {
    VORN_TILE_Z(VORN_STEPS(VORN_EVERY_PASS(VORN_PF_STEP_Z, VORN_STEP_Z, VORN_SOURCE), 64, 192));
  }
}

#undef VORN_STEPS
#undef VORN_STEPS_
#undef VORN_PF
#undef VORN_EVERY_STEP
#undef VORN_EVERY_PASS
#undef VORN_SOURCE
#undef VORN_POINTERS
#undef VORN_XMM0_15
#undef VORN_ROW
#undef VORN_PF_STEP
#undef VORN_STEP
#undef VORN_TILE_C
#undef VORN_LOAD
#undef VORN_STORE
#undef VORN_ZERO_C
#undef VORN_OPERANDS
#undef VORN_ROW_Z
#undef VORN_PF_STEP_Z
#undef VORN_STEP_Z
#undef VORN_ROW_C_Z
#undef VORN_TILE_C_Z
#undef VORN_LOAD_Z
#undef VORN_STORE_Z
#undef VORN_ZERO_C_Z
#undef VORN_OPERANDS_Z
#undef VORN_TILE_Z
// clang-format on
#endif

}  // namespace vorn::gemm

#endif
