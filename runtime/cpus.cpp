#include "runtime/cpus.h"

#include <cerrno>
#include <memory>
#include <thread>

namespace KARVEL {

namespace {

int QueryOwnAffinity(std::size_t set_size, cpu_set_t* set) {
  return sched_getaffinity(0, set_size, set) == 0 ? 0 : errno;
}

struct FreeCpuSet {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// Far beyond any kernel's CPU limit (8192 today): it only bounds the growing
// of the set should a query keep asking for more.
constexpr int kMostCpus = 1 << 20;

}  // namespace

int AllowedCpuCount() { return AllowedCpuCount(QueryOwnAffinity, std::thread::hardware_concurrency()); }

int AllowedCpuCount(AffinityQuery query, unsigned fallback) {
  // The kernel refuses a set smaller than its own mask, whose size follows the
  // CPUs it could ever bring up, not those online: a cpu_set_t's CPU_SETSIZE
  // (1024) is too few on the largest machines, so the set doubles until it
  // fits.
  for (int cpus = CPU_SETSIZE; cpus <= kMostCpus; cpus *= 2) {
    const std::unique_ptr<cpu_set_t, FreeCpuSet> set(CPU_ALLOC(cpus));
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    const int error = query(size, set.get());
    if (error == EINVAL) continue;
    const int count = error == 0 ? CPU_COUNT_S(size, set.get()) : 0;
    if (count > 0) return count;
    break;
  }
  return static_cast<int>(fallback);
}

}  // namespace KARVEL
