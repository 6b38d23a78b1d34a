#include <pybind11/pybind11.h>

#include <stdexcept>

#include "module/interrupt.h"
#include "module/register.h"
#include "runtime/task_manager.h"

namespace py = pybind11;

namespace {

// The runtime, its workers and the classes' fast paths are process-wide and
// belong to the main interpreter's objects; a module object in another
// interpreter would mix the two interpreters' types.
void RequireMainInterpreter() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main())
    throw py::import_error("vorn can only be imported in the main interpreter, not in a subinterpreter");
}

void RegisterExceptionTranslators() {
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const KARVEL::Interrupted&) {
      // Every operation that can be interrupted handles it itself; this only
      // keeps a Ctrl-C from turning into some other error if one does not.
      vorn::GiveBackInterrupt();
      if (PyErr_CheckSignals() == 0) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const std::runtime_error&) {
      // pybind11 reports a Python object it could not allocate as a
      // runtime_error, while the interpreter's MemoryError is still pending:
      // that MemoryError is what the caller sees.
      if (PyErr_Occurred() == nullptr || !PyErr_ExceptionMatches(PyExc_MemoryError)) throw;
    }
  });
}

// The first module's namespace, for the life of the process.
PyObject* first_namespace = nullptr;

}  // namespace

// Registration order is part of the interface: overloads of one name are tried
// in the order they were added.
PYBIND11_MODULE(vorn, m) {
  RequireMainInterpreter();
  // The interpreter would otherwise keep a copy of the first module's
  // namespace and hand it to every later import, in any interpreter, without
  // asking this function again; with a state size of 0 instead of -1 it asks
  // each time, so that another interpreter is refused above. The classes
  // exist once per process, so a later import in the main interpreter (after
  // del sys.modules["vorn"]) gets the first module's names, as the copy
  // would have given it.
  PyModule_GetDef(m.ptr())->m_size = 0;
  if (first_namespace != nullptr) {
    if (PyDict_Update(PyModule_GetDict(m.ptr()), first_namespace) != 0) throw py::error_already_set();
    return;
  }
  m.doc() = "Vorn module";
  m.def("NumThreads", [] { return KARVEL::num_threads; }, "Get number of threads used");
  vorn::RegisterParallelComputing(m);
  vorn::RegisterVector(m);
  vorn::RegisterMatrix(m);
  m.attr("__version__") = VORN_VERSION;
  RegisterExceptionTranslators();
  vorn::InstallInterruptCheck();
  first_namespace = Py_NewRef(PyModule_GetDict(m.ptr()));
}
