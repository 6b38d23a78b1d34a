#ifndef VORN_CORE_CLAIMS_H
#define VORN_CORE_CLAIMS_H

#include <atomic>
#include <cstddef>

#include "runtime/task_manager.h"

namespace vorn {

// Hands out the numbers 0, 1, 2, ..., each to exactly one of the callers of
// Next, and to each caller in increasing order. The tasks of one RunTasks call
// share its work through one of these: each claims a piece (a chunk of rows,
// a unit of the product), computes it, and claims the next, until the numbers
// run past the work. So a task whose thread is preempted holds up only the
// piece it has claimed, while the others take the rest. A piece may wait only
// for pieces numbered before it (the blocks of a product in gemm/shared.h),
// which tasks have claimed and will finish.
//
// Memory ordering: the counter orders nothing but itself (a relaxed
// read-modify-write is enough for every number to go to one caller), and no
// data passes through it. The pieces' results reach the calling thread
// through RunTasks's completion counter, whose increment is every task's last
// act. The counter lives in the caller's frame, which RunTasks keeps alive
// until every task has returned.
//
// A claim comes between pieces: the place for a check that may end a long
// operation early (the product checks within its units as well). A Next that
// throws ends only its own task, and RunTasks throws once all have returned.
// The counter has a cache line to itself, away from the data that every task
// reads.
class alignas(64) Claims {
 public:
  // An interrupt ends the task here, between pieces.
  std::size_t Next() {
    KARVEL::CheckInterrupt();
    return next.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::size_t> next{0};
};

}  // namespace vorn

#endif
