#ifndef VORN_RUNTIME_TASK_MANAGER_H
#define VORN_RUNTIME_TASK_MANAGER_H

#include <exception>
#include <functional>

namespace KARVEL {

class ThreadTrace;

// The configured worker count. Set by the ParallelComputing constructor to the
// CPUs the calling thread may run on (cpus.h) and reset to 0 by StopWorkerThreads. Only threads that
// call in from Python touch it, and they hold the interpreter lock; workers never
// read it, so it is a plain int.
extern int num_threads;

// Clears the stop flag, then starts num_threads spinning workers on top of any
// that already run, and returns once every one of them is in its loop. Throws
// std::system_error (resource_unavailable_try_again) if a thread cannot be
// started, or a worker cannot get the memory it needs before it takes tasks
// (that worker then ends of itself); before it throws it stops every worker,
// as StopWorkerThreads does, so that none is left spinning outside a block.
// If the calling thread owns a trace record (trace.h), each worker keeps one
// of its own and hands it over to the caller's record as it stops.
//
// A process forked while workers run starts its child with none: the child's
// copy of this state is reset as after StopWorkerThreads (num_threads 0, no
// workers) with an empty queue, since the workers' threads do not exist there.
// The parent's workers are untouched. A fork first waits until every worker
// started is past its start, in its loop, where it allocates nothing and holds
// no lock, so that forking is safe with any allocator.
void StartWorkerThreads();

// Sets num_threads to 0, raises the stop flag and joins every worker, whoever
// started it. A worker finishes the task it holds but does not drain the queue.
// On return every worker has ended, so a traced starter's children are final.
// Workers never stopped are stopped and joined at process exit or unload.
void StopWorkerThreads();

// Stops every worker, as StopWorkerThreads does, if any of them hands its
// trace record over to record: the record must not be gone before they are.
// A trace record calls it as it is destroyed.
void StopWorkersTracedBy(const ThreadTrace* record);

// Runs body(i, n) exactly once for every i in 0 .. n-1, where n = num_threads if
// that is above 1 and 1 otherwise, fixed when the call starts.
//
// The calls may run at the same time on the workers and on the calling thread, so
// a body may write only data that belongs to its own i. The caller runs tasks
// too, its own first, and spins until all n have finished: on return every call
// has returned and everything the calls wrote is visible (each task's
// sequentially consistent increment of the completion counter is its last act).
// With no workers and no other RunTasks in flight the calls run on the calling
// thread in increasing i. body is borrowed until the call returns.
//
// A body that throws ends only its own call: the other calls still run, and
// once all n have finished, RunTasks rethrows the first exception caught, on
// the calling thread, whichever thread threw it.
//
// A call can also be cancelled (see CheckInterrupt): it then still waits for
// every task, and throws Interrupted unless a body threw something else first.
void RunTasks(const std::function<void(int i, int n)>& body);

// The calling thread's number among the threads that take a block's tasks:
// 1 .. num_threads for the workers, numbered as they started, and 0 for any
// other thread. A worker keeps its number while it lives, so that a loop can
// give each thread the same part of its work call after call (RangeClaims).
int ThisParticipant();

// What CheckInterrupt and a cancelled RunTasks throw: the operation stopped
// part way, and whatever it was writing is incomplete.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// The question CheckInterrupt asks: has the user asked the operation under way
// to stop (in the module: a pending Ctrl-C)? It is only ever asked on a thread
// that is not a worker, the one that started the operation, between pieces of
// its work; asking may consume the request, which the asker must then keep
// for itself. Null, as at start, means never. Set it before any work runs.
void SetInterruptCheck(bool (*check)());

// Long loops call this between chunks of their work, every few milliseconds.
// It returns at once unless the operation should stop, and then throws
// Interrupted: on a worker, once the RunTasks call whose task it runs was
// cancelled; on any other thread, once the interrupt check says so, and then
// it cancels that thread's own RunTasks call as well, so that the other tasks
// stop at their next check. A thread that is helping with another caller's
// task when the check fires cancels its own call and lets the other run on.
void CheckInterrupt();

}  // namespace KARVEL

#endif
