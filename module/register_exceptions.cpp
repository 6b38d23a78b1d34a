#include <pybind11/pybind11.h>

#include <exception>
#include <stdexcept>

#include "module/interrupt.h"
#include "module/register.h"
#include "runtime/task_manager.h"

namespace py = pybind11;

namespace vorn {

void RegisterExceptionTranslators() {
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const KARVEL::Interrupted&) {
      // Every operation that can be interrupted handles it itself; this only
      // keeps a Ctrl-C from turning into some other error if one does not.
      GiveBackInterrupt();
      if (PyErr_CheckSignals() == 0) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const std::runtime_error&) {
      // pybind11 reports a Python object it could not allocate as a
      // runtime_error, while the interpreter's MemoryError is still pending:
      // that MemoryError is what the caller sees.
      if (PyErr_Occurred() == nullptr || !PyErr_ExceptionMatches(PyExc_MemoryError)) throw;
    }
  });
}

}  // namespace vorn
