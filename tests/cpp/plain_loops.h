#ifndef VORN_TESTS_CPP_PLAIN_LOOPS_H
#define VORN_TESTS_CPP_PLAIN_LOOPS_H

// What the operations whose order is fixed must compute, as the plainest
// loops: the references that the kernels are compared with bit for bit.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/matrix.h"
#include "core/vector.h"

namespace vorn::test {

// Each element starts at +0.0 and adds the rounded products a(r, q) * b(q, x)
// in increasing q. Row r of the result accumulates whole rows of b, one q at a
// time, so that the loop runs over memory in order; each element still takes
// its products in the same order.
inline Matrix<double> PlainProduct(const MatrixView<double>& a, const MatrixView<double>& b) {
  const std::size_t m = a.Height(), k = a.Width(), n = b.Width();
  Matrix<double> c(m, n);
  std::fill_n(c.Data(), m * n, 0.0);
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t q = 0; q < k; ++q)
      for (std::size_t x = 0; x < n; ++x) c(r, x) = c(r, x) + a(r, q) * b(q, x);
  return c;
}

// Element i is the sum from +0.0 of the rounded v(j) * m(i, j), in increasing j.
template <typename TVector>
Vector<double> PlainMatrixVector(const MatrixView<double>& m, const TVector& v) {
  Vector<double> result(m.Height());
  for (std::size_t i = 0; i < m.Height(); ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < m.Width(); ++j) sum = sum + v(j) * m(i, j);
    result(i) = sum;
  }
  return result;
}

// Gauss-Jordan step by step on w (n x n, by rows), next to r, which starts as
// the identity: the first nonzero pivot from the diagonal down, rows j and k
// exchanged, the pivot row scaled by one reciprocal f, then every other row l
// updated as c * pivot row + row with c = -W(l, j). Columns of w left of j + 1
// are never read again: their updates cannot change r, so they are left out.
// Returns false, r being incomplete, for a singular matrix.
inline bool PlainInverse(std::size_t n, std::vector<double> w, std::vector<double>& r) {
  r.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) r[i * n + i] = 1.0;
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t k = j;
    while (k < n && w[k * n + j] == 0.0) ++k;
    if (k == n) return false;
    if (k != j)
      for (std::size_t x = 0; x < n; ++x) {
        std::swap(w[j * n + x], w[k * n + x]);
        std::swap(r[j * n + x], r[k * n + x]);
      }
    const double f = 1.0 / w[j * n + j];
    for (std::size_t x = 0; x < n; ++x) {
      w[j * n + x] = f * w[j * n + x];
      r[j * n + x] = f * r[j * n + x];
    }
    for (std::size_t l = 0; l < n; ++l) {
      if (l == j) continue;
      const double c = -w[l * n + j];
      for (std::size_t x = j + 1; x < n; ++x) w[l * n + x] = c * w[j * n + x] + w[l * n + x];
      for (std::size_t x = 0; x < n; ++x) r[l * n + x] = c * r[j * n + x] + r[l * n + x];
    }
  }
  return true;
}

}  // namespace vorn::test

#endif
