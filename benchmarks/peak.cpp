// vorn_peak: prints the GFLOP/s that one core reaches with a separate multiply
// and add on its widest vectors, the ceiling of the product kernel, which may
// not fuse them. The benchmark states its product rates as fractions of this.
//
//     vorn_peak      ->  "48.1 avx512"
//
// Sixteen accumulators (twelve with AVX2's sixteen registers) each take one
// step acc = acc + acc * c at a time: a multiply and an add, eight cycles of
// latency, while a round over all of them keeps both vector ports busy for
// twelve cycles or more. c is +0.0 hidden from the compiler, so the values
// never change and nothing is folded away.

#include <chrono>
#include <cstdio>

namespace {

typedef double V2 __attribute__((vector_size(16)));
typedef double V4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));

#pragma GCC diagnostic ignored "-Wpsabi"

// Short runs, about a millisecond each, so that some of them fall between the
// interruptions of a busy machine.
constexpr long kSteps = 1 << 16;

// Seconds for kSteps steps of CHAINS chains on vectors V; the sums are written
// to sink so that the loop cannot be dropped.
template <typename V, int CHAINS>
inline __attribute__((always_inline)) double Run(double* sink) {
  V acc[CHAINS];
  V c = V{};
  asm volatile("" : "+x"(c));
  for (int i = 0; i < CHAINS; ++i) acc[i] = V{} + (1.0 + i);
  const auto start = std::chrono::steady_clock::now();
  for (long s = 0; s < kSteps; ++s) {
#pragma GCC unroll 16
    for (int i = 0; i < CHAINS; ++i) acc[i] = acc[i] + acc[i] * c;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  V total = V{};
  for (int i = 0; i < CHAINS; ++i) total = total + acc[i];
  *sink = total[0];
  return seconds;
}

__attribute__((target("avx512f"))) double RunAvx512(double* sink) { return Run<V8, 16>(sink); }
__attribute__((target("avx2"))) double RunAvx2(double* sink) { return Run<V4, 12>(sink); }
double RunBaseline(double* sink) { return Run<V2, 12>(sink); }

}  // namespace

int main() {
  double (*run)(double*) = RunBaseline;
  const char* isa = "baseline";
  int lanes = 2, chains = 12;
  if (__builtin_cpu_supports("avx512f")) {
    run = RunAvx512, isa = "avx512", lanes = 8, chains = 16;
  } else if (__builtin_cpu_supports("avx2")) {
    run = RunAvx2, isa = "avx2", lanes = 4, chains = 12;
  }
  // The best of many runs over half a second: a run loses time to whatever
  // else runs, never gains it. The first runs also bring the core to the clock
  // it keeps under wide vector load, as it does during a product.
  double sink = 0.0, best = 1e30, spent = 0.0;
  while (spent < 0.5) {
    const double seconds = run(&sink);
    best = seconds < best ? seconds : best;
    spent += seconds;
  }
  const double flops = 2.0 * lanes * chains * static_cast<double>(kSteps);
  std::printf("%.2f %s\n", flops / best / 1e9, isa);
  return sink == -1.0;  // never: keeps the sums observable
}
