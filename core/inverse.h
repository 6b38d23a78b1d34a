#ifndef VORN_CORE_INVERSE_H
#define VORN_CORE_INVERSE_H

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "core/matrix.h"

namespace vorn {

namespace detail {

// row[x] = factor * row[x] for every x: one rounded multiplication each.
template <typename T>
void ScaleRow(T* row, std::size_t width, T factor) {
  for (std::size_t x = 0; x < width; ++x) row[x] = factor * row[x];
}

// row[x] = factor * pivot[x] + row[x]: a rounded product, then a rounded sum.
template <typename T>
void AddScaledRow(T* row, const T* pivot, std::size_t width, T factor) {
  for (std::size_t x = 0; x < width; ++x) row[x] = factor * pivot[x] + row[x];
}

}  // namespace detail

// Gauss-Jordan elimination on a working copy, applying each row operation to
// the identity as well. The pivot of column j is the first row from j down whose
// element is not exactly zero: there is no tolerance and no search for the
// largest magnitude, so the sequence of rounded operations, and with it every
// bit of the result, is fixed. Requires a square matrix; a is never modified.
template <typename T>
Matrix<T> Inverse(const Matrix<T>& a) {
  const std::size_t n = a.Height();
  Matrix<T> inverse(n, n);
  inverse = T(0);
  for (std::size_t i = 0; i < n; ++i) inverse(i, i) = T(1);

  Matrix<T> work{MatrixView<T>(a)};
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t k = j;
    while (k < n && work(k, j) == T(0)) ++k;
    if (k == n) throw std::invalid_argument("Matrix is singular");
    if (k != j) {
      std::swap_ranges(&inverse(j, 0), &inverse(j, 0) + n, &inverse(k, 0));
      std::swap_ranges(&work(j, 0), &work(j, 0) + n, &work(k, 0));
    }

    const T factor = T(1) / work(j, j);
    detail::ScaleRow(&inverse(j, 0), n, factor);
    detail::ScaleRow(&work(j, 0), n, factor);

    for (std::size_t l = 0; l < n; ++l) {
      if (l == j) continue;
      const T c = -work(l, j);
      detail::AddScaledRow(&work(l, 0), &work(j, 0), n, c);
      detail::AddScaledRow(&inverse(l, 0), &inverse(j, 0), n, c);
    }
  }
  return inverse;
}

}  // namespace vorn

#endif
