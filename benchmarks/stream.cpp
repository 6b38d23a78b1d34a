// vorn_stream: prints the memory bandwidth, in GB/s, that THREADS threads reach
// with STREAM's add, c[i] = a[i] + b[i], on three arrays of MIB MiB each, and
// the number of threads. By default there is one thread per CPU the process
// may run on, as many as a ParallelComputing pool has, and each array has
// 1 GiB: 32 times a 32 MiB L3, and each thread's part of the three still six
// times that on 15 threads. A virtual machine's cores may each sit beside a
// last-level cache of their own on the host, which smaller arrays then fit in
// part: with 128 MiB arrays, 15 threads of a 15-core virtual machine measured
// two to four times what they did with these. The benchmark states the
// memory-bound operations' rates as fractions of this figure.
//
//     vorn_stream          ->  "231.4 15"
//     vorn_stream 1        ->  "41.7 1"
//     vorn_stream 15 128   ->  the same with 128 MiB arrays
//
// Bytes are counted as STREAM counts them, 3 x 8 per element: two loads and
// one store. Plain stores first read each line of c into the cache (write
// allocate), so the memory moves a third more than is counted; the benchmark
// counts a vorn sum's bytes the same way, so the two figures compare like
// with like.

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runtime/cpus.h"

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

// Huge pages where the kernel grants them, as vorn's own large arrays ask for:
// the probe then pays the TLB misses that a result of vorn pays, no more.
double* NewArray(long elements) {
  // aligned_alloc wants a whole number of alignments.
  const std::size_t bytes = (elements * sizeof(double) + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, bytes);
  if (p == nullptr) {
    std::fprintf(stderr, "vorn_stream: out of memory\n");
    std::exit(1);
  }
  madvise(p, bytes, MADV_HUGEPAGE);
  return static_cast<double*>(p);
}

void Add(const double* __restrict a, const double* __restrict b, double* __restrict c, long begin, long end) {
  for (long i = begin; i < end; ++i) c[i] = a[i] + b[i];
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : KARVEL::AllowedCpuCount();
  threads = std::max(threads, 1);
  const long mib = argc > 2 ? std::max(std::atol(argv[2]), 1L) : 1024;
  const long elements = (mib << 20) / sizeof(double);
  double* const a = NewArray(elements);
  double* const b = NewArray(elements);
  double* const c = NewArray(elements);
  // Whole lines to each thread, so that no two of them store into one line.
  auto bound = [threads, elements](int t) { return elements / 8 * t / threads * 8; };

  // Each thread first touches its own part, where the kernel places its pages
  // nearest to it, then runs one pass each time the main thread (thread 0)
  // arrives at the barrier, and stops when it finds `stop` set there.
  std::barrier sync(threads);
  std::atomic<bool> stop{false};
  auto work = [&](int t) {
    const long begin = bound(t), end = bound(t + 1);
    std::fill(a + begin, a + end, 1.0);
    std::fill(b + begin, b + end, 2.0);
    std::fill(c + begin, c + end, 0.0);
    while (true) {
      sync.arrive_and_wait();
      if (stop.load(std::memory_order_relaxed)) return;
      Add(a, b, c, begin, end);
      sync.arrive_and_wait();
    }
  };
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) workers.emplace_back(work, t);

  // The best of many passes over at least half a second: a pass loses time to
  // whatever else runs, never gains it. The first pass is a warm-up.
  const long first = bound(0), last = bound(1);
  std::fill(a + first, a + last, 1.0);
  std::fill(b + first, b + last, 2.0);
  std::fill(c + first, c + last, 0.0);
  double best = 1e30, spent = 0.0;
  for (int pass = 0; pass < 10 || spent < 0.5; ++pass) {
    sync.arrive_and_wait();
    const auto start = std::chrono::steady_clock::now();
    Add(a, b, c, first, last);
    sync.arrive_and_wait();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (pass > 0) best = std::min(best, seconds), spent += seconds;
  }
  stop.store(true, std::memory_order_relaxed);
  sync.arrive_and_wait();
  for (auto& worker : workers) worker.join();

  const double bytes = 3.0 * sizeof(double) * static_cast<double>(elements);
  std::printf("%.1f %d\n", bytes / best / 1e9, threads);
  // Keeps the sums observable: every element must be 1 + 2.
  const bool right = c[0] == 3.0 && c[elements - 1] == 3.0 && c[elements / 2] == 3.0;
  free(a), free(b), free(c);
  return right ? 0 : 1;
}
