#ifndef VORN_MODULE_PICKLING_H
#define VORN_MODULE_PICKLING_H

#include <pybind11/pybind11.h>

namespace vorn {

// What pickle and copy would do anyway for protocol 2 and up: make a fresh
// instance with cls.__new__ and hand it the state. Protocols 0 and 1 would
// otherwise go through copyreg's reconstruction from a base class, which a
// bound class does not survive (the interpreter aborts); with this, every
// protocol takes the same route.
inline pybind11::tuple ReduceWithState(const pybind11::object& self, int /*protocol*/) {
  return pybind11::make_tuple(pybind11::module_::import("copyreg").attr("__newobj__"),
                              pybind11::make_tuple(pybind11::type::of(self)), self.attr("__getstate__")());
}

}  // namespace vorn

#endif
