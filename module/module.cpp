#include <pybind11/pybind11.h>

#include "module/interrupt.h"
#include "module/main_interpreter.h"
#include "module/register.h"

// Registration order is part of the interface: overloads of one name are tried
// in the order they were added.
PYBIND11_MODULE(vorn, m) {
  if (vorn::ImportedBefore(m)) return;
  m.doc() = "Vorn module";
  vorn::RegisterParallelComputing(m);  // NumThreads, then ParallelComputing
  vorn::RegisterVector(m);
  vorn::RegisterMatrix(m);
  m.attr("__version__") = VORN_VERSION;
  vorn::RegisterExceptionTranslators();
  vorn::InstallInterruptCheck();
  vorn::KeepFirstModule(m);
}
