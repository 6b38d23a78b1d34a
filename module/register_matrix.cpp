#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>

#include "core/expression.h"
#include "core/inverse.h"
#include "core/matrix.h"
#include "core/vector.h"
#include "module/interrupt.h"
#include "module/keys.h"
#include "module/numpy_interop.h"
#include "module/pickling.h"
#include "module/register.h"
#include "module/text.h"
#include "module/uninitialised.h"

namespace py = pybind11;

namespace vorn {

namespace {

using Mat = Matrix<double>;
using View = MatrixView<double>;
using Vec = Vector<double>;

constexpr const char* kRowRange = "matrix row out of range";
constexpr const char* kColRange = "matrix col out of range";

std::string Shape(const View& m) {
  return "(" + std::to_string(m.Height()) + ", " + std::to_string(m.Width()) + ")";
}

bool SameShape(const View& a, const View& b) { return a.Height() == b.Height() && a.Width() == b.Width(); }

// Shapes that do not fit would make the kernels read outside an operand.
void RequireSameShape(const View& a, const View& b) {
  if (!SameShape(a, b))
    throw py::value_error("matrix shapes do not match: " + Shape(a) + " + " + Shape(b));
}

void RequireProductShapes(const View& a, const View& b) {
  if (a.Width() != b.Height())
    throw py::value_error("matrix shapes do not match: " + Shape(a) + " * " + Shape(b));
}

void RequireVectorSize(const View& a, const Vec& v) {
  if (a.Width() != v.Size())
    throw py::value_error("matrix and vector sizes do not match: " + Shape(a) + " * " +
                          std::to_string(v.Size()));
}

// A single index i as the range i .. i+1, for writes through the block view.
Range RowRange(const Mat& m, int i) {
  const std::size_t row = CheckedPosition(i, m.Height(), kRowRange);
  return {row, row + 1};
}
Range ColRange(const Mat& m, int j) {
  const std::size_t col = CheckedPosition(j, m.Width(), kColRange);
  return {col, col + 1};
}

View Block(const Mat& m, Range rows, Range cols) {
  return m.Rows(rows.first, rows.next).Cols(cols.first, cols.next);
}

py::tuple MatrixState(const Mat& m) {
  const auto* bytes = reinterpret_cast<const char*>(m.Data());
  return py::make_tuple(m.Height(), m.Width(),
                        py::bytes(bytes, m.Height() * m.Width() * sizeof(double)));
}

// Every check runs before the matrix is allocated; the columns are converted
// before the rows.
Mat MatrixFromState(const py::tuple& state) {
  if (state.size() != 3) throw std::runtime_error("should be a 3-tuple!");
  const auto cols = state[1].cast<std::size_t>();
  const auto rows = state[0].cast<std::size_t>();
  const py::bytes bytes = state[2];
  const auto available = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())) / sizeof(double);
  if (cols != 0 && available / cols < rows) throw std::runtime_error("should hold 8 bytes per element!");
  Mat m(rows, cols);
  if (rows * cols > 0) std::memcpy(m.Data(), PyBytes_AS_STRING(bytes.ptr()), rows * cols * sizeof(double));
  return m;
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
      const std::size_t row = CheckedPosition(i, matrix->Height(), kRowRange);
      const std::size_t col = CheckedPosition(j, matrix->Width(), kColRange);
      return PyFloat_FromDouble((*matrix)(row, col));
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
        const std::size_t row = CheckedPosition(i, matrix->Height(), kRowRange);
        const std::size_t col = CheckedPosition(j, matrix->Width(), kColRange);
        (*matrix)(row, col) = x;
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
      if (SameShape(x, y)) {
        try {
          return py::cast(Interruptible([&] { return Mat(x + y); })).release().ptr();
        } catch (...) {
          py::detail::try_translate_exceptions();
          return nullptr;
        }
      }
    }
  }
  return PyObject_CallFunctionObjArgs(add_overloads, a, b, nullptr);
}

void InstallFastPaths(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  PyMappingMethods* mapping = type->tp_as_mapping;
  generic_subscript = mapping->mp_subscript;
  generic_assign_subscript = mapping->mp_ass_subscript;
  mapping->mp_subscript = Subscript;
  mapping->mp_ass_subscript = AssignSubscript;
  add_overloads = py::object(cls.attr("__add__")).release().ptr();
  type->tp_as_number->nb_add = Add;
}

}  // namespace

void RegisterMatrix(py::module_& m) {
  py::class_<Mat> cls(m, "Matrix", py::buffer_protocol());
  cls
      .def(py::init<std::size_t, std::size_t>(), py::arg("rows"), py::arg("cols"),
           "Create a matrix of given size")

      // Reads give new objects. Integers are checked before any slice is
      // resolved, and the row before the column.
      .def("__getitem__",
           [](const Mat& self, std::tuple<int, int> key) {
             const std::size_t row = CheckedPosition(std::get<0>(key), self.Height(), kRowRange);
             const std::size_t col = CheckedPosition(std::get<1>(key), self.Width(), kColRange);
             return self(row, col);
           })
      .def("__getitem__",
           [](const Mat& self, std::tuple<int, py::slice> key) {
             const std::size_t row = CheckedPosition(std::get<0>(key), self.Height(), kRowRange);
             const SliceRange cols = ResolveSlice(std::get<1>(key), self.Width());
             return Vec(self.Row(row).SubView(cols.start, cols.length, cols.step));
           })
      .def("__getitem__",
           [](const Mat& self, std::tuple<py::slice, int> key) {
             const std::size_t col = CheckedPosition(std::get<1>(key), self.Width(), kColRange);
             const SliceRange rows = ResolveSlice(std::get<0>(key), self.Height());
             return Vec(self.Col(col).SubView(rows.start, rows.length, rows.step));
           })
      // A block ignores the steps: only the resolved start and stop count.
      .def("__getitem__",
           [](const Mat& self, std::tuple<py::slice, py::slice> key) {
             const Range rows = RangeOf(ResolveSlice(std::get<0>(key), self.Height()));
             const Range cols = RangeOf(ResolveSlice(std::get<1>(key), self.Width()));
             return Interruptible([&] { return Mat(Block(self, rows, cols)); });
           })

      // Writes through a slice fill the contiguous range it spans: steps are
      // not applied.
      .def("__setitem__",
           [](Mat& self, std::tuple<int, int> key, double value) {
             const std::size_t row = CheckedPosition(std::get<0>(key), self.Height(), kRowRange);
             const std::size_t col = CheckedPosition(std::get<1>(key), self.Width(), kColRange);
             self(row, col) = value;
           })
      .def("__setitem__",
           [](Mat& self, std::tuple<int, py::slice> key, double value) {
             const Range rows = RowRange(self, std::get<0>(key));
             const Range cols = RangeOf(ResolveSlice(std::get<1>(key), self.Width()));
             Block(self, rows, cols) = value;
           })
      .def("__setitem__",
           [](Mat& self, std::tuple<py::slice, int> key, double value) {
             const Range cols = ColRange(self, std::get<1>(key));
             const Range rows = RangeOf(ResolveSlice(std::get<0>(key), self.Height()));
             Block(self, rows, cols) = value;
           })
      .def("__setitem__",
           [](Mat& self, std::tuple<py::slice, py::slice> key, double value) {
             const Range rows = RangeOf(ResolveSlice(std::get<0>(key), self.Height()));
             const Range cols = RangeOf(ResolveSlice(std::get<1>(key), self.Width()));
             Block(self, rows, cols) = value;
           })

      // Plain methods, not operators: an unsupported operand raises TypeError
      // rather than handing over to the other operand. The reflected forms
      // compute the same as the forward ones, with self on the left.
      .def("__add__",
           [](const Mat& self, const Mat& other) {
             RequireSameShape(self, other);
             return Interruptible([&] { return Mat(self + other); });
           })
      .def("__mul__", [](const Mat& self, double s) { return Interruptible([&] { return Mat(s * self); }); })
      .def("__rmul__", [](const Mat& self, double s) { return Interruptible([&] { return Mat(s * self); }); })
      .def("__mul__",
           [](const Mat& self, const Mat& other) {
             RequireProductShapes(self, other);
             return Interruptible([&] { return Mat(self * other); });
           })
      .def("__rmul__",
           [](const Mat& self, const Mat& other) {
             RequireProductShapes(self, other);
             return Interruptible([&] { return Mat(self * other); });
           })
      .def("__mul__",
           [](const Mat& self, const Vec& v) {
             RequireVectorSize(self, v);
             return self * v;
           })
      .def("__rmul__",
           [](const Mat& self, const Vec& v) {
             RequireVectorSize(self, v);
             return self * v;
           })

      // At least one character and ", " per element, and "\n " per row.
      .def("__str__",
           [](const Mat& self) { return Text(self, TextLength(self.Height(), TextLength(self.Width(), 3, 2), 0)); })
      .def(
          "I",
          [](const Mat& self) {
            if (self.Height() != self.Width())
              throw py::value_error("only a square matrix has an inverse, not " + Shape(self));
            return Interruptible([&] { return Inverse(self); });
          },
          "Return the inverse of the matrix")
      .def(
          "T", [](const Mat& self) { return Interruptible([&] { return Mat(self.Transpose()); }); },
          "Return the transpose of the matrix")
      .def_property_readonly(
          "shape", [](const Mat& self) { return std::make_tuple(self.Height(), self.Width()); },
          "Get matrix shape as tuple[rows, cols]")
      .def_property_readonly("nrows", &Mat::Height, "Return the number of rows of the matrix")
      .def_property_readonly("ncols", &Mat::Width, "Return the number of cols of the matrix")

      // Consumers see the matrix's own array; its storage is never replaced,
      // so the buffer stays valid while the object lives.
      .def_buffer([](Mat& self) {
        return py::buffer_info(self.Data(), sizeof(double), py::format_descriptor<double>::format(), 2,
                               {self.Height(), self.Width()},
                               {self.Width() * sizeof(double), sizeof(double)});
      })
      .def(py::pickle(&MatrixState, &MatrixFromState))
      .def("__reduce_ex__", &ReduceWithState);
  InstallFastPaths(cls);
  DeferToVornInNumPy(cls);
  LendEmptyObjectsToUninitialisedInstances<Mat>();
}

}  // namespace vorn
