#include "runtime/cpus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include <sched.h>

namespace KARVEL {
namespace {

// The calling thread's own mask, narrowed to its first few allowed CPUs and
// put back afterwards, read as the module reads it.
class AllowedCpus : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0); }
  void TearDown() override { ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0); }

  cpu_set_t original;
};

TEST_P(AllowedCpus, CountTheThreadsAffinity) {
  const int wanted = GetParam();
  if (CPU_COUNT(&original) < wanted) GTEST_SKIP() << "this process may run on fewer CPUs";
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  for (int cpu = 0, taken = 0; taken < wanted; ++cpu) {
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &narrowed);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(narrowed), &narrowed), 0);
  EXPECT_EQ(AllowedCpuCount(), wanted);
}

INSTANTIATE_TEST_SUITE_P(Counts, AllowedCpus, ::testing::Values(1, 2, 3));

// A kernel that plays the affinity query: it refuses sets that cannot hold
// kernel_cpus CPUs, and otherwise allows every third CPU up to the last one,
// or fails with error.
struct FakeKernel {
  const char* name;
  int kernel_cpus;
  int error;
  unsigned fallback;
  int expected;
};

FakeKernel fake;

int FakeQuery(std::size_t set_size, cpu_set_t* set) {
  if (fake.error != 0) return fake.error;
  if (set_size < CPU_ALLOC_SIZE(fake.kernel_cpus)) return EINVAL;
  for (int cpu = 0; cpu < fake.kernel_cpus; ++cpu) {
    if (cpu % 3 == 0 || cpu == fake.kernel_cpus - 1) CPU_SET_S(cpu, set_size, set);
  }
  return 0;
}

int EveryThirdAndTheLast(int cpus) { return (cpus + 2) / 3 + ((cpus - 1) % 3 != 0); }

void PrintTo(const FakeKernel& kernel, std::ostream* out) { *out << kernel.name; }

class AllowedCpusOf : public ::testing::TestWithParam<FakeKernel> {};

TEST_P(AllowedCpusOf, GrowTheSetOrFallBack) {
  fake = GetParam();
  EXPECT_EQ(AllowedCpuCount(FakeQuery, fake.fallback), fake.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, AllowedCpusOf,
    ::testing::Values(FakeKernel{"Small", 15, 0, 15, EveryThirdAndTheLast(15)},
                      FakeKernel{"AllACpuSetHolds", CPU_SETSIZE, 0, 15, EveryThirdAndTheLast(CPU_SETSIZE)},
                      // The last CPU lies just past a set of 1024 or 8192: counted once the set grew.
                      FakeKernel{"OneMoreThanACpuSet", CPU_SETSIZE + 1, 0, 15, EveryThirdAndTheLast(CPU_SETSIZE + 1)},
                      FakeKernel{"Huge", 8192 + 1, 0, 15, EveryThirdAndTheLast(8192 + 1)},
                      // A kernel that never takes any size gives up, bounded.
                      FakeKernel{"RefusesEverySize", 1 << 30, 0, 15, 15}, FakeKernel{"NotPermitted", 15, EPERM, 15, 15},
                      FakeKernel{"NotPermittedNorTold", 15, EPERM, 0, 0}, FakeKernel{"NoCpuAllowed", 0, 0, 4, 4}),
    [](const ::testing::TestParamInfo<FakeKernel>& info) { return info.param.name; });

}  // namespace
}  // namespace KARVEL
