#ifndef VORN_MODULE_PICKLING_H
#define VORN_MODULE_PICKLING_H

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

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

// A state holds its count elements as the bytes of their binary64 values, in
// storage order.
inline pybind11::bytes ElementBytes(const double* data, std::size_t count) {
  return pybind11::bytes(reinterpret_cast<const char*>(data), count * sizeof(double));
}

// Runs before anything is allocated for a state of rows * cols elements, so a
// state claiming a huge size with too few bytes fails cleanly instead of
// allocating first. Divides rather than multiplies, which could wrap around.
inline void RequireElementBytes(const pybind11::bytes& bytes, std::size_t rows, std::size_t cols) {
  const auto available = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())) / sizeof(double);
  if (cols != 0 && available / cols < rows) throw std::runtime_error("should hold 8 bytes per element!");
}

// The first count elements of bytes that RequireElementBytes accepted.
inline void CopyElementBytes(const pybind11::bytes& bytes, double* out, std::size_t count) {
  if (count > 0) std::memcpy(out, PyBytes_AS_STRING(bytes.ptr()), count * sizeof(double));
}

}  // namespace vorn

#endif
