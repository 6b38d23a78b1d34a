#ifndef VORN_MODULE_INTERRUPT_H
#define VORN_MODULE_INTERRUPT_H

#include <pybind11/pybind11.h>

#include "runtime/task_manager.h"

namespace vorn {

// Lets long operations notice Ctrl-C: the runtime asks between pieces of the
// calling thread's work whether the interpreter has one pending, taking it if
// so. Call once, as the module is created.
void InstallInterruptCheck();

// Hands a Ctrl-C that the check took back to the interpreter, as if it had
// just arrived; does nothing if none was taken.
void GiveBackInterrupt();

// Runs an operation that Ctrl-C may stop. Stopped, it leaves no result and its
// operands untouched, and once every task has ended the Python signal
// handlers run (arbitrary Python code, so never while a task is in flight):
// what they raise, normally KeyboardInterrupt, is raised here. A handler that
// returns without raising asked for the program to go on, so the operation
// runs again from the start. Every operation that reaches RunTasks or the
// elimination goes through here.
template <typename F>
auto Interruptible(F&& operation) -> decltype(operation()) {
  for (;;) {
    try {
      return operation();
    } catch (const KARVEL::Interrupted&) {
      GiveBackInterrupt();
      if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    } catch (...) {
      // Failed for another reason after the check took a Ctrl-C: it is the
      // interpreter's again, to handle once this exception is on its way.
      GiveBackInterrupt();
      throw;
    }
  }
}

}  // namespace vorn

#endif
