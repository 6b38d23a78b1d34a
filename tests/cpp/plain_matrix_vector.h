#ifndef VORN_TESTS_CPP_PLAIN_MATRIX_VECTOR_H
#define VORN_TESTS_CPP_PLAIN_MATRIX_VECTOR_H

#include <cstddef>

#include "core/matrix.h"
#include "core/vector.h"

namespace vorn::test {

// What a matrix-vector product must compute, as the plainest loops: element i
// is the sum from +0.0 of the rounded v(j) * m(i, j), in increasing j.
template <typename TVector>
Vector<double> PlainMatrixVector(const MatrixView<double>& m, const TVector& v) {
  Vector<double> result(m.Height());
  for (std::size_t i = 0; i < m.Height(); ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < m.Width(); ++j) {
      const double p = v(j) * m(i, j);
      sum = sum + p;
    }
    result(i) = sum;
  }
  return result;
}

}  // namespace vorn::test

#endif
