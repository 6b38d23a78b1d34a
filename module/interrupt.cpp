#include "module/interrupt.h"

#include <csignal>

namespace vorn {

namespace {

// Only ever touched by the thread that holds the interpreter lock: the check
// runs on the thread that started the operation, never on a worker.
bool interrupt_taken = false;

// True once on the main thread after a Ctrl-C reached a Python handler;
// elsewhere always false. Cheap enough to ask every few milliseconds.
bool TakeInterrupt() {
  if (!PyOS_InterruptOccurred()) return false;
  interrupt_taken = true;
  return true;
}

}  // namespace

void InstallInterruptCheck() { KARVEL::SetInterruptCheck(TakeInterrupt); }

void GiveBackInterrupt() {
  if (!interrupt_taken) return;
  interrupt_taken = false;
  PyErr_SetInterruptEx(SIGINT);
}

}  // namespace vorn
