#ifndef VORN_MODULE_UNINITIALISED_H
#define VORN_MODULE_UNINITIALISED_H

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <typeinfo>

namespace vorn {

// An instance made by __new__ alone (cls.__new__(cls), or one whose
// __setstate__ failed) holds no native object, and pybind11 lends its methods
// fresh storage of the class's size instead, uninitialised: they would read
// garbage sizes and a wild pointer. Zeroed, the storage reads as an empty
// vector or matrix without an array, on which every method is defined. pybind11
// releases it with the plain sized operator delete and never runs a destructor
// on it, so it must come from the plain operator new. Call after the class is
// registered. Uses pybind11's detail namespace: see the pin in pyproject.toml.
template <typename T>
void LendEmptyObjectsToUninitialisedInstances() {
  pybind11::detail::get_type_info(typeid(T))->operator_new = [](std::size_t size) {
    void* storage = ::operator new(size);
    std::memset(storage, 0, size);
    return storage;
  };
}

}  // namespace vorn

#endif
