#include "runtime/task_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/trace.h"
#include "tests/cpp/case_name.h"

namespace KARVEL {
namespace {

struct WorkerCount {
  const char* name;
  int num_threads;
};

// No workers, one, more than this machine has cores, and the hardware's own
// count (what ParallelComputing configures).
const WorkerCount kWorkerCounts[] = {
    {"None", 0},
    {"One", 1},
    {"Four", 4},
    {"Hardware", static_cast<int>(std::thread::hardware_concurrency())},
};

void PrintTo(const WorkerCount& count, std::ostream* out) { *out << count.name; }

class TaskManager : public ::testing::TestWithParam<WorkerCount> {
 protected:
  void SetUp() override { num_threads = GetParam().num_threads; }
  // Also leaves num_threads at 0 for whatever runs next.
  void TearDown() override { StopWorkerThreads(); }

  int Tasks() const { return std::max(1, GetParam().num_threads); }
};

struct Call {
  int i;
  int n;
  std::thread::id thread;
};

// Spins until all n calls of the current RunTasks are inside the body at once,
// which needs n threads taking tasks. The deadline turns a missing worker into
// a failure instead of a hang; it bounds nothing about speed.
std::function<void(int, int)> Rendezvous(std::atomic<int>& arrived, std::atomic<bool>& gave_up) {
  return [&arrived, &gave_up](int, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    arrived.fetch_add(1);
    while (arrived.load() < n) {
      if (std::chrono::steady_clock::now() > deadline) {
        gave_up = true;
        return;
      }
      // ThreadSanitizer guards each atomic with a lock of its own, and with
      // more threads than cores those that only look kept the last arrivals'
      // add waiting for over a minute (20 s quiet): yield between looks.
      std::this_thread::yield();
    }
  };
}

TEST_P(TaskManager, WithoutWorkersCallerRunsTasksInOrder) {
  std::vector<Call> calls;
  RunTasks([&calls](int i, int n) { calls.push_back({i, n, std::this_thread::get_id()}); });

  ASSERT_EQ(calls.size(), static_cast<size_t>(Tasks()));
  for (int k = 0; k < Tasks(); ++k) {
    EXPECT_EQ(calls[k].i, k);
    EXPECT_EQ(calls[k].n, Tasks());
    EXPECT_EQ(calls[k].thread, std::this_thread::get_id());
  }
}

TEST_P(TaskManager, WithWorkersRunsEveryTaskOnceAndWaitsForTheSlowest) {
  StartWorkerThreads();
  const int n = Tasks();
  for (int round = 0; round < 10; ++round) {
    // Plain ints, written by whichever thread runs task i: only RunTasks's
    // completion can make them visible here (ThreadSanitizer checks that too).
    std::vector<int> runs(n, 0);
    std::vector<int> wrong_n(n, 0);
    const int slowest = round % n;
    RunTasks([&](int i, int m) {
      if (i == slowest) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      wrong_n[i] += m != n;
      ++runs[i];
    });
    EXPECT_EQ(runs, std::vector<int>(n, 1)) << "round " << round;
    EXPECT_EQ(wrong_n, std::vector<int>(n, 0)) << "round " << round;
  }
}

TEST_P(TaskManager, TwoStartsRunTwiceTheWorkersAndOneStopJoinsThemAll) {
  const int per_start = GetParam().num_threads;
  // Every worker of a traced starter hands its record over just before it
  // ends, so the children count how many workers ran and finished.
  thread_trace = std::make_unique<ThreadTrace>(std::string());
  StartWorkerThreads();
  StartWorkerThreads();

  // One task more than there are workers: all can be in flight at once only if
  // every worker takes one, besides the caller.
  num_threads = 2 * per_start + 1;
  std::atomic<int> arrived{0};
  std::atomic<bool> gave_up{false};
  RunTasks(Rendezvous(arrived, gave_up));
  EXPECT_FALSE(gave_up);

  StopWorkerThreads();
  EXPECT_EQ(num_threads, 0);
  EXPECT_EQ(thread_trace->children.size(), static_cast<size_t>(2 * per_start));
  thread_trace.reset();
}

TEST_P(TaskManager, StopWithoutWorkersResetsTheCount) {
  StopWorkerThreads();
  EXPECT_EQ(num_threads, 0);

  std::vector<Call> calls;
  RunTasks([&calls](int i, int n) { calls.push_back({i, n, std::this_thread::get_id()}); });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].i, 0);
  EXPECT_EQ(calls[0].n, 1);
}

TEST_P(TaskManager, ConcurrentCallersEachGetTheirOwnTasksDone) {
  StartWorkerThreads();
  const int n = Tasks();
  constexpr int kCallers = 3;
  constexpr int kCallsEach = 40;
  std::vector<int> bad_calls(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&bad_calls, c, n] {
      for (int call = 0; call < kCallsEach; ++call) {
        std::vector<int> values(n, -1);
        RunTasks([&values, c, call](int i, int) { values[i] = 1000 * c + call + i; });
        for (int i = 0; i < n; ++i) bad_calls[c] += values[i] != 1000 * c + call + i;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(bad_calls, std::vector<int>(kCallers, 0));
}

// A throwing task, on a worker or on the caller, must not end the process or
// let RunTasks return while other tasks still use its frame. The slow task
// makes the caller wait on another thread's task after the throw.
TEST_P(TaskManager, AThrowingTaskReachesTheCallerAfterEveryTaskHasRun) {
  StartWorkerThreads();
  const int n = Tasks();
  for (int thrower = 0; thrower < n; ++thrower) {
    std::vector<int> runs(n, 0);
    const int slowest = (thrower + 1) % n;
    try {
      RunTasks([&](int i, int) {
        if (i == slowest) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++runs[i];
        if (i == thrower) throw std::bad_alloc();
      });
      ADD_FAILURE() << "no exception from task " << thrower;
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(runs, std::vector<int>(n, 1)) << "thrower " << thrower;
  }

  // With every task throwing, exactly one exception comes out, and the pool
  // still works afterwards.
  EXPECT_THROW(RunTasks([](int i, int) { throw std::runtime_error(std::to_string(i)); }), std::runtime_error);
  std::vector<int> runs(n, 0);
  RunTasks([&runs](int i, int) { ++runs[i]; });
  EXPECT_EQ(runs, std::vector<int>(n, 1));
}

// An interrupt check that says yes from its calls-th question on, and notes
// whether a worker ever asked it.
std::atomic<int> questions{0};
int questions_before_yes = 0;
std::thread::id asker;
std::atomic<bool> asked_elsewhere{false};

bool CountedInterruptCheck() {
  if (std::this_thread::get_id() != asker) asked_elsewhere = true;
  return ++questions > questions_before_yes;
}

class InterruptCheck {
 public:
  explicit InterruptCheck(int yes_after) {
    questions = 0;
    questions_before_yes = yes_after;
    asker = std::this_thread::get_id();
    asked_elsewhere = false;
    SetInterruptCheck(CountedInterruptCheck);
  }
  ~InterruptCheck() { SetInterruptCheck(nullptr); }
};

// Every task works in chunks with a check between them, as the matrix loops
// do; the caller is told to stop after a few questions. Each task still runs
// (and ends) once, the call throws Interrupted, only the calling thread was
// asked, and the runtime works as before afterwards.
TEST_P(TaskManager, AnInterruptStopsEveryTaskAtItsNextCheck) {
  const int n = Tasks();
  StartWorkerThreads();
  std::vector<std::atomic<int>> chunks(n), runs(n);
  {
    InterruptCheck check(3);
    EXPECT_THROW(RunTasks([&](int i, int) {
                   ++runs[i];
                   for (int chunk = 0; chunk < 1'000'000'000; ++chunk) {
                     CheckInterrupt();
                     ++chunks[i];
                   }
                 }),
                 Interrupted);
    EXPECT_FALSE(asked_elsewhere);
  }
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(runs[i], 1) << i;
    EXPECT_LT(chunks[i], 1'000'000'000) << i;
  }
  std::vector<int> again(n, 0);
  RunTasks([&again](int i, int) { ++again[i]; });
  EXPECT_EQ(again, std::vector<int>(n, 1));
}

// A call whose tasks never check is still cancelled when the caller is told
// to stop while it waits, and throws Interrupted once all have ended; with
// no interrupt, checking changes nothing.
TEST_P(TaskManager, AnInterruptWhileWaitingCancelsTheCall) {
  const int n = Tasks();
  StartWorkerThreads();
  std::atomic<int> finished{0};
  {
    InterruptCheck check(0);
    if (GetParam().num_threads > 1) {
      // The caller's tasks hold on until a worker has one, and the workers'
      // tasks until the caller, done with its own, has asked the check while
      // it waits for them: however the threads are scheduled, the caller
      // waits with a task in flight. The deadlines turn a missing worker or
      // a caller that never asks into a failure instead of a hang.
      const std::thread::id caller = std::this_thread::get_id();
      std::atomic<bool> worker_started{false};
      EXPECT_THROW(RunTasks([&](int, int) {
                     const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                     if (std::this_thread::get_id() == caller) {
                       while (!worker_started && std::chrono::steady_clock::now() < deadline) {
                       }
                     } else {
                       worker_started = true;
                       while (questions.load() == 0 && std::chrono::steady_clock::now() < deadline)
                         std::this_thread::yield();
                     }
                     ++finished;
                   }),
                   Interrupted);
    } else {
      // With a single task the caller waits, and so may be interrupted, only
      // when a worker took the task first.
      std::thread::id ran_on;
      bool interrupted = false;
      try {
        RunTasks([&](int, int) {
          ran_on = std::this_thread::get_id();
          ++finished;
        });
      } catch (const Interrupted&) {
        interrupted = true;
      }
      if (GetParam().num_threads == 0) {
        EXPECT_FALSE(interrupted);
      }
      if (interrupted) {
        EXPECT_NE(ran_on, std::this_thread::get_id());
      }
    }
  }
  EXPECT_EQ(finished, n);
  std::atomic<int> checked{0};
  RunTasks([&checked](int, int) {
    CheckInterrupt();
    ++checked;
  });
  EXPECT_EQ(checked, n);
}

TEST(TaskManagerInterrupt, OutsideRunTasksTheCheckThrowsOnTheCallingThread) {
  EXPECT_NO_THROW(CheckInterrupt());
  InterruptCheck check(1);
  EXPECT_NO_THROW(CheckInterrupt());
  EXPECT_THROW(CheckInterrupt(), Interrupted);
}

// A child forked while workers run has none of them: it starts from a clean
// state, its own workers and calls work, and it exits normally, while the
// parent's workers go on.
TEST(TaskManagerFork, AChildForkedWithWorkersRunningStartsClean) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked with threads running";
#endif
  num_threads = 2;
  // Forks at once: the fork waits until both workers are in their loop, past
  // the allocations of their start. A worker still starting could hold a lock
  // of the sanitizers' allocators, which, unlike the C library's, are not made
  // safe across fork, and the child's own workers would wait on it for ever.
  StartWorkerThreads();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int failures = 0;
    failures += num_threads != 0;
    std::vector<int> runs(2, 0);
    RunTasks([&runs](int i, int n) { runs[i] += n; });
    failures += runs != std::vector<int>{1, 0};
    num_threads = 2;
    StartWorkerThreads();
    std::atomic<int> calls{0};
    for (int round = 0; round < 100; ++round) RunTasks([&calls](int, int) { ++calls; });
    failures += calls != 200;
    StopWorkerThreads();
    // Not exit: LeakSanitizer would report what the child gave up of its
    // parent's pool (the workers' threads and the queue they polled), which
    // it gives up on purpose.
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(num_threads, 2);
  std::atomic<int> calls{0};
  RunTasks([&calls](int, int) { ++calls; });
  EXPECT_EQ(calls, 2);
  StopWorkerThreads();
}

// An enter without an exit: destroying a joinable std::thread would call
// std::terminate, so workers still running at exit must be stopped and joined.
TEST(TaskManagerAtExit, WorkersLeftRunningDoNotAbortTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        num_threads = 2;
        StartWorkerThreads();
        RunTasks([](int, int) {});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Takes every byte malloc can still give, under a limit on the address space
// at its current size, so that the next allocation fails. Only for a child
// process, which then ends.
void ExhaustMemory() {
  std::FILE* status = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (status == nullptr || std::fscanf(status, "%lu", &pages) != 1) std::_Exit(2);
  std::fclose(status);
  const rlim_t size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  const rlimit limit{size, RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  // Where the blocks are chained from: visible outside, or the compiler
  // could drop allocations that nothing reads.
  static void* volatile taken = nullptr;
  // Halving takes the large free blocks; then every small size on its own,
  // as the C library keeps freed small blocks in lists of one size each.
  for (std::size_t bytes = std::size_t(1) << 20; bytes > 4096; bytes /= 2) {
    while (void* block = std::malloc(bytes)) {
      *static_cast<void**>(block) = taken;
      taken = block;
    }
  }
  for (std::size_t bytes = 4096; bytes >= sizeof(void*); bytes -= sizeof(void*)) {
    while (void* block = std::malloc(bytes)) {
      *static_cast<void**>(block) = taken;
      taken = block;
    }
  }
}

// With no memory left for a producer of its own, RunTasks still runs every
// task, on the calling thread, instead of dereferencing the producer it could
// not have; and a block that cannot start throws the error a thread that
// cannot start gives (or std::bad_alloc, when even that error's message
// cannot be allocated) and leaves no worker behind. Returns what went wrong.
int CallAndStartWithoutMemory() {
  num_threads = 4;
  std::vector<int> runs(4, 0);
  const std::function<void(int, int)> body = [&runs](int i, int n) { runs[i] += n; };
  const std::vector<int> expected(4, 4);
  ExhaustMemory();
  RunTasks(body);
  int failures = runs != expected;
  try {
    StartWorkerThreads();
    failures += 10;
  } catch (const std::system_error& error) {
    failures += 100 * (error.code() != std::errc::resource_unavailable_try_again);
  } catch (const std::bad_alloc&) {
  }
  StopWorkerThreads();
  return failures;
}

TEST(TaskManagerOutOfMemory, CallsRunOnTheCallerAndStartsFailCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators reserve their address space up front";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(CallAndStartWithoutMemory()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(WorkerCounts, TaskManager, ::testing::ValuesIn(kWorkerCounts), vorn::test::CaseName());

}  // namespace
}  // namespace KARVEL
