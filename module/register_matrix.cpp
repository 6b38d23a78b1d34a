#include <stdexcept>
#include <string>
#include <tuple>

#include "core/expression.h"
#include "core/inverse.h"
#include "core/matrix.h"
#include "core/matrix_vector.h"
#include "core/vector.h"
#include "module/fast_paths.h"
#include "module/interrupt.h"
#include "module/keys.h"
#include "module/matrix_common.h"
#include "module/memory_size.h"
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

std::string Shape(const View& m) { return "(" + std::to_string(m.Height()) + ", " + std::to_string(m.Width()) + ")"; }

// Shapes that do not fit would make the kernels read outside an operand.
void RequireSameShape(const View& a, const View& b) {
  if (!SameShape(a, b)) throw py::value_error("matrix shapes do not match: " + Shape(a) + " + " + Shape(b));
}

void RequireProductShapes(const View& a, const View& b) {
  if (a.Width() != b.Height()) throw py::value_error("matrix shapes do not match: " + Shape(a) + " * " + Shape(b));
}

void RequireVectorSize(const View& a, const Vec& v) {
  if (a.Width() != v.Size())
    throw py::value_error("matrix and vector sizes do not match: " + Shape(a) + " * " + std::to_string(v.Size()));
}

// A single index i as the range i .. i+1, for writes through the block view.
Range RowRange(const Mat& m, int i) {
  const std::size_t row = CheckedRow(m, i);
  return {row, row + 1};
}
Range ColRange(const Mat& m, int j) {
  const std::size_t col = CheckedCol(m, j);
  return {col, col + 1};
}

View Block(const Mat& m, Range rows, Range cols) { return m.Rows(rows.first, rows.next).Cols(cols.first, cols.next); }

py::tuple MatrixState(const Mat& m) {
  return py::make_tuple(m.Height(), m.Width(), ElementBytes(m.Data(), m.Height() * m.Width()));
}

// Every check runs before the matrix is allocated; the columns are converted
// before the rows.
Mat MatrixFromState(const py::tuple& state) {
  if (state.size() != 3) throw std::runtime_error("should be a 3-tuple!");
  const auto cols = state[1].cast<std::size_t>();
  const auto rows = state[0].cast<std::size_t>();
  const py::bytes bytes = state[2];
  RequireElementBytes(bytes, rows, cols);
  Mat m(rows, cols);
  CopyElementBytes(bytes, m.Data(), rows * cols);
  return m;
}

// The binding layer's own getbuffer: it fills the buffer description below,
// but gives strides and shape together or neither, and never checks the order
// a consumer asks for.
getbufferproc describe_buffer = nullptr;

// A consumer gets what it asks for and nothing more, the way CPython's own
// exporters (array.array, memoryview) do it: shape only with PyBUF_ND, strides
// only with PyBUF_STRIDES, the format only with PyBUF_FORMAT. Without PyBUF_ND
// the buffer is one dimension of len bytes, with itemsize still 8 (NumPy gives
// ndim 0 there, which the protocol reserves for a scalar). The storage is
// always C contiguous; Fortran order only where the two agree, which is
// exactly where CPython's PyBuffer_IsContiguous says so: one row, one column
// or no elements. Anything else would have the consumer read the matrix
// transposed, so it gets BufferError, as from memoryview.
int GetBuffer(PyObject* obj, Py_buffer* view, int flags) {
  if (describe_buffer(obj, view, flags | PyBUF_STRIDES | PyBUF_FORMAT) != 0) return -1;
  if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && PyBuffer_IsContiguous(view, 'F') == 0) {
    const Py_ssize_t rows = view->shape[0];
    const Py_ssize_t cols = view->shape[1];
    PyBuffer_Release(view);
    PyErr_Format(PyExc_BufferError,
                 "only a matrix with one row, one column or no elements is Fortran contiguous, not (%zd, %zd)", rows,
                 cols);
    return -1;
  }
  if ((flags & PyBUF_FORMAT) != PyBUF_FORMAT) view->format = nullptr;
  if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES) view->strides = nullptr;
  if ((flags & PyBUF_ND) != PyBUF_ND) {
    view->ndim = 1;
    view->shape = nullptr;
  }
  return 0;
}

// Runs before the type is readied, so that the type's __buffer__ calls
// GetBuffer too, and every subclass inherits it. The binding layer has set its
// own getbuffer by then (for the versions pyproject.toml pins); should it ever
// not, the import fails here rather than a buffer request later.
void HonourBufferRequests(PyHeapTypeObject* type) {
  describe_buffer = type->as_buffer.bf_getbuffer;
  if (describe_buffer == nullptr) py::pybind11_fail("Matrix: the binding layer set no getbuffer to wrap");
  type->as_buffer.bf_getbuffer = GetBuffer;
}

}  // namespace

void RegisterMatrix(py::module_& m) {
  py::class_<Mat> cls(m, "Matrix", py::buffer_protocol(), py::custom_type_setup(HonourBufferRequests));
  cls.def(py::init<std::size_t, std::size_t>(), py::arg("rows"), py::arg("cols"), "Create a matrix of given size")

      // Reads give new objects. Integers are checked before any slice is
      // resolved, and the row before the column.
      .def("__getitem__",
           [](const Mat& self, std::tuple<int, int> key) {
             const ElementPosition at = CheckedElement(self, std::get<0>(key), std::get<1>(key));
             return self(at.row, at.col);
           })
      .def("__getitem__",
           [](const Mat& self, std::tuple<int, py::slice> key) {
             const std::size_t row = CheckedRow(self, std::get<0>(key));
             const SliceRange cols = ResolveSlice(std::get<1>(key), self.Width());
             return Vec(self.Row(row).SubView(cols.start, cols.length, cols.step));
           })
      .def("__getitem__",
           [](const Mat& self, std::tuple<py::slice, int> key) {
             const std::size_t col = CheckedCol(self, std::get<1>(key));
             const SliceRange rows = ResolveSlice(std::get<0>(key), self.Height());
             return Vec(self.Col(col).SubView(rows.start, rows.length, rows.step));
           })
      // A block ignores the steps: only the resolved start and stop count.
      .def("__getitem__",
           [](const Mat& self, std::tuple<py::slice, py::slice> key) {
             const Range rows = RangeOf(ResolveSlice(std::get<0>(key), self.Height()));
             const Range cols = RangeOf(ResolveSlice(std::get<1>(key), self.Width()));
             return Evaluate(Block(self, rows, cols));
           })

      // Writes through a slice fill the contiguous range it spans: steps are
      // not applied.
      .def("__setitem__",
           [](Mat& self, std::tuple<int, int> key, double value) {
             const ElementPosition at = CheckedElement(self, std::get<0>(key), std::get<1>(key));
             self(at.row, at.col) = value;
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
      .def("__setitem__", [](Mat& self, std::tuple<py::slice, py::slice> key, double value) {
        const Range rows = RangeOf(ResolveSlice(std::get<0>(key), self.Height()));
        const Range cols = RangeOf(ResolveSlice(std::get<1>(key), self.Width()));
        Block(self, rows, cols) = value;
      });

  // Plain methods, not operators: an unsupported operand raises TypeError
  // rather than handing over to the other operand. Each product is one
  // function under both names, so the reflected form computes the same as the
  // forward one, with self on the left.
  const auto scaled = [](const Mat& self, double s) { return Evaluate(s * self); };
  const auto product = [](const Mat& self, const Mat& other) {
    RequireProductShapes(self, other);
    return Evaluate(self * other);
  };
  const auto vector_product = [](const Mat& self, const Vec& v) {
    RequireVectorSize(self, v);
    return Interruptible([&] { return self * v; });
  };
  cls.def("__add__",
          [](const Mat& self, const Mat& other) {
            RequireSameShape(self, other);
            return Evaluate(self + other);
          })
      .def("__mul__", scaled)
      .def("__rmul__", scaled)
      .def("__mul__", product)
      .def("__rmul__", product)
      .def("__mul__", vector_product)
      .def("__rmul__", vector_product)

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
          "T", [](const Mat& self) { return Transposed(self); }, "Return the transpose of the matrix")
      .def_property_readonly(
          "shape", [](const Mat& self) { return std::make_tuple(self.Height(), self.Width()); },
          "Get matrix shape as tuple[rows, cols]")
      .def_property_readonly("nrows", &Mat::Height, "Return the number of rows of the matrix")
      .def_property_readonly("ncols", &Mat::Width, "Return the number of cols of the matrix")

      // Consumers see the matrix's own array; its storage is never replaced,
      // so the buffer stays valid while the object lives.
      .def_buffer([](Mat& self) {
        return py::buffer_info(self.Data(), sizeof(double), py::format_descriptor<double>::format(), 2,
                               {self.Height(), self.Width()}, {self.Width() * sizeof(double), sizeof(double)});
      })
      .def(py::pickle(&MatrixState, &MatrixFromState))
      .def("__reduce_ex__", &ReduceWithState);
  InstallMatrixFastPaths(cls);
  DeferToVornInNumPy(cls);
  cls.def("__sizeof__", [](const py::object& self) {
    const Mat& m = self.cast<const Mat&>();
    return SizeOwning<Mat>(self, m.Height() * m.Width());
  });
  LendEmptyObjectsToUninitialisedInstances<Mat>();
}

}  // namespace vorn
