#include "module/main_interpreter.h"

namespace py = pybind11;

namespace vorn {

namespace {

// The first module's namespace, for the life of the process.
PyObject* first_namespace = nullptr;

}  // namespace

bool ImportedBefore(py::module_& m) {
  if (PyInterpreterState_Get() != PyInterpreterState_Main())
    throw py::import_error("vorn can only be imported in the main interpreter, not in a subinterpreter");
  // The interpreter would otherwise keep a copy of the first module's
  // namespace and hand it to every later import, in any interpreter, without
  // asking the module's init function again; with a state size of 0 instead
  // of -1 it asks each time, so that another interpreter is refused above.
  // The classes exist once per process, so a later import in the main
  // interpreter (after del sys.modules["vorn"]) gets the first module's
  // names, as the copy would have given it.
  PyModule_GetDef(m.ptr())->m_size = 0;
  if (first_namespace == nullptr) return false;
  if (PyDict_Update(PyModule_GetDict(m.ptr()), first_namespace) != 0) throw py::error_already_set();
  return true;
}

void KeepFirstModule(const py::module_& m) { first_namespace = Py_NewRef(PyModule_GetDict(m.ptr())); }

}  // namespace vorn
