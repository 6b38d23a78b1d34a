#ifndef VORN_MODULE_REGISTER_H
#define VORN_MODULE_REGISTER_H

#include <pybind11/pybind11.h>

namespace vorn {

void RegisterParallelComputing(pybind11::module_& m);
void RegisterVector(pybind11::module_& m);
void RegisterMatrix(pybind11::module_& m);

// Ctrl-C and allocation failures as the Python errors they are.
void RegisterExceptionTranslators();

}  // namespace vorn

#endif
