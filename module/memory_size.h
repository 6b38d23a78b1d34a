#ifndef VORN_MODULE_MEMORY_SIZE_H
#define VORN_MODULE_MEMORY_SIZE_H

#include <pybind11/pybind11.h>

#include <cstddef>

namespace vorn {

// __sizeof__ of an instance of a bound class whose native object T owns count
// doubles, as bytes, array.array and NumPy count what they own: the Python
// object as object.__sizeof__ gives it (so a subclass's own layout counts
// too), the native object its holder allocates, and the elements. Every Python
// vector and matrix owns its elements: reads through slices are copies, and
// what a buffer lends stays counted here, not by the borrower (NumPy counts
// the data of an array only where the array owns it). An instance that holds
// no native object reads as an empty one (module/uninitialised.h), and counts
// as one.
template <typename T>
std::size_t SizeOwning(const pybind11::object& self, std::size_t count) {
  const pybind11::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  return object_type.attr("__sizeof__")(self).template cast<std::size_t>() + sizeof(T) + count * sizeof(double);
}

}  // namespace vorn

#endif
