#ifndef VORN_TESTS_CPP_WORKERS_H
#define VORN_TESTS_CPP_WORKERS_H

// How a test's RunTasks calls are set up, as a row of its table of cases: the
// task count, and whether workers take the tasks or the calling thread runs
// them all. With as many workers as cores, one of the threads that take tasks
// is always without a core; with twice as many, most are, and the tasks'
// claims interleave in every way.

#include <algorithm>
#include <ostream>
#include <thread>

namespace vorn::test {

struct Workers {
  const char* name;
  int num_threads;
  bool start;
};

inline void PrintTo(const Workers& workers, std::ostream* out) { *out << workers.name; }

inline const int kHardwareThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

}  // namespace vorn::test

#endif
