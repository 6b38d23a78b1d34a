#include "runtime/task_manager.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <concurrentqueue.h>

#include "runtime/trace.h"

namespace KARVEL {

// One call body(index, count) of a RunTasks call. A plain value copied through
// the queue, so nothing is allocated per task; body and finished live in the
// frame of the RunTasks call, which outlives all of its tasks.
class Task {
 public:
  std::int32_t index;
  std::int32_t count;
  const std::function<void(int, int)>* body;
  std::atomic<int>* finished;
};

int num_threads = 0;
std::atomic<bool> stop_requested{false};
std::vector<std::thread> worker_threads;
moodycamel::ConcurrentQueue<Task> task_queue;

namespace {

// Workers that were started and never stopped would otherwise outlive the
// queue they poll, and destroying their joinable std::threads would call
// std::terminate at exit. Defined after the queue, so it is destroyed first.
// A traced starter must still have stopped its workers itself: its record, a
// thread_local, is gone by the time static objects are destroyed.
struct StopWorkersAtExit {
  ~StopWorkersAtExit() { StopWorkerThreads(); }
} stop_workers_at_exit;

// A hint that this is a spin loop, so a spinning thread gives way to its
// hyper-thread sibling. Waiting never sleeps or yields: a task is picked up at
// once, at the price of a busy processor per participant.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Tasks of the participant's own RunTasks call come first, oldest first, so a
// caller works through its own loop before helping anyone else. A task of
// another call is run all the same: it carries its own body and counter.
bool TakeAndRunTask(moodycamel::ProducerToken& producer,
                    moodycamel::ConsumerToken& consumer) {
  Task task{};
  if (!task_queue.try_dequeue_from_producer(producer, task) &&
      !task_queue.try_dequeue(consumer, task)) {
    return false;
  }
  (*task.body)(task.index, task.count);
  // Publishes the body's writes to the waiting caller. Nothing may touch the
  // task after this: the caller's frame can be gone as soon as it counts n.
  task.finished->fetch_add(1, std::memory_order_seq_cst);
  return true;
}

void WorkerLoop(ThreadTrace* parent) {
  BeginWorkerTrace(parent);
  moodycamel::ProducerToken producer(task_queue);
  moodycamel::ConsumerToken consumer(task_queue);
  // The stop flag is checked between tasks only: a task once taken is run to
  // the end, and tasks still queued stay there for their callers to run.
  while (!stop_requested.load(std::memory_order_seq_cst)) {
    if (!TakeAndRunTask(producer, consumer)) SpinPause();
  }
  EndWorkerTrace(parent);
}

}  // namespace

void StartWorkerThreads() {
  stop_requested.store(false, std::memory_order_seq_cst);
  if (num_threads <= 0) return;
  for (int k = 0; k < num_threads; ++k) {
    // If a start fails, std::system_error leaves here and the workers started
    // so far stay in worker_threads for StopWorkerThreads.
    worker_threads.emplace_back(WorkerLoop, thread_trace.get());
  }
}

void StopWorkerThreads() {
  num_threads = 0;
  stop_requested.store(true, std::memory_order_seq_cst);
  for (std::thread& worker : worker_threads) worker.join();
  worker_threads.clear();
}

void RunTasks(const std::function<void(int i, int n)>& body) {
  // Per-call tokens: destroying the producer token hands its producer back to
  // the queue, so repeated calls reuse producers instead of adding new ones.
  moodycamel::ProducerToken producer(task_queue);
  moodycamel::ConsumerToken consumer(task_queue);
  std::atomic<int> finished{0};
  const int n = num_threads > 1 ? num_threads : 1;
  for (int i = 0; i < n; ++i) {
    // The queue refuses an item only when it cannot allocate; a task that was
    // never queued would be waited for forever, so the caller runs it now.
    if (!task_queue.enqueue(producer, Task{i, n, &body, &finished})) {
      body(i, n);
      finished.fetch_add(1, std::memory_order_seq_cst);
    }
  }
  while (finished.load(std::memory_order_seq_cst) < n) {
    if (!TakeAndRunTask(producer, consumer)) SpinPause();
  }
}

}  // namespace KARVEL
