#ifndef VORN_CORE_CLAIMS_H
#define VORN_CORE_CLAIMS_H

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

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

// Waits until count reaches target, as raised by the tasks that finish what
// they claimed: a task may wait only for numbers claimed before its own, each
// of which its claimant will finish, as long as nothing in them waits for a
// later one. It spins first, then yields, for the thread it waits for may
// need this CPU. The load acquires what the raising task wrote before its
// release.
inline void AwaitCount(const std::atomic<std::size_t>& count, std::size_t target) {
  for (int looks = 0; count.load(std::memory_order_acquire) < target; ++looks) {
    if (looks < 1024) {
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
}

// Hands out the numbers 0 .. count - 1, each to exactly one caller, from
// `parts` ranges of nearly equal length, one for each thread that takes a
// block's tasks (KARVEL::ThisParticipant): ForEach takes the numbers of its
// thread's own range first, then what is left of the others', in turn. A
// program that repeats an operation on the same operands, as a solver repeats
// its matrix-vector products, then has each thread read the same rows as the
// time before, still in its own caches: on 15 cores the product of a
// 4096 x 4096 matrix by a vector took 140 us so, and 360 in chunks claimed in
// turn, which fell to other threads each time. The range of a thread that got
// no task is shared by the others once theirs are done; an exhausted range
// costs a look, not a claim. Like Claims, an interrupt ends the task between
// numbers.
class RangeClaims {
 public:
  RangeClaims(std::size_t count, std::size_t parts) : count(count), parts(parts), next(parts) {}

  template <typename F>
  void ForEach(F&& f) {
    const std::size_t own = static_cast<std::size_t>(KARVEL::ThisParticipant());
    for (std::size_t j = 0; j < parts; ++j) {
      const std::size_t part = (own + j) % parts, begin = count * part / parts, end = count * (part + 1) / parts;
      std::atomic<std::size_t>& taken = next[part].taken;
      while (begin + taken.load(std::memory_order_relaxed) < end) {
        KARVEL::CheckInterrupt();
        const std::size_t number = begin + taken.fetch_add(1, std::memory_order_relaxed);
        if (number >= end) break;
        f(number);
      }
    }
  }

 private:
  struct alignas(64) Range {
    std::atomic<std::size_t> taken{0};
  };
  std::size_t count, parts;
  std::vector<Range> next;
};

}  // namespace vorn

#endif
