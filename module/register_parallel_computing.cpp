#include "core/allocation.h"
#include "module/register.h"
#include "runtime/cpus.h"
#include "runtime/task_manager.h"

namespace py = pybind11;

namespace vorn {

// A handle on the one process-wide pool: it holds nothing itself, so every
// instance starts and stops the same workers.
//
// The pool has one worker per CPU the calling thread may run on, counted here,
// not per CPU of the machine: under taskset or in a container's cpuset, more
// spinning workers than CPUs would take turns on them, and every operation
// would wait for the worker that the scheduler left out.
class ParallelComputing {
 public:
  ParallelComputing() { KARVEL::num_threads = KARVEL::AllowedCpuCount(); }
};

void RegisterParallelComputing(py::module_& m) {
  m.def("NumThreads", [] { return KARVEL::num_threads; }, "Get number of threads used");
  py::class_<ParallelComputing>(m, "ParallelComputing")
      .def(py::init<>())
      // A start that fails stops the workers it did start before its error
      // goes on, so no worker is left spinning outside a block.
      .def("__enter__", [](ParallelComputing&) { KARVEL::StartWorkerThreads(); })
      // Returns None, so an exception raised in the block goes on after the
      // workers are joined.
      .def("__exit__", [](ParallelComputing&, py::object, py::object, py::object) {
        KARVEL::StopWorkerThreads();
        ReleaseKeptResults();
      });
}

}  // namespace vorn
