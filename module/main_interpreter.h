#ifndef VORN_MODULE_MAIN_INTERPRETER_H
#define VORN_MODULE_MAIN_INTERPRETER_H

#include <pybind11/pybind11.h>

namespace vorn {

// The runtime, its workers and the classes' fast paths are process-wide and
// belong to the main interpreter's objects; a module object in another
// interpreter would mix the two interpreters' types. So an import anywhere but
// in the main interpreter raises ImportError, and a later import in the main
// one gets the first module's names.

// Called first as the module is created: throws ImportError in a
// subinterpreter; returns true, with the first module's names in m, where the
// process made the module before, and m is then complete.
bool ImportedBefore(pybind11::module_& m);

// Called last: keeps the complete module's names for later imports.
void KeepFirstModule(const pybind11::module_& m);

}  // namespace vorn

#endif
