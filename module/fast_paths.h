#ifndef VORN_MODULE_FAST_PATHS_H
#define VORN_MODULE_FAST_PATHS_H

#include <pybind11/pybind11.h>

namespace vorn {

// Points Matrix's subscript and add slots, and its T method, at code that
// takes the common cases (M[i, j] with plain ints, M[i, j] = x with a plain
// float or int, A + B of one shape, A.T() of a matrix) without the general
// overload dispatch, and hands every other case to the registered overloads
// unchanged.
//
// Preconditions: cls is the Matrix class, and T and every __getitem__,
// __setitem__ and __add__ overload are already registered on it. Registering
// one of those names later sets the attribute again, and CPython then puts its
// generic slot (or pybind11 its dispatcher) back, silently dropping the fast
// path; the add slot and T also call the functions registered when this runs.
// Call once.
//
// These reach past pybind11's public interface, so they hold only for the
// pybind11 versions that pyproject.toml pins; the reason stands at that pin.
void InstallMatrixFastPaths(pybind11::handle cls);

}  // namespace vorn

#endif
