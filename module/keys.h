#ifndef VORN_MODULE_KEYS_H
#define VORN_MODULE_KEYS_H

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vorn {

// A slice resolved by the interpreter's own rules against a length: the
// positions start, start + step, ... (length of them).
struct SliceRange {
  Py_ssize_t start, stop, step, length;
};

inline SliceRange ResolveSlice(const pybind11::slice& s, std::size_t n) {
  SliceRange r{};
  if (PySlice_Unpack(s.ptr(), &r.start, &r.stop, &r.step) < 0) throw pybind11::error_already_set();
  r.length = PySlice_AdjustIndices(static_cast<Py_ssize_t>(n), &r.start, &r.stop, r.step);
  return r;
}

// Contiguous bounds first <= next of a slice used as a range: the step is not
// applied, a reversed range is empty, and a negative step's start of -1 is
// clamped so that it never reaches before the first element.
struct Range {
  std::size_t first, next;
};

inline Range RangeOf(const SliceRange& r) {
  const Py_ssize_t first = std::max<Py_ssize_t>(r.start, 0);
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(std::max(first, r.stop))};
}

// Wraps a negative position once, in 64 bits so that sizes beyond 2**31 work,
// and throws index_error(message) unless 0 <= position < n afterwards.
inline std::size_t CheckedPosition(int position, std::size_t n, const char* message) {
  std::int64_t p = position;
  if (p < 0) p += static_cast<std::int64_t>(n);
  if (p < 0 || static_cast<std::uint64_t>(p) >= n) throw pybind11::index_error(message);
  return static_cast<std::size_t>(p);
}

}  // namespace vorn

#endif
