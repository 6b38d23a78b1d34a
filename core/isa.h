#ifndef VORN_CORE_ISA_H
#define VORN_CORE_ISA_H

// The instruction sets that vorn's kernels are compiled for, the vectors they
// compute in, and how a call picks the best one this processor runs. Every
// instruction set gives the same bits: none enables a fused multiply-add, and
// -ffp-contract=off keeps GCC from fusing anyway; an instruction set only
// picks the speed.

#include <cstring>

namespace vorn::gemm {

// Vectors of GCC's extension: element-wise operators, no intrinsics, so one
// kernel source is compiled once per instruction set (the full tiles of the
// AVX2 and AVX-512 product kernels also have the same steps written out in
// assembly).
typedef double V2 __attribute__((vector_size(16)));
typedef double V4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));

// A kernel's loops are inlined into a function compiled for one instruction
// set (RunFor, the product's instantiations), so that each copy uses its
// vectors: the functions and lambdas they are made of say so with this.
#define VORN_ALWAYS_INLINE __attribute__((always_inline))

// Unaligned loads and stores: memcpy is how to say so without aliasing tricks,
// and it compiles to one move instruction. No vector is passed or returned by
// value, here or anywhere in the kernels: a function that did would have an
// ABI that depends on the instruction set it is compiled for (GCC's -Wpsabi),
// and these templates are compiled for several.
template <typename V>
inline VORN_ALWAYS_INLINE void Load(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}
template <typename V>
inline VORN_ALWAYS_INLINE void Store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// The instruction sets with a kernel of their own, best last.
enum class Isa { kBaseline, kAvx2, kAvx512 };

// Compiles a function for isa.
#if defined(__x86_64__)
#define VORN_TARGET(isa) __attribute__((target(isa)))
#else
#define VORN_TARGET(isa)
#endif

// The best kernel this processor runs, chosen once.
inline Isa BestIsa() {
#if defined(__x86_64__)
  static const Isa best = __builtin_cpu_supports("avx512f") ? Isa::kAvx512
                          : __builtin_cpu_supports("avx2")  ? Isa::kAvx2
                                                            : Isa::kBaseline;
  return best;
#else
  return Isa::kBaseline;
#endif
}

// Runs body, a lambda marked always_inline, compiled for isa: the loops it
// inlines use the widest vectors the processor has, as the product kernel
// does. The instruction sets enable no fused multiply-add, and
// -ffp-contract=off keeps GCC from fusing anyway, so every isa gives the same bits.
#if defined(__x86_64__)
template <typename F>
VORN_TARGET("avx512f") void RunAvx512(const F& body) {
  body();
}
template <typename F>
VORN_TARGET("avx2") void RunAvx2(const F& body) {
  body();
}
#endif
template <typename F>
void RunFor(Isa isa, const F& body) {
  switch (isa) {
#if defined(__x86_64__)
    case Isa::kAvx512:
      return RunAvx512(body);
    case Isa::kAvx2:
      return RunAvx2(body);
#endif
    default:
      return body();
  }
}

}  // namespace vorn::gemm

#endif
