#ifndef VORN_CORE_EXPRESSION_H
#define VORN_CORE_EXPRESSION_H

#include <cstddef>
#include <limits>

#include "core/gemm.h"
#include "core/matrix.h"

namespace vorn {

// Expressions describe a result and compute any element on demand. They hold
// views and check no shapes: a Matrix is constructed from them, and that
// constructor spreads the rows over the tasks. The hooks an expression may
// offer besides its elements (EvalRows, Work, ...) are listed above
// MatrixExpression. Computing an element allocates nothing; the product's whole
// rows may, in its kernel, which packs blocks of the operands into scratch
// panels (gemm::PackedProduct; inside a worker block, B once for all tasks
// where A has more than one row block of the kernel, gemm::MultiplyInTasks)
// and frees them before it returns.

template <typename T>
struct MatrixSumExpr {
  MatrixView<T> a, b;

  std::size_t Height() const { return a.Height(); }
  std::size_t Width() const { return a.Width(); }
  T operator()(std::size_t r, std::size_t c) const { return a(r, c) + b(r, c); }
};

template <typename T>
struct MatrixScaleExpr {
  T scalar;
  MatrixView<T> m;

  std::size_t Height() const { return m.Height(); }
  std::size_t Width() const { return m.Width(); }
  T operator()(std::size_t r, std::size_t c) const { return scalar * m(r, c); }
};

// Each element starts at +0.0 and adds the rounded products in increasing k, so
// its bits do not depend on how the rows are split.
template <typename T>
struct MatrixProductExpr {
  MatrixView<T> a, b;

  std::size_t Height() const { return a.Height(); }
  std::size_t Width() const { return b.Width(); }
  // Saturates: the count only chooses between inline and parallel evaluation.
  std::size_t Work() const {
    const std::size_t elements = a.Height() * b.Width(), inner = a.Width();
    return inner != 0 && elements > std::numeric_limits<std::size_t>::max() / inner
               ? std::numeric_limits<std::size_t>::max()
               : elements * inner;
  }

  // Same bits as operator() for every element, computed by the blocked kernel;
  // all but small products allocate its packing panels here.
  void EvalRows(std::size_t first, std::size_t last, T* out) const {
    gemm::Multiply<gemm::Accumulate::kFromZero>(gemm::BestIsa(), last - first, b.Width(), a.Width(),
                                                a.Data() + first * a.Dist(), a.Dist(), b.Data(), b.Dist(), out,
                                                b.Width());
  }

  // The whole product into out, by the tasks of the worker pool, in units of
  // the kernel rather than rows of a fixed size, with B packed once for all
  // where more than one row block reads it.
  void EvalInTasks(T* out) const {
    gemm::MultiplyInTasks(gemm::BestIsa(), a.Height(), b.Width(), a.Width(), a.Data(), a.Dist(), b.Data(), b.Dist(),
                          out, b.Width());
  }

  T operator()(std::size_t r, std::size_t c) const {
    const T* pa = a.Data() + r * a.Dist();
    const T* pb = b.Data() + c;
    const std::size_t inner = a.Width(), step = b.Dist();
    T sum = 0.0;
    for (std::size_t k = 0; k < inner; ++k, pb += step) sum = sum + pa[k] * *pb;
    return sum;
  }
};

// Requires equal shapes.
template <typename T>
MatrixSumExpr<T> operator+(const MatrixView<T>& a, const MatrixView<T>& b) {
  return {a, b};
}

template <typename T>
MatrixScaleExpr<T> operator*(T scalar, const MatrixView<T>& m) {
  return {scalar, m};
}

// Requires a.Width() == b.Height().
template <typename T>
MatrixProductExpr<T> operator*(const MatrixView<T>& a, const MatrixView<T>& b) {
  return {a, b};
}

}  // namespace vorn

#endif
