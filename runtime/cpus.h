#ifndef VORN_RUNTIME_CPUS_H
#define VORN_RUNTIME_CPUS_H

#include <cstddef>

#include <sched.h>

namespace KARVEL {

// The number of CPUs the calling thread may run on: its affinity mask, which
// taskset, numactl, a container's or batch job's cpuset and
// sched_setaffinity narrow, and which the threads it starts inherit. On an
// unrestricted machine that is the hardware concurrency. When the mask cannot
// be read, the hardware concurrency, which is 0 if the system cannot tell
// either: a block then runs every task on its calling thread, as outside one.
int AllowedCpuCount();

// Asks for the calling thread's affinity mask in a set of set_size bytes, as
// sched_getaffinity(0, set_size, set) does, and returns 0 or the error number:
// EINVAL when the set is too small to hold every CPU the kernel knows of.
using AffinityQuery = int (*)(std::size_t set_size, cpu_set_t* set);

// AllowedCpuCount with the query and the fallback count given, so that a test
// can play a kernel with more CPUs than a cpu_set_t holds, or one that fails.
int AllowedCpuCount(AffinityQuery query, unsigned fallback);

}  // namespace KARVEL

#endif
