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
#include <cstring>
#include <functional>
#include <type_traits>

#include <unistd.h>

#include "core/allocation.h"
#include "core/claims.h"
#include "core/isa.h"
#include "runtime/task_manager.h"

namespace vorn::gemm {

// How a tile's accumulators start and how each product joins them.
enum class Accumulate {
  kFromZero,     // acc = +0.0, then acc = acc + a * b
  kOntoProduct,  // acc = C, then acc = acc + a * b (a later block of k)
  kProductFirst  // acc = C, then acc = a * b + acc (the inverse's updates)
};

// Blocking, for 32 KiB of L1 and 1 MiB of L2 per core: a packed A block of
// kMc x kc, kc = Depth (256 or 512: 192 or 384 KiB, in L2), is swept against a
// packed B panel of kc x kNc, one sliver of B (kc x 24 columns, 48 or 96 KiB)
// at a time, which every tile of the block reads in turn from L2 while the
// first tiles prefetch the next sliver.
// kMc / 4 is a multiple of every kernel's rows (8, 6 and 4), so that quarter
// blocks (RowBlocks) hold whole tiles.
constexpr std::size_t kKc = 256;
constexpr std::size_t kMc = 96;
constexpr std::size_t kNc = 2048;

// Whether three quarters of L2 hold bytes.
inline bool L2Holds(std::size_t bytes) {
  static const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  return l2 > 0 && 4 * bytes <= 3 * std::size_t(l2);
}

// The depth of the blocks of k for the kernel on vectors V in a product of
// inner size k, computed in order by one caller (in_order) or by tasks that
// share its units: kKc, or up to twice that where three quarters of L2 hold
// an A block that deep (and for the AVX-512 kernel two slivers of B next to
// it). Twice the depth halves the passes over C, and the tiles and what each
// costs to start and end; A is packed in half as many blocks, twice the size.
// - The AVX2 kernel reads only 112 bytes a step of k, which L2 delivers as
//   fast as it uses them, so its sliver of B need not stay in L1. Its blocks
//   are 2 kKc deep where 384 KiB of L2 are free (of 512 KiB on AMD's Zen):
//   4-5 % faster from n = 512 to 1024 on Zen 3.
// - The AVX-512 kernel cuts k into blocks of equal depth, at most 2 kKc, in
//   whole steps of eight (the transposed blocks of A), so that no block is
//   much shallower than the rest: n = 768 in two blocks of 384, not 512 and
//   256. On Skylake-SP's 1 MiB, products from n = 512 to 2048 and of odd
//   shapes measured 0.5-2 % faster than in blocks of kKc. That is for a
//   caller that computes the units in order, whose tiles fetch each unit's
//   next block of A before it is packed. Where tasks share the units, the
//   first block of each unit is packed from memory, and twice as deep it made
//   products of n = 512 in a block 5 % slower: those keep blocks of kKc.
template <typename V>
inline std::size_t Depth(std::size_t k, bool in_order) {
  constexpr std::size_t kDeep = 2 * kKc, kBlock = kMc * kDeep * sizeof(double);
  if constexpr (sizeof(V) == 16) {
    return kKc;
  } else if constexpr (sizeof(V) == 32) {
    static const bool deep = L2Holds(kBlock);
    return deep ? kDeep : kKc;
  } else {
    static const bool deep = L2Holds(kBlock + 2 * 24 * kDeep * sizeof(double));
    if (!deep || !in_order) return kKc;
    const std::size_t blocks = (k + kDeep - 1) / kDeep;
    return blocks <= 1 ? kDeep : ((k + blocks - 1) / blocks + 7) / 8 * 8;
  }
}

// C's rows in the blocks that units cover: kMc rows each, except that the last
// two blocks' worth come in quarter blocks. Threads that share a product then
// run out of work within a quarter block of each other, where whole blocks
// could leave one thread idle for most of a block while another finishes.
class RowBlocks {
 public:
  static constexpr std::size_t kTail = kMc / 4;

  explicit RowBlocks(std::size_t m) : m(m), whole(m > 2 * kMc ? (m - 2 * kMc) / kMc : 0) {}

  std::size_t Count() const { return whole + (m - whole * kMc + kTail - 1) / kTail; }
  std::size_t First(std::size_t q) const { return q < whole ? q * kMc : whole * kMc + (q - whole) * kTail; }
  std::size_t Size(std::size_t q) const { return std::min(q < whole ? kMc : kTail, m - First(q)); }

 private:
  std::size_t m, whole;
};

// A row of what the next packing will read, which a tile asks L2 for while it
// computes: step bytes of it at each pass of four steps of k, from row on.
// Only the AVX-512 assembly tile makes these requests; elsewhere they are not
// made at all.
struct PackSource {
  const double* row;
  std::size_t step;
};

// The full tiles of the AVX2 and AVX-512 kernels, written out in assembly.
// Each step of k is the C++ kernel's own: a prefetch, the loads of B, and for
// each row a broadcast of A and one multiply per vector of B, each added to
// its accumulator (a sum of two numbers has the same bits either way round).
// So every element gets the same operations in the same order, and the same
// bits. GCC's schedule of the AVX2 loop measured 6 % slower on hot data and
// 2-4 % slower in whole products on Zen 3. Its AVX-512 tile also moves the 24
// accumulators through the stack on the way in and out: 1-2 % slower on hot
// data on Skylake-SP, up to 2 % in products. Sanitizer builds keep the C++
// kernel: they cannot see the accesses of assembly.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VORN_ASM_TILE 1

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
#undef VORN_PF
#undef VORN_EVERY_STEP
#undef VORN_EVERY_PASS
#undef VORN_SOURCE
#undef VORN_PF_STEP
#undef VORN_STEPS_
#undef VORN_PF_STEP_Z
#undef VORN_TILE_Z
#undef VORN_POINTERS
#undef VORN_XMM0_15
#undef VORN_ROW
#undef VORN_STEP
#undef VORN_TILE_C
#undef VORN_LOAD
#undef VORN_STORE
#undef VORN_ZERO_C
#undef VORN_OPERANDS
#undef VORN_ROW_Z
#undef VORN_STEP_Z
#undef VORN_ROW_C_Z
#undef VORN_TILE_C_Z
#undef VORN_LOAD_Z
#undef VORN_STORE_Z
#undef VORN_ZERO_C_Z
#undef VORN_OPERANDS_Z
#endif

// One MR x (NV * lanes) tile of C over kc values of k. a holds the tile's rows
// packed k-major (a[k * MR + r]), b its columns (b[k * NR + c]). The tile
// also prefetches cache lines from ahead into L1, a part of the data the next
// tiles will read: one at each step of k (kc lines, ahead[0] to
// ahead[8 * kc - 1]), or with EVERY == 4 one at the first step of each whole
// four (kc / 4 lines, ahead[0] to ahead[8 * (kc / 4) - 1]); and the AVX-512
// assembly tile asks for source as well.
// The AVX2 and AVX-512 kernels' full tiles run as Tile6x8Avx2 and
// Tile8x24Avx512 where those are built.
template <int MR, int NV, typename V, Accumulate MODE, int EVERY>
inline VORN_ALWAYS_INLINE void MicroKernel(std::size_t kc, const double* a, const double* b,
                                           double* c, std::size_t ldc, const double* ahead,
                                           [[maybe_unused]] PackSource source) {
  static_assert(EVERY == 1 || EVERY == 4, "a line every step or every four");
  constexpr int kLanes = sizeof(V) / sizeof(double);
  constexpr int NR = NV * kLanes;
#ifdef VORN_ASM_TILE
  if constexpr (MR == 6 && NV == 2 && sizeof(V) == 32 && EVERY == 1)
    return Tile6x8Avx2<MODE>(kc, a, b, c, ldc, ahead);
  if constexpr (MR == 8 && NV == 3 && sizeof(V) == 64)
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
template <int MR, typename V>
inline VORN_ALWAYS_INLINE void PackA(std::size_t m, std::size_t kc, const double* a,
                                     std::size_t lda, double* out) {
  for (std::size_t i = 0; i < m; i += MR, out += MR * kc) {
    const std::size_t rows = std::min<std::size_t>(MR, m - i);
    std::size_t k = 0;
    if constexpr (MR == 8 && sizeof(V) == 64)
      if (rows == MR)
        for (; k + 8 <= kc; k += 8) Transpose8x8(a + i * lda + k, lda, out + k * MR);
    if constexpr (MR == 6 && sizeof(V) == 32)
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
inline VORN_ALWAYS_INLINE void PackB(std::size_t kc, std::size_t n, const double* b,
                                     std::size_t ldb, double* out) {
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

// A tile at the edge of C goes through a full-size scratch tile, so the kernel
// itself never checks bounds.
template <int MR, int NV, typename V, Accumulate MODE, int EVERY>
inline VORN_ALWAYS_INLINE void EdgeTile(std::size_t rows, std::size_t cols, std::size_t kc,
                                        const double* a, const double* b, double* c,
                                        std::size_t ldc, const double* ahead, PackSource source) {
  constexpr int NR = NV * int(sizeof(V) / sizeof(double));
  alignas(64) double tile[MR * NR];
  if constexpr (MODE != Accumulate::kFromZero)
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(tile + r * NR, c + r * ldc, cols * sizeof(double));
  MicroKernel<MR, NV, V, MODE, EVERY>(kc, a, b, tile, NR, ahead, source);
  for (std::size_t r = 0; r < rows; ++r) std::memcpy(c + r * ldc, tile + r * NR, cols * sizeof(double));
}

// The tile of rows x cols at c, for a sliver of B packed as PackB packs it: the
// kernel as wide as the sliver, on C itself when the tile fills it, else
// through a scratch tile.
template <int MR, int NV, typename V, Accumulate MODE, int EVERY>
inline VORN_ALWAYS_INLINE void Tile(std::size_t rows, std::size_t cols, std::size_t kc,
                                    const double* a, const double* b, double* c, std::size_t ldc,
                                    const double* ahead, PackSource source) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(double);
  if constexpr (NV > 1)
    if (cols <= (NV - 1) * kLanes) return Tile<MR, NV - 1, V, MODE, EVERY>(rows, cols, kc, a, b, c, ldc, ahead, source);
  if (rows == MR && cols == NV * kLanes)
    MicroKernel<MR, NV, V, MODE, EVERY>(kc, a, b, c, ldc, ahead, source);
  else
    EdgeTile<MR, NV, V, MODE, EVERY>(rows, cols, kc, a, b, c, ldc, ahead, source);
}

// A tile of a product whose first block of k is computed in mode FIRST: in
// that mode on the first block, and onto the sum so far after it.
template <int MR, int NV, typename V, Accumulate FIRST, int EVERY>
inline VORN_ALWAYS_INLINE void BlockTile(bool first, std::size_t rows, std::size_t cols,
                                         std::size_t kc, const double* a, const double* b, double* c,
                                         std::size_t ldc, const double* ahead, PackSource source) {
  constexpr Accumulate kLater = FIRST == Accumulate::kFromZero ? Accumulate::kOntoProduct : FIRST;
  if (first)
    Tile<MR, NV, V, FIRST, EVERY>(rows, cols, kc, a, b, c, ldc, ahead, source);
  else
    Tile<MR, NV, V, kLater, EVERY>(rows, cols, kc, a, b, c, ldc, ahead, source);
}

// Asks for the cache lines of a rows x cols tile of C that a kernel will read
// or write next.
inline VORN_ALWAYS_INLINE void PrefetchTile(std::size_t rows, std::size_t cols, const double* c,
                                            std::size_t ldc) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t x = 0; x < cols; x += 8) __builtin_prefetch(c + r * ldc + x, 1, 3);
}

// Hands out the product's units in order, for a caller that computes all of
// them alone. Where a claim is made is also where a long product may stop
// between units (a claim may throw).
struct InOrder {
  std::size_t next = 0;
  std::size_t operator()() {
    KARVEL::CheckInterrupt();
    return next++;
  }
};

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

// Every row block of C reads its panel of B again, all k x panel elements of
// it, so they should still be in L3 when it does, next to A, C and what the
// other cores keep there: at most this many bytes of them, a quarter of L3,
// but no less than 6 MiB, which most machines' L3 holds with room to spare.
// The rows of A are packed once for every panel, so wider panels pack less:
// on Skylake-SP's 35.75 MiB, where a product of n = 1024 then has one panel
// instead of two, products of n = 1024 to 4096 measured up to 1 % faster ...
inline std::size_t PanelBytes() {
  static const std::size_t bytes = [] {
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return std::max(std::size_t(6) << 20, l3 > 0 ? std::size_t(l3) / 4 : 0);
  }();
  return bytes;
}

// ... in the panels of B of an n-column product with inner size k when no
// panel width is asked for: kNc at most, of equal widths in whole tiles of nr
// columns. A panel of B is packed once, and the rows of A once for every
// panel, which costs little next to the multiplications.
inline std::size_t OwnPanel(std::size_t n, std::size_t k, std::size_t nr) {
  const std::size_t widest = std::clamp(PanelBytes() / sizeof(double) / std::max<std::size_t>(k, 1), nr, kNc);
  const std::size_t panels = (n + widest - 1) / widest;
  return ((n + panels - 1) / panels + nr - 1) / nr * nr;
}

// What a product reads packed beforehand, for several products or tasks that
// share an operand, instead of packing it itself: A as PackLeft packs it, for
// products computed in order (InOrder), and B as RightPanels packs it, in
// panels of `panel` columns, for products whose units tasks share, each in
// the blocks of k (Depth) of such products; null for none. The panels of B
// are that wide whether B comes packed or not, and as OwnPanel makes them
// when panel is 0.
struct Prepacked {
  const double* a = nullptr;
  const double* b = nullptr;
  std::size_t panel = 0;
};

// C[0, m) x [0, n) = (or, in kProductFirst mode, +=) A * B with inner size k;
// all three row-major with their own leading dimensions.
//
// The work comes in units: a block of rows of C (RowBlocks) over a panel of
// its columns (OwnPanel wide unless prepacked says otherwise), numbered row
// block by row block within a panel, panel after panel. next() names the unit
// to compute next and the loop ends at the first number past the last unit,
// so several threads can share one product by drawing their numbers from one
// counter (InOrder when there is one thread).
// A unit covers its elements of C from the first k to the last, so however
// units are shared, every element is summed whole by one thread in increasing
// k; and a thread never waits for another.
//
// The scratch is the caller's own, each part unless prepacked holds it: one
// block of A, packed for every unit; and B's panel, packed for all k once for
// each panel that the caller works on, when it first does, for every row block
// of the panel to read. A product of one row block reads each panel in one
// unit only, so it packs the panel a block of k at a time, into the room of
// one: kept for all k, the panel of a 1 x k by k x 1 product took 8 k
// elements, four times both operands, for nothing. So the scratch is a block
// of A and either a block of k of a panel or, with more than one row block,
// and so more than 24 rows of A, a panel for all k: its columns and at most 7
// more (PanelStride), fewer elements than A and B have. A caller that gets no
// unit packs and allocates nothing.
template <int MR, int NV, typename V, Accumulate FIRST, typename TNext>
inline VORN_ALWAYS_INLINE void PackedProduct(std::size_t m, std::size_t n, std::size_t k,
                                             const double* a, std::size_t lda, const double* b,
                                             std::size_t ldb, double* c, std::size_t ldc,
                                             TNext& next, const Prepacked& prepacked) {
  constexpr int kLanes = sizeof(V) / sizeof(double);
  constexpr int NR = NV * kLanes;
  // The tiles of a whole row block share the prefetch of the next sliver of B,
  // a line every kSpread steps of k each, where that covers the sliver: for
  // the AVX-512 kernel, 12 tiles of kc / 4 lines for a sliver of 3 * kc.
  // Sanitizer builds, which have no assembly tile, keep one prefetch a step:
  // a prefetch cannot change a bit, and a second C++ kernel for it took a
  // quarter more time to compile there.
#ifdef VORN_ASM_TILE
  constexpr int kSpread = MR == 8 && NR == 24 ? 4 : 1;
#else
  constexpr int kSpread = 1;
#endif
  static_assert(kSpread == 1 || kMc / MR * (kKc / kSpread) == NR * kKc / 8);
  static_assert(kMc / 8 == 12, "a whole row block of the AVX-512 kernel packs B in quarters after 3 tiles each");
  constexpr bool kInOrder = std::is_same_v<TNext, InOrder>;
  if (m == 0 || n == 0) return;
  const std::size_t panel = prepacked.panel != 0 ? prepacked.panel : OwnPanel(n, k, NR);
  const RowBlocks blocks(m);
  const std::size_t row_blocks = blocks.Count();
  const std::size_t units = row_blocks * ((n + panel - 1) / panel);
  // Panels are padded to whole vectors, so the scratch is rounded up, not down.
  const std::size_t nc_max = PanelStride(n, panel, NR, kLanes);
  const std::size_t mc_max = (std::min(m, kMc) + MR - 1) / MR * MR;
  const std::size_t m_padded = (m + MR - 1) / MR * MR;
  const std::size_t depth = Depth<V>(k, kInOrder);
  ScratchArray<double> a_pack, b_pack;
  std::size_t packed_jc = n;  // no panel starts at n: none is packed yet
  const bool one_pass = row_blocks == 1;

  for (std::size_t unit; (unit = next()) < units;) {
    const std::size_t jc = unit / row_blocks * panel, ic = blocks.First(unit % row_blocks);
    const std::size_t nc = std::min(panel, n - jc), mc = blocks.Size(unit % row_blocks);
    if (k == 0) {
      if constexpr (FIRST == Accumulate::kFromZero)
        for (std::size_t r = ic; r < ic + mc; ++r) std::fill(c + r * ldc + jc, c + r * ldc + jc + nc, 0.0);
      continue;
    }
    if (prepacked.a == nullptr && !a_pack) a_pack = ScratchArray<double>(mc_max * std::min(k, depth));
    if (prepacked.b == nullptr && !b_pack)
      b_pack = ScratchArray<double>(nc_max * (one_pass ? std::min(k, depth) : k));
    for (std::size_t pc = 0; pc < k; pc += depth) {
      // A unit of a large product can take a good part of a second on a slow
      // build, and with many threads each holds only a unit or two: so a long
      // product may also stop between the unit's blocks of k. What it leaves
      // half-written is the result being made, which a stopped operation
      // discards.
      if (pc != 0) KARVEL::CheckInterrupt();
      const std::size_t kc = std::min(depth, k - pc);
      // B's rows pc .. pc + kc - 1, packed just before their first use, while
      // the tiles that read them can still find them in cache: all at once,
      // or in a whole row block of the AVX-512 kernel, sliver by sliver
      // between the tiles (below).
      const bool pack_b = prepacked.b == nullptr && (one_pass || packed_jc != jc);
      const bool slivers = pack_b && MR == 8 && NR == 24 && mc == kMc;
      const double* const b_rows = b + pc * ldb + jc;
      // Where the panel's first block of k is, and this one.
      const double* const b_first = prepacked.b != nullptr ? prepacked.b + jc / panel * k * nc_max : b_pack.Data();
      double* const own = b_pack.Data() + (one_pass ? 0 : pc * nc_max);
      const double* const b_panel = prepacked.b != nullptr ? b_first + pc * nc_max : own;
      if (pack_b && !slivers) PackB<NR, kLanes>(kc, nc, b_rows, ldb, own);
      // Rows [from, to) of the sliver at column j, where PackB puts them.
      const auto pack_sliver = [&](std::size_t j, std::size_t from, std::size_t to) {
        const std::size_t cols = std::min<std::size_t>(NR, nc - j);
        double* const to_rows = own + j * kc + from * PackedWidth<kLanes>(cols);
        PackB<NR, kLanes>(to - from, cols, b_rows + from * ldb + j, ldb, to_rows);
      };
      // Row blocks start at multiples of MR, so a block of A packed whole is
      // a contiguous part of it.
      const double* a_block;
      if (prepacked.a != nullptr) {
        a_block = prepacked.a + pc * m_padded + ic * kc;
      } else {
        PackA<MR, V>(mc, kc, a + ic * lda + pc, lda, a_pack.Data());
        a_block = a_pack.Data();
      }
      // Packing finds its source in memory and waits there for every line,
      // while the tiles leave memory idle. So the tiles of this block of k ask
      // L2 for the rows that the next packing reads, a row each: while the
      // panel of B is being packed a block of k at a time, for its next block
      // of k (a line a pass, 2 kc columns of a row); while it is being packed
      // sliver by sliver, for the next sliver (below); else for the next block
      // of A, in the last tiles, so that its rows are still in L2 when packing
      // reads them (half a line a pass, kc columns). That block is this unit's
      // next block of k, or the first of the next unit, the next to be packed
      // when a thread computes the units in order; where threads share the
      // units, that unit is most likely another's. At n = 1024 on Skylake-SP,
      // with two panels, packing went from 5.7 % of the product's time to
      // 3.9 %, and products of n = 512 to 2048 measured about 1 % faster.
      const std::size_t row_tiles = (mc + MR - 1) / MR, tiles = (nc + NR - 1) / NR * row_tiles;
      PackSource source_rows{nullptr, 0};
      std::size_t source_count = 0, source_from = 0, source_ld = 0;
      if (pack_b && pc + kc < k) {
        if (!slivers) {
          source_rows = {b + (pc + kc) * ldb + jc, 8 * sizeof(double)};
          source_count = std::min(depth, k - pc - kc);
          source_ld = ldb;
        }
      } else if (prepacked.a == nullptr && (pc + kc < k || (kInOrder && unit + 1 < units))) {
        const bool same = pc + kc < k;
        const std::size_t q = (unit + 1) % row_blocks;
        source_rows = {same ? a + ic * lda + pc + kc : a + blocks.First(q) * lda, 4 * sizeof(double)};
        source_count = std::min(same ? mc : blocks.Size(q), tiles);
        source_from = tiles - source_count;
        source_ld = lda;
      }
      const std::size_t passes = kc / 4;
      for (std::size_t jr = 0; jr < nc; jr += NR) {
        const std::size_t cols = std::min<std::size_t>(NR, nc - jr);
        const double* bp = b_panel + jr * kc;
        // Sliver by sliver, the 12 tiles against one sliver ask L2 for the next
        // one's source: tile t for rows [q P, (q + 1) P) of its column of lines
        // t % 3, where q = t / 3 and P is the number of passes, a line a pass.
        // Each quarter q < 3 is packed after tile 3 (q + 1), one tile after its
        // last request, and the last quarter before the next sliver's tiles.
        // The last sliver's tiles ask for the first of the next block of k,
        // packed whole before its tiles. At n = 1024, rows of B eight apart are
        // 64 KiB apart and share a set of L2: in blocks of k of 256, a whole
        // sliver's source came 32 lines to a set of 16 ways. Packed whole after
        // its requests, packing B took 1.4 % of the product's time on
        // Skylake-SP, and a quarter at a time, 8 lines to a set, 0.8 % (1.2 %
        // in blocks of 512, 16 lines to a set). A block of k at a time it took
        // 2.5 %, waiting for memory with nothing to overlap it at the start of
        // each panel. Products of n = 768 and 1024 measured 1-2 % faster. The
        // three tiles of a short row block leave most of a sliver unfetched,
        // and packing that way was slower there (n = 256). Sanitizer builds
        // pack the same way, so that they check it, with no requests. Every
        // sliver but the first had three quarters packed during the tiles of
        // the one before.
        if (slivers) pack_sliver(jr, jr == 0 ? 0 : 3 * passes, kc);
        const double* sliver_source = nullptr;
        std::size_t source_cols = 0, source_depth = kc;
        if (slivers && jr + NR < nc) {
          sliver_source = b_rows + jr + NR;
          source_cols = std::min<std::size_t>(NR, nc - jr - NR);
        } else if (slivers && pc + kc < k) {
          sliver_source = b_rows + kc * ldb;
          source_cols = std::min<std::size_t>(NR, nc);
          source_depth = std::min(depth, k - pc - kc);
        }
        const std::size_t source_lines = (source_cols * sizeof(double) + 63) / 64;
        // A sliver comes from L3 unless fetched earlier: so the tiles against
        // each sliver prefetch the next one. In a whole row block of the
        // AVX-512 kernel all 12 share that, a line every 4 steps of k each;
        // elsewhere the first tiles do it, a line every step. Left to the
        // first three tiles of 12, the prefetches made those 5-10 % slower
        // than the rest; spread, products of n = 512 to 2048 measured 1-2 %
        // faster on Skylake-SP. After the last sliver of a block of k comes
        // the first of the next block, once packed; after the last block, the
        // first of the panel's first block, where the next row block of the
        // panel starts. Unfetched, that sliver made the first tile of a block
        // take 2.2-2.5 times as long as the others; fetched, 1.15-1.5 times.
        // Where nothing is left to fetch, a tile prefetches its own sliver,
        // already in cache.
        const double* next = bp + NR * kc;
        std::size_t next_size = 0;
        if (jr + NR < nc) {
          next_size = std::min<std::size_t>(NR, nc - jr - NR) * kc;
        } else if (pc + kc >= k) {
          next = b_first;
          next_size = std::min<std::size_t>(NR, nc) * std::min(depth, k);
        } else if (!pack_b) {
          next = b_panel + kc * nc_max;
          next_size = std::min<std::size_t>(NR, nc) * std::min(depth, k - pc - kc);
        }
        const bool spread = kSpread > 1 && mc == kMc;
        for (std::size_t ir = 0; ir < mc; ir += MR) {
          const std::size_t rows = std::min<std::size_t>(MR, mc - ir);
          const double* ap = a_block + ir * kc;
          double* cp = c + (ic + ir) * ldc + jc + jr;
          const std::size_t part = ir / MR * 8 * (spread ? kc / kSpread : kc);
          const double* ahead = part < next_size ? next + part : bp;
          // Tiles with no row of their own to ask for ask for their own
          // sliver's first line, already in L1.
          const std::size_t tile = jr / NR * row_tiles + ir / MR;
          const std::size_t group = ir / MR / 3, line = ir / MR % 3;  // of the next sliver's source
          const PackSource source =
              sliver_source != nullptr
                  ? (line < source_lines && (group + 1) * passes <= source_depth
                         ? PackSource{sliver_source + group * passes * ldb + line * 8, ldb * sizeof(double)}
                         : PackSource{bp, 0})
              : tile >= source_from && tile - source_from < source_count
                  ? PackSource{source_rows.row + (tile - source_from) * source_ld, source_rows.step}
                  : PackSource{bp, 0};
          // A tile reads its part of C before its first step (or writes it
          // after its last), from L3 or memory unless something fetched it:
          // so each tile first asks for the rows of C of the tile after it,
          // which then arrive while this one computes. Products of n = 512
          // and 1024 measured 1-2 % faster on Skylake-SP, and within 1 %
          // either way on Zen 3.
          if (ir + MR < mc)
            PrefetchTile(std::min<std::size_t>(MR, mc - ir - MR), cols, cp + MR * ldc, ldc);
          else if (jr + NR < nc)
            PrefetchTile(std::min<std::size_t>(MR, mc), std::min<std::size_t>(NR, nc - jr - NR),
                         c + ic * ldc + jc + jr + NR, ldc);
          if (spread)
            BlockTile<MR, NV, V, FIRST, kSpread>(pc == 0, rows, cols, kc, ap, bp, cp, ldc, ahead, source);
          else
            BlockTile<MR, NV, V, FIRST, 1>(pc == 0, rows, cols, kc, ap, bp, cp, ldc, ahead, source);
          if (slivers && jr + NR < nc && line == 0 && group != 0)
            pack_sliver(jr + NR, (group - 1) * passes, group * passes);
        }
      }
    }
    packed_jc = jc;
  }
}

// Each instance is compiled for its instruction set; none enables FMA, and
// -ffp-contract=off keeps GCC from fusing anyway.
template <Accumulate FIRST, typename TNext>
void MultiplyBaseline(std::size_t m, std::size_t n, std::size_t k, const double* a, std::size_t lda,
                      const double* b, std::size_t ldb, double* c, std::size_t ldc, TNext& next,
                      const Prepacked& prepacked) {
  PackedProduct<4, 2, V2, FIRST>(m, n, k, a, lda, b, ldb, c, ldc, next, prepacked);
}

#if defined(__x86_64__)
template <Accumulate FIRST, typename TNext>
VORN_TARGET("avx2") void MultiplyAvx2(std::size_t m, std::size_t n, std::size_t k, const double* a,
                                      std::size_t lda, const double* b, std::size_t ldb, double* c,
                                      std::size_t ldc, TNext& next, const Prepacked& prepacked) {
  PackedProduct<6, 2, V4, FIRST>(m, n, k, a, lda, b, ldb, c, ldc, next, prepacked);
}

template <Accumulate FIRST, typename TNext>
VORN_TARGET("avx512f") void MultiplyAvx512(std::size_t m, std::size_t n, std::size_t k, const double* a,
                                           std::size_t lda, const double* b, std::size_t ldb, double* c,
                                           std::size_t ldc, TNext& next, const Prepacked& prepacked) {
  PackedProduct<8, 3, V8, FIRST>(m, n, k, a, lda, b, ldb, c, ldc, next, prepacked);
}
#endif

// A left operand packed whole, for several products that share it, each
// computed in order: for each block of k (Depth), every row of A in the
// kernel's MR-row panels, which is what PackedProduct would pack, a unit at a
// time, for every product.
template <int MR, typename V>
inline VORN_ALWAYS_INLINE void PackLeftAs(std::size_t m, std::size_t k, const double* a,
                                          std::size_t lda, double* out) {
  const std::size_t m_padded = (m + MR - 1) / MR * MR, depth = Depth<V>(k, true);
  for (std::size_t pc = 0; pc < k; pc += depth)
    PackA<MR, V>(m, std::min(depth, k - pc), a + pc, lda, out + pc * m_padded);
}

inline void PackLeftBaseline(std::size_t m, std::size_t k, const double* a, std::size_t lda, double* out) {
  PackLeftAs<4, V2>(m, k, a, lda, out);
}
#if defined(__x86_64__)
VORN_TARGET("avx2")
inline void PackLeftAvx2(std::size_t m, std::size_t k, const double* a, std::size_t lda, double* out) {
  PackLeftAs<6, V4>(m, k, a, lda, out);
}
VORN_TARGET("avx512f")
inline void PackLeftAvx512(std::size_t m, std::size_t k, const double* a, std::size_t lda, double* out) {
  PackLeftAs<8, V8>(m, k, a, lda, out);
}
#endif

// The rows and the columns of the kernel's tiles for isa, and its vectors' lanes.
inline std::size_t KernelRows(Isa isa) { return isa == Isa::kAvx512 ? 8 : isa == Isa::kAvx2 ? 6 : 4; }
inline std::size_t KernelCols(Isa isa) { return isa == Isa::kAvx512 ? 24 : isa == Isa::kAvx2 ? 8 : 4; }
inline std::size_t KernelLanes(Isa isa) { return isa == Isa::kAvx512 ? 8 : isa == Isa::kAvx2 ? 4 : 2; }
inline std::size_t KernelDepth(Isa isa, std::size_t k, bool in_order) {
  return isa == Isa::kAvx512 ? Depth<V8>(k, in_order)
         : isa == Isa::kAvx2 ? Depth<V4>(k, in_order)
                             : Depth<V2>(k, in_order);
}

// The k x n right operand of a product packed whole for isa's kernel, in
// panels of `panel` columns, for tasks that share the product (Prepacked::b):
// the layout that PackedProduct packs a panel in for itself, panel after
// panel, in the blocks of k (Depth) of shared units. It is packed in pieces,
// a block of k of one panel each, which tasks can share too. Packing only copies, so one copy of
// PackB serves every instruction set.
class RightPanels {
 public:
  RightPanels(Isa isa, std::size_t k, std::size_t n, std::size_t panel)
      : k(k),
        n(n),
        panel(panel),
        cols(KernelCols(isa)),
        depth(KernelDepth(isa, k, false)),
        stride(PanelStride(n, panel, cols, KernelLanes(isa))) {}

  // Elements of the whole packed operand.
  std::size_t Size() const { return Panels() * k * stride; }
  std::size_t Pieces() const { return Panels() * ((k + depth - 1) / depth); }

  // Packs piece q of b (row-major, ldb) into out, which holds Size() elements.
  void Pack(std::size_t q, const double* b, std::size_t ldb, double* out) const {
    const std::size_t blocks = (k + depth - 1) / depth, jc = q / blocks * panel, pc = q % blocks * depth;
    const std::size_t kc = std::min(depth, k - pc), nc = std::min(panel, n - jc);
    double* const to = out + (jc / panel * k + pc) * stride;
    switch (cols) {
      case 24:
        return PackB<24, 8>(kc, nc, b + pc * ldb + jc, ldb, to);
      case 8:
        return PackB<8, 4>(kc, nc, b + pc * ldb + jc, ldb, to);
      default:
        return PackB<4, 2>(kc, nc, b + pc * ldb + jc, ldb, to);
    }
  }

 private:
  std::size_t Panels() const { return (n + panel - 1) / panel; }

  std::size_t k, n, panel, cols, depth, stride;
};

// The m x k matrix a (row-major, lda) packed for isa's kernel, to be passed
// to Multiply or MultiplyBlocked in Prepacked::a for products with a as their
// left operand. Empty when m or k is 0.
inline ScratchArray<double> PackLeft(Isa isa, std::size_t m, std::size_t k, const double* a, std::size_t lda) {
  const std::size_t rows = KernelRows(isa), m_padded = (m + rows - 1) / rows * rows;
  if (m_padded * k == 0) return {};
  ScratchArray<double> out(m_padded * k);
  switch (isa) {
#if defined(__x86_64__)
    case Isa::kAvx512:
      PackLeftAvx512(m, k, a, lda, out.Data());
      break;
    case Isa::kAvx2:
      PackLeftAvx2(m, k, a, lda, out.Data());
      break;
#endif
    default:
      PackLeftBaseline(m, k, a, lda, out.Data());
  }
  return out;
}

// Small products skip packing: each row of C accumulates whole rows of B, one
// k at a time, which gives every element the same sequence of operations.
template <Accumulate FIRST>
void MultiplySmall(std::size_t m, std::size_t n, std::size_t k, const double* a, std::size_t lda,
                   const double* b, std::size_t ldb, double* c, std::size_t ldc) {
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

// Below this many products, packing costs more than it saves.
constexpr std::size_t kSmallProduct = 16384;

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
void Multiply(Isa isa, std::size_t m, std::size_t n, std::size_t k, const double* a, std::size_t lda,
              const double* b, std::size_t ldb, double* c, std::size_t ldc, const Prepacked& prepacked = {}) {
  // An empty result is done before any loop over its rows, however many.
  if (m == 0 || n == 0) return;
  if (m * n * k < kSmallProduct)
    MultiplySmall<FIRST>(m, n, k, a, lda, b, ldb, c, ldc);
  else
    MultiplyBlocked<FIRST>(isa, m, n, k, a, lda, b, ldb, c, ldc, InOrder{}, prepacked);
}

// When tasks share a product, its panels are cut so that each task gets
// about this many units: enough that the tasks run out of work within a small
// unit of each other, however the scheduler treats their threads ...
constexpr std::size_t kUnitsPerTask = 4;
// ... in panels no narrower than this, since every unit packs its rows of A
// for itself.
constexpr std::size_t kMinPanel = 96;

// The width of the panels of B when tasks share an m x n product: whole tiles
// of isa's kernel, at most kNc.
inline std::size_t SharedPanel(Isa isa, std::size_t m, std::size_t n, std::size_t tasks) {
  const std::size_t blocks = RowBlocks(m).Count(), cols = KernelCols(isa);
  const std::size_t panels = (kUnitsPerTask * tasks + blocks - 1) / blocks;
  const std::size_t width = std::max(kMinPanel, (n + panels - 1) / panels);
  return std::min(kNc, (width + cols - 1) / cols * cols);
}

// Below this many multiply-adds, the tasks of a product pack what they need of
// B for themselves: a second RunTasks call would cost more than it saves.
constexpr std::size_t kSharedPacking = std::size_t(1) << 21;

// C = A * B, each element of C from +0.0, by the tasks of the calling thread's
// RunTasks calls, as a product is evaluated inside a worker block. One task
// packs B as it goes (MultiplyBlocked), and so do the tasks of a small
// product, and those of a product of one row block (at most 24 rows), which
// reads each panel of B in one unit, so that they would share nothing.
// Otherwise they first pack all of B between them, a piece each at a time,
// since each would pack and then read a whole copy of its own: on many cores
// those copies, not the arithmetic, set the pace. Then they share the units,
// reading B from the one copy.
//
// The pieces and the units are claimed from counters (Claims), which order
// nothing. The packed B reaches the tasks of the second call through the
// first call's return, which publishes every task's writes to the caller,
// and the queue, which publishes the caller's to the tasks it queues; the
// units then write disjoint blocks of C, published back by the second return.
inline void MultiplyInTasks(Isa isa, std::size_t m, std::size_t n, std::size_t k, const double* a,
                            std::size_t lda, const double* b, std::size_t ldb, double* c, std::size_t ldc) {
  const std::size_t tasks = KARVEL::num_threads > 1 ? KARVEL::num_threads : 1;
  if (tasks == 1 || k == 0) return MultiplyBlocked<Accumulate::kFromZero>(isa, m, n, k, a, lda, b, ldb, c, ldc);
  if (m == 0 || n == 0) return;
  Claims pieces, units;
  const auto share = [&](const Prepacked& prepacked) {
    const std::function<void(int, int)> multiply = [&](int, int) {
      MultiplyBlocked<Accumulate::kFromZero>(isa, m, n, k, a, lda, b, ldb, c, ldc, [&units] { return units.Next(); },
                                             prepacked);
    };
    KARVEL::RunTasks(multiply);
  };
  if (m * n * k < kSharedPacking) return share({});
  const std::size_t panel = SharedPanel(isa, m, n, tasks);
  // All of B packed first would take 8 k elements for 1 x k by k x 1, where
  // each task's own panel takes a block of k.
  if (RowBlocks(m).Count() == 1) return share({nullptr, nullptr, panel});
  const RightPanels right(isa, k, n, panel);
  ScratchArray<double> packed(right.Size());
  const std::function<void(int, int)> pack = [&](int, int) {
    for (std::size_t q; (q = pieces.Next()) < right.Pieces();) right.Pack(q, b, ldb, packed.Data());
  };
  KARVEL::RunTasks(pack);
  share({nullptr, packed.Data(), panel});
}

}  // namespace vorn::gemm

#undef VORN_ASM_TILE

#endif
