#include <pybind11/pybind11.h>

#include "module/register.h"
#include "runtime/task_manager.h"

namespace py = pybind11;

// Registration order is part of the interface: overloads of one name are tried
// in the order they were added.
PYBIND11_MODULE(vorn, m) {
  m.doc() = "Vorn module";
  m.def("NumThreads", [] { return KARVEL::num_threads; }, "Get number of threads used");
  vorn::RegisterParallelComputing(m);
  vorn::RegisterVector(m);
  vorn::RegisterMatrix(m);
}
