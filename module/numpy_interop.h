#ifndef VORN_MODULE_NUMPY_INTEROP_H
#define VORN_MODULE_NUMPY_INTEROP_H

#include <pybind11/pybind11.h>

namespace vorn {

// NumPy turns any operand it can read into an array (a Matrix through its
// buffer, a Vector through its positions), so np.float64(2.0) * A would be an
// elementwise array where 2.0 * A is a Matrix, and a later product with it
// silently elementwise too. A class whose __array_ufunc__ is None makes
// NumPy's operators return NotImplemented, so Python asks the vorn operand,
// and makes NumPy's ufuncs refuse it with TypeError. np.asarray(A) still views
// the matrix's storage. Needs no NumPy at build or run time.
inline void DeferToVornInNumPy(pybind11::handle cls) { pybind11::setattr(cls, "__array_ufunc__", pybind11::none()); }

}  // namespace vorn

#endif
