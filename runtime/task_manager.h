#ifndef VORN_RUNTIME_TASK_MANAGER_H
#define VORN_RUNTIME_TASK_MANAGER_H

#include <functional>

namespace KARVEL {

// The configured worker count. Set by the ParallelComputing constructor to the
// hardware concurrency and reset to 0 by StopWorkerThreads. Only threads that
// call in from Python touch it, and they hold the interpreter lock; workers never
// read it, so it is a plain int.
extern int num_threads;

// Clears the stop flag, then starts num_threads spinning workers on top of any
// that already run. Throws std::system_error if a thread cannot be started; the
// workers started before it keep running until StopWorkerThreads. If the
// calling thread owns a trace record (trace.h), each worker keeps one of its
// own and hands it over to the caller's record as it stops.
void StartWorkerThreads();

// Sets num_threads to 0, raises the stop flag and joins every worker, whoever
// started it. A worker finishes the task it holds but does not drain the queue.
// On return every worker has ended, so a traced starter's children are final.
// Workers never stopped are stopped and joined at process exit or unload.
void StopWorkerThreads();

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
void RunTasks(const std::function<void(int i, int n)>& body);

}  // namespace KARVEL

#endif
