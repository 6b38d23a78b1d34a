#include <stdexcept>
#include <string>

#include "core/vector.h"
#include "module/keys.h"
#include "module/memory_size.h"
#include "module/numpy_interop.h"
#include "module/pickling.h"
#include "module/register.h"
#include "module/text.h"
#include "module/uninitialised.h"

namespace py = pybind11;

namespace vorn {

namespace {

using Vec = Vector<double>;

constexpr const char* kIndexOutOfRangeMessage = "vector index out of range";

py::tuple VectorState(const Vec& v) { return py::make_tuple(v.Size(), ElementBytes(v.Data(), v.Size())); }

// Every check runs before the vector is allocated.
Vec VectorFromState(const py::tuple& state) {
  if (state.size() != 2) throw std::runtime_error("should be a 2-tuple!");
  const auto size = state[0].cast<std::size_t>();
  const py::bytes bytes = state[1];
  RequireElementBytes(bytes, size, 1);
  Vec v(size);
  CopyElementBytes(bytes, v.Data(), size);
  return v;
}

}  // namespace

void RegisterVector(py::module_& m) {
  py::class_<Vec> cls(m, "Vector");
  cls.def(py::init<std::size_t>(), py::arg("size"), "Create vector of given size")
      .def("__len__", &Vec::Size, "Return size of vector")
      .def("__setitem__",
           [](Vec& self, int position, double value) {
             self(CheckedPosition(position, self.Size(), kIndexOutOfRangeMessage)) = value;
           })
      .def("__getitem__",
           [](const Vec& self, int position) {
             return self(CheckedPosition(position, self.Size(), kIndexOutOfRangeMessage));
           })
      .def("__setitem__",
           [](Vec& self, const py::slice& key, double value) {
             const SliceRange r = ResolveSlice(key, self.Size());
             self.SubView(r.start, r.length, r.step) = value;
           })
      .def("__add__",
           [](const Vec& self, const Vec& other) {
             if (other.Size() != self.Size())
               throw py::value_error("vector sizes do not match: " + std::to_string(self.Size()) + " and " +
                                     std::to_string(other.Size()));
             return self + other;
           })
      .def("__rmul__", [](const Vec& self, double scalar) { return scalar * self; })
      // At least one character per element and ", " between them.
      .def("__str__",
           [](const Vec& self) { return Text(self, self.Size() == 0 ? 0 : TextLength(self.Size(), 3, 0) - 2); })
      .def(py::pickle(&VectorState, &VectorFromState))
      .def("__reduce_ex__", &ReduceWithState);
  DeferToVornInNumPy(cls);
  cls.def("__sizeof__", [](const py::object& self) { return SizeOwning<Vec>(self, self.cast<const Vec&>().Size()); });
  LendEmptyObjectsToUninitialisedInstances<Vec>();
}

}  // namespace vorn
