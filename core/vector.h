#ifndef VORN_CORE_VECTOR_H
#define VORN_CORE_VECTOR_H

#include <cstddef>
#include <cstring>
#include <ostream>
#include <type_traits>

#include "core/allocation.h"

namespace vorn {

// The stride of a view that is contiguous by its type: it occupies no storage
// and element access on such a view does no multiplication.
struct UnitStride {
  constexpr operator std::ptrdiff_t() const { return 1; }
};

// A window onto elements data[0], data[stride], data[2 * stride], ... that some
// other object owns. Copying a view copies the window, never the elements; the
// owner must outlive it.
template <typename T, typename TStride = std::ptrdiff_t>
class VectorView {
 protected:
  std::size_t size;
  [[no_unique_address]] TStride stride;
  T* data;

 public:
  VectorView(std::size_t size, TStride stride, T* data) : size(size), stride(stride), data(data) {}

  std::size_t Size() const { return size; }
  std::ptrdiff_t Stride() const { return stride; }
  T* Data() const { return data; }

  // As for a matrix view: a const view reads its elements and cannot write them.
  T& operator()(std::size_t i) { return data[Offset(i)]; }
  const T& operator()(std::size_t i) const { return data[Offset(i)]; }

  // Element k of the result is element first + k * step of this view. Either
  // count is 0 or both first and first + (count - 1) * step lie inside this view.
  // An empty result never touches first, which may then lie anywhere.
  //
  // With one element the step is arbitrary and Stride() * step may not fit in
  // a ptrdiff_t; the product is wrapped then (unsigned arithmetic), harmlessly,
  // since a one-element view only ever reads element 0.
  VectorView<T> SubView(std::size_t first, std::size_t count, std::ptrdiff_t step) const {
    const auto wrapped = static_cast<std::size_t>(Stride()) * static_cast<std::size_t>(step);
    return VectorView<T>(count, static_cast<std::ptrdiff_t>(wrapped), count == 0 ? data : data + Offset(first));
  }

  // Writes value into every element, in increasing position order.
  VectorView& operator=(T value) {
    for (std::size_t i = 0; i < size; ++i) (*this)(i) = value;
    return *this;
  }

 private:
  std::ptrdiff_t Offset(std::size_t i) const {
    if constexpr (std::is_same_v<TStride, UnitStride>)
      return static_cast<std::ptrdiff_t>(i);
    else
      return static_cast<std::ptrdiff_t>(i) * stride;
  }
};

// The owning vector: a unit-stride view over one array of exactly Size()
// elements that no other live vector shares.
template <typename T>
class Vector : public VectorView<T, UnitStride> {
  using Base = VectorView<T, UnitStride>;

 public:
  explicit Vector(std::size_t size) : Base(size, UnitStride(), NewArray<T>(size)) {}

  Vector(const Vector& other) : Vector(other.size) {
    if (other.size > 0) std::memcpy(this->data, other.data, other.size * sizeof(T));
  }

  Vector(Vector&& other) noexcept : Base(other.size, UnitStride(), other.data) {
    other.size = 0;
    other.data = nullptr;
  }

  template <typename TStride>
  explicit Vector(const VectorView<T, TStride>& view) : Vector(view.Size()) {
    for (std::size_t k = 0; k < this->size; ++k) this->data[k] = view(k);
  }

  Vector& operator=(T value) {
    Base::operator=(value);
    return *this;
  }

  // Storage is fixed for the object's life; there is no reassignment.
  Vector& operator=(const Vector&) = delete;

  ~Vector() { DeleteArray(this->data, this->size); }
};

// Requires b.Size() == a.Size(); callers check.
template <typename T, typename TStrideA, typename TStrideB>
Vector<T> operator+(const VectorView<T, TStrideA>& a, const VectorView<T, TStrideB>& b) {
  Vector<T> sum(a.Size());
  for (std::size_t i = 0; i < a.Size(); ++i) sum(i) = a(i) + b(i);
  return sum;
}

template <typename T, typename TStride>
Vector<T> operator*(T scalar, const VectorView<T, TStride>& v) {
  Vector<T> product(v.Size());
  for (std::size_t i = 0; i < v.Size(); ++i) product(i) = scalar * v(i);
  return product;
}

// The text layout, for any sink: put(x) writes element x, put(", ") the
// separator. Elements are separated by ", " with nothing around them. The
// stream and the module's faster string writer both lay text out through here,
// so the two cannot drift apart.
template <typename T, typename TStride, typename Put>
void LayOut(const VectorView<T, TStride>& v, Put&& put) {
  for (std::size_t i = 0; i < v.Size(); ++i) {
    if (i > 0) put(", ");
    put(v(i));
  }
}

// In the stream's own number format.
template <typename T, typename TStride>
std::ostream& operator<<(std::ostream& out, const VectorView<T, TStride>& v) {
  LayOut(v, [&out](const auto& piece) { out << piece; });
  return out;
}

}  // namespace vorn

#endif
