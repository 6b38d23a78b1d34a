#include "module/fast_paths.h"

#include <cstdint>
#include <string>

#include "core/expression.h"
#include "core/matrix.h"
#include "module/matrix_common.h"

namespace py = pybind11;

namespace vorn {

namespace {

using Mat = Matrix<double>;

// The Python matrix that make() returns, or null with the Python error set
// from what it threw, as a registered function would leave them.
template <class Make>
PyObject* NewMatrixOrError(Make make) {
  try {
    return py::cast(make()).release().ptr();
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

// M[i, j] and M[i, j] = x with plain ints and a float are what loops over
// elements do, and the general overload dispatch costs several times the
// access itself. The type's subscript slots take that one case directly, with
// the same checks and messages as the registered overloads, and hand every
// other key and value to the overloads unchanged.
binaryfunc generic_subscript = nullptr;
objobjargproc generic_assign_subscript = nullptr;

// The matrix behind self and the position that key names, or null when the key
// is not a pair of plain ints that fit 32 bits (the overloads then decide).
Mat* ElementKey(PyObject* self, PyObject* key, int& i, int& j) {
  if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2) return nullptr;
  PyObject* items[2] = {PyTuple_GET_ITEM(key, 0), PyTuple_GET_ITEM(key, 1)};
  int* out[2] = {&i, &j};
  for (int k = 0; k < 2; ++k) {
    if (!PyLong_CheckExact(items[k])) return nullptr;
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(items[k], &overflow);
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) return nullptr;
    *out[k] = static_cast<int>(value);
  }
  py::detail::type_caster<Mat> caster;
  if (!caster.load(self, false)) return nullptr;
  return static_cast<Mat*>(caster.value);
}

PyObject* Subscript(PyObject* self, PyObject* key) {
  int i, j;
  if (Mat* matrix = ElementKey(self, key, i, j)) {
    try {
      const ElementPosition at = CheckedElement(*matrix, i, j);
      return PyFloat_FromDouble((*matrix)(at.row, at.col));
    } catch (const py::index_error& error) {
      PyErr_SetString(PyExc_IndexError, error.what());
      return nullptr;
    }
  }
  return generic_subscript(self, key);
}

// A plain float or int value as the overloads would convert it, or false.
bool ElementValue(PyObject* value, double& out) {
  if (value == nullptr) return false;
  if (PyFloat_CheckExact(value)) {
    out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  if (!PyLong_CheckExact(value)) return false;
  out = PyLong_AsDouble(value);
  if (out == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();  // too large for a double: the overloads report it
    return false;
  }
  return true;
}

int AssignSubscript(PyObject* self, PyObject* key, PyObject* value) {
  int i, j;
  double x;
  if (ElementValue(value, x)) {
    if (Mat* matrix = ElementKey(self, key, i, j)) {
      try {
        const ElementPosition at = CheckedElement(*matrix, i, j);
        (*matrix)(at.row, at.col) = x;
        return 0;
      } catch (const py::index_error& error) {
        PyErr_SetString(PyExc_IndexError, error.what());
        return -1;
      }
    }
  }
  return generic_assign_subscript(self, key, value);
}

// A + B of two matrices of one shape is what loops over small matrices do,
// and there the overload dispatch costs about as much as the sum. The type's
// add slot computes that case directly and hands every other one, errors
// included, to the registered overloads. Python calls the slot for B + A too,
// when only A is a matrix: Matrix has no __radd__, so that is NotImplemented.
PyObject* add_overloads = nullptr;  // Matrix.__add__, kept for the process's life

PyObject* Add(PyObject* a, PyObject* b) {
  const PyNumberMethods* number = Py_TYPE(a)->tp_as_number;
  if (number == nullptr || number->nb_add != Add) Py_RETURN_NOTIMPLEMENTED;
  if (Py_TYPE(a) == Py_TYPE(b)) {
    py::detail::type_caster<Mat> left, right;
    if (left.load(a, false) && right.load(b, false)) {
      const Mat& x = *static_cast<const Mat*>(left.value);
      const Mat& y = *static_cast<const Mat*>(right.value);
      if (SameShape(x, y)) return NewMatrixOrError([&] { return Evaluate(x + y); });
    }
  }
  return PyObject_CallFunctionObjArgs(add_overloads, a, b, nullptr);
}

// Through pybind11's dispatcher, A.T() of a 4 x 4 matrix took 1.6 times as
// long as NumPy's a.T.copy(); called directly, a quarter less (1.08 against
// 0.82 us, in one process). The method stays a builtin function under an
// instance method, as pybind11 makes it, with the same name, doc and module.
// It transposes what the registered T's own caster accepts and hands anything
// else, with its errors, to the registered function.
PyObject* transpose_overloads = nullptr;  // the registered T's function, kept for the process's life

PyObject* Transpose(PyObject*, PyObject* self) {
  py::detail::type_caster<Mat> caster;
  if (!caster.load(self, false)) return PyObject_CallOneArg(transpose_overloads, self);
  return NewMatrixOrError([&] { return Transposed(*static_cast<const Mat*>(caster.value)); });
}

void InstallTranspose(py::handle cls) {
  const py::object registered_method = cls.attr("__dict__")["T"];
  if (!PyInstanceMethod_Check(registered_method.ptr())) return;  // not as the pin makes it: keep it
  const py::object registered =
      py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(registered_method.ptr()));
  static const std::string doc = py::str(registered.attr("__doc__"));
  static PyMethodDef def = {"T", reinterpret_cast<PyCFunction>(Transpose), METH_O, doc.c_str()};
  const py::object module = registered.attr("__module__");
  const py::object self = registered.attr("__self__");
  const py::object function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&def, self.ptr(), module.ptr()));
  if (!function) throw py::error_already_set();
  const py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
  if (!method) throw py::error_already_set();
  transpose_overloads = registered.inc_ref().ptr();
  py::setattr(cls, "T", method);
}

}  // namespace

void InstallMatrixFastPaths(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  PyMappingMethods* mapping = type->tp_as_mapping;
  generic_subscript = mapping->mp_subscript;
  generic_assign_subscript = mapping->mp_ass_subscript;
  mapping->mp_subscript = Subscript;
  mapping->mp_ass_subscript = AssignSubscript;
  add_overloads = py::object(cls.attr("__add__")).release().ptr();
  type->tp_as_number->nb_add = Add;
  InstallTranspose(cls);
}

}  // namespace vorn
