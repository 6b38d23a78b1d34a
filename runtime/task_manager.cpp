#include "runtime/task_manager.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

#include <concurrentqueue.h>

#include "runtime/trace.h"

namespace KARVEL {

// Everything here but num_threads is this file's own.
namespace {

// What the tasks of one RunTasks call share. It lives in the frame of the call,
// which outlives all of its tasks.
class Call {
 public:
  explicit Call(const std::function<void(int, int)>& body) : body(body) {}

  // Runs task i of n and then counts it finished, even if it threw: the caller
  // must never return while a task can still touch its frame. The first
  // exception is kept for the caller to rethrow; later ones are dropped.
  void Run(int i, int n);

  const std::function<void(int, int)>& body;
  std::atomic<int> finished{0};
  // Set once the call is to stop early; tasks read it between their chunks.
  // Relaxed: it only hurries the tasks along, and the caller learns how they
  // ended through finished, as always.
  std::atomic<bool> cancelled{false};
  std::mutex error_mutex;
  std::exception_ptr error;
};

// One call body(index, count) of a RunTasks call. A task travels through the
// queue by value: enqueueing copies it into the queue's own storage, and
// dequeueing copies it out to the thread that runs it, so nothing is allocated
// per task. Only the Call it points to is shared, and that lives in the
// caller's frame until every task has run.
struct Task {
  std::int32_t index;
  std::int32_t count;
  Call* call;
};

}  // namespace

// The process-wide state: the worker count, the pool and its queue, and each
// thread's place in the calls it runs.
int num_threads = 0;

namespace {

// The call whose task this thread is running, and the innermost RunTasks call
// this thread is the caller of; both null outside them.
thread_local Call* running_call = nullptr;
thread_local Call* own_call = nullptr;
// Workers never ask the interrupt check: it belongs to the starting threads.
thread_local bool is_worker = false;
// This worker's number among its block's participants (ThisParticipant).
thread_local int participant = 0;

bool (*interrupt_check)() = nullptr;

// Asks the workers to leave their loop; see WorkerLoop for when they look.
// It carries no data: starting a thread and joining it order everything the
// workers share with their starter, so a relaxed flag would be correct. Its
// stores are sequentially consistent all the same, like the completion
// counter's increments, so that every atomic here that is more than a hint
// (cancelled, a hint, is relaxed) takes part in one total order, and no
// argument about a weaker order is needed. That costs nothing worth counting:
// a store as workers start and stop, and a load that on x86 is a plain move,
// in a loop that spins anyway.
std::atomic<bool> stop_requested{false};
// Workers started and not yet in their loop. A worker's start allocates (its
// tokens, the C library's and the C++ runtime's per-thread state), and a
// process forked while a thread holds an allocator's lock gives its child
// that lock held for ever: the C library's malloc guards against that, but not
// every allocator does (a sanitizer's does not). So a fork waits until the
// count is back to 0; from then on every worker only spins, holding nothing.
// A worker's decrement comes after all of its start, and its starter waits
// for it too, so that a worker that could not start is known before the
// block begins.
std::atomic<int> workers_starting{0};
// Workers of the current start that could not get what they need, and ended.
std::atomic<int> workers_failed{0};
std::vector<std::thread> worker_threads;
// The trace record each worker hands its own over to, in start order.
std::vector<const ThreadTrace*> worker_parents;
moodycamel::ConcurrentQueue<Task> task_queue;

// Asks the interrupt check for the calling thread's own operation.
bool InterruptRequested() { return !is_worker && interrupt_check != nullptr && interrupt_check(); }

// Call::Run
void Call::Run(int i, int n) {
  Call* const outer = running_call;
  running_call = this;
  {
    try {
      body(i, n);
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
    }
  }
  running_call = outer;
  // Publishes the body's writes, and the error, to the waiting caller.
  // Nothing may touch the call after this: its frame can be gone as soon
  // as the caller counts n.
  finished.fetch_add(1, std::memory_order_seq_cst);
}

// The forking thread is never a worker, and holds nothing a worker's start
// needs: the C library takes its malloc locks after the fork handlers have run.
// It sleeps until the last one is in: a starter that yielded in a loop instead,
// beside workers polling the queue, left a thread still starting without a core
// until the next scheduler tick, and a block's start took 4 ms instead of 0.7.
void WaitForStartingWorkers() {
  for (int left; (left = workers_starting.load(std::memory_order_seq_cst)) > 0;) {
    workers_starting.wait(left, std::memory_order_seq_cst);
  }
}

// In a forked child only the forking thread exists. The workers' std::thread
// objects can be neither joined nor destroyed (they are joinable), so they are
// leaked, and the queue may hold whatever a worker was halfway through when
// the parent forked, so a fresh one is built over it, the old one leaked too:
// destroying it would walk that state. glibc's malloc is usable here, as its
// own fork handlers have run before these.
void ResetInForkedChild() {
  // Built over the old vector, which leaks with its threads: this allocates
  // nothing, in a child that may be short of memory.
  new (&worker_threads) std::vector<std::thread>();
  worker_parents.clear();
  num_threads = 0;
  stop_requested.store(false, std::memory_order_seq_cst);
  workers_starting.store(0, std::memory_order_seq_cst);
  new (&task_queue) moodycamel::ConcurrentQueue<Task>();
}

struct ResetInForkedChildren {
  ResetInForkedChildren() { pthread_atfork(WaitForStartingWorkers, nullptr, ResetInForkedChild); }
} reset_in_forked_children;

// Workers that were started and never stopped would otherwise outlive the
// queue they poll, and destroying their joinable std::threads would call
// std::terminate at exit. Defined after the queue, so it is destroyed first.
// A traced starter must still have stopped its workers itself: its record, a
// thread_local, is gone by the time static objects are destroyed.
struct StopWorkersAtExit {
  ~StopWorkersAtExit() { StopWorkerThreads(); }
} stop_workers_at_exit;

// A hint that this is a spin loop, so a spinning thread gives way to its
// hyper-thread sibling. Waiting never sleeps: a task is picked up at once, at
// the price of a busy processor per participant.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How many times in a row an idle worker finds nothing before it starts to
// yield; see WorkerLoop.
constexpr int kLooksBeforeYielding = 256;

// Tasks of the participant's own RunTasks call come first, oldest first, so a
// caller works through its own loop before helping anyone else. A task of
// another call is run all the same: it carries its own body and counter.
bool TakeAndRunTask(moodycamel::ProducerToken& producer, moodycamel::ConsumerToken& consumer) {
  Task task{};
  if (!task_queue.try_dequeue_from_producer(producer, task) && !task_queue.try_dequeue(consumer, task)) {
    return false;
  }
  task.call->Run(task.index, task.count);
  return true;
}

// Memory a worker takes from its own heap and gives back just before the
// first use of its thread-local storage, so that the allocations of that use
// find room there; far more than they take, and well below the sizes that the
// C library serves from, and returns to, the system directly.
constexpr std::size_t kStartRoom = std::size_t(16) << 10;

// Everything a worker needs before it takes a task, got while its starter
// waits. False if something could not be had: the worker then ends, and its
// start fails. A library loaded after its process began, as this one and the
// C++ runtime are into Python, has its thread-local storage allocated on
// each thread's first use, and the C library ends the process if that
// allocation fails. So that first use (this library's, and the C++ runtime's
// exception state, which any task that throws needs) comes here, right after
// the room for it was there to be had, and not in a task under memory
// pressure. Nothing here is thread_local with a destructor: registering one
// takes memory too, and failing to is the end of the process as well.
bool StartWorker(const moodycamel::ProducerToken& producer, ThreadTrace* parent, int number) {
  // A token whose producer could not be allocated has none to dequeue from.
  if (!producer.valid()) return false;
  void* const room = std::malloc(kStartRoom);
  if (room == nullptr) return false;
  std::free(room);
  is_worker = true;
  participant = number;
  static_cast<void>(std::uncaught_exceptions());
  try {
    BeginWorkerTrace(parent);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void WorkerLoop(ThreadTrace* parent, int number) {
  moodycamel::ProducerToken producer(task_queue);
  moodycamel::ConsumerToken consumer(task_queue);
  const bool started = StartWorker(producer, parent, number);
  if (!started) workers_failed.fetch_add(1, std::memory_order_seq_cst);
  workers_starting.fetch_sub(1, std::memory_order_seq_cst);
  workers_starting.notify_all();
  if (!started) return;
  // The queue is empty until the block begins, and polling it while the others
  // start only takes their cores: until then this worker just yields.
  while (workers_starting.load(std::memory_order_seq_cst) > 0 && !stop_requested.load(std::memory_order_seq_cst)) {
    std::this_thread::yield();
  }
  // The stop flag is checked between tasks only: a task once taken is run to
  // the end, and tasks still queued stay there for their callers to run.
  //
  // A worker idle for a while yields its processor between looks. A block has
  // one thread more than CPUs, its caller, and an operation one task per
  // worker, so one participant is always idle: spinning all along, it took its
  // share of a CPU from a busy one, which capped a long product near
  // H / (H + 1) of linear (restricted to 2 CPUs, 1.2x its speed outside a
  // block, yielding 1.7x; on 1 CPU 0.5x, yielding 1.0x). On a CPU that nobody
  // else wants the yield returns at once, so the worker still never sleeps. It
  // spins first, though, for some 13 us of looks (50 ns each on Zen 5), longer
  // than the gap between two operations a program runs back to back: yielding
  // at once, a worker done with its task could lose its CPU to another process
  // just before the next operation came, which made products of n = 256 in a
  // block on a loaded host 15-25 % slower.
  int idle_looks = 0;
  while (!stop_requested.load(std::memory_order_seq_cst)) {
    if (TakeAndRunTask(producer, consumer)) {
      idle_looks = 0;
    } else if (++idle_looks < kLooksBeforeYielding) {
      SpinPause();
    } else {
      std::this_thread::yield();
    }
  }
  EndWorkerTrace(parent);
}

// How every start that fails reports it, memory or threads: what the thread
// library says when it cannot start a thread.
[[noreturn]] void ThrowStartFailure() {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void StartWorkers() {
  stop_requested.store(false, std::memory_order_seq_cst);
  if (num_threads <= 0) return;
  ThreadTrace* const parent = ThisThreadsTrace();
  const auto more = static_cast<std::size_t>(num_threads);
  // Room for every worker's entries first, so that a started worker is always
  // listed with its parent.
  try {
    worker_threads.reserve(worker_threads.size() + more);
    worker_parents.reserve(worker_parents.size() + more);
  } catch (const std::bad_alloc&) {
    ThrowStartFailure();
  }
  workers_failed.store(0, std::memory_order_seq_cst);
  for (std::size_t k = 0; k < more; ++k) {
    // If a start fails, std::system_error leaves here and the workers started
    // so far stay in worker_threads, for StartWorkerThreads to stop.
    workers_starting.fetch_add(1, std::memory_order_seq_cst);
    try {
      worker_threads.emplace_back(WorkerLoop, parent, static_cast<int>(worker_threads.size()) + 1);
    } catch (const std::bad_alloc&) {
      // The thread's own state could not be allocated: no thread started.
      workers_starting.fetch_sub(1, std::memory_order_seq_cst);
      ThrowStartFailure();
    } catch (...) {
      workers_starting.fetch_sub(1, std::memory_order_seq_cst);
      throw;
    }
    worker_parents.push_back(parent);
  }
  WaitForStartingWorkers();
  if (workers_failed.load(std::memory_order_seq_cst) != 0) ThrowStartFailure();
}

}  // namespace

void StartWorkerThreads() {
  // A start that fails part way would leave the workers started so far
  // spinning outside any block, for the life of the process: all are stopped
  // before the error goes on, and operations run on the calling thread.
  try {
    StartWorkers();
  } catch (...) {
    StopWorkerThreads();
    throw;
  }
}

void StopWorkerThreads() {
  num_threads = 0;
  stop_requested.store(true, std::memory_order_seq_cst);
  for (std::thread& worker : worker_threads) worker.join();
  worker_threads.clear();
  worker_parents.clear();
}

void StopWorkersTracedBy(const ThreadTrace* record) {
  // A worker's own record is nobody's parent, and a worker must not join.
  if (is_worker) return;
  for (const ThreadTrace* parent : worker_parents) {
    if (parent == record) return StopWorkerThreads();
  }
}

int ThisParticipant() { return participant; }

void SetInterruptCheck(bool (*check)()) { interrupt_check = check; }

void CheckInterrupt() {
  Call* const running = running_call;
  if (running != nullptr && running->cancelled.load(std::memory_order_relaxed)) throw Interrupted();
  if (!InterruptRequested()) return;
  if (own_call != nullptr) own_call->cancelled.store(true, std::memory_order_relaxed);
  // Outside any task, or in a task of its own call, this thread stops now;
  // another caller's task is finished first.
  if (running == own_call) throw Interrupted();
}

void RunTasks(const std::function<void(int i, int n)>& body) {
  // Per-call tokens: destroying the producer token hands its producer back to
  // the queue, so repeated calls reuse producers instead of adding new ones.
  moodycamel::ProducerToken producer(task_queue);
  moodycamel::ConsumerToken consumer(task_queue);
  Call call(body);
  Call* const outer = own_call;
  own_call = &call;
  const int n = num_threads > 1 ? num_threads : 1;
  for (int i = 0; i < n; ++i) {
    // The queue refuses an item only when it cannot allocate, and a token gets
    // no producer when that cannot be allocated; a task that was never queued
    // would be waited for forever, so the caller runs it now.
    if (!producer.valid() || !task_queue.enqueue(producer, Task{i, n, &call})) call.Run(i, n);
  }
  while (call.finished.load(std::memory_order_seq_cst) < n) {
    if (TakeAndRunTask(producer, consumer)) continue;
    // Waiting for the workers is a piece of the caller's work like any other.
    if (!call.cancelled.load(std::memory_order_relaxed) && InterruptRequested())
      call.cancelled.store(true, std::memory_order_relaxed);
    SpinPause();
  }
  own_call = outer;
  if (call.error) std::rethrow_exception(call.error);
  if (call.cancelled.load(std::memory_order_relaxed)) throw Interrupted();
}

}  // namespace KARVEL
