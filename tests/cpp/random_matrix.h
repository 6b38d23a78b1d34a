#ifndef VORN_TESTS_CPP_RANDOM_MATRIX_H
#define VORN_TESTS_CPP_RANDOM_MATRIX_H

#include <cstddef>
#include <random>

#include "core/matrix.h"

namespace vorn::test {

// Values in (-1, 1), where almost every product and sum rounds, with exact
// zeros of both signs mixed in.
inline Matrix<double> RandomMatrix(std::size_t rows, std::size_t cols, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::uniform_int_distribution<int> kind(0, 7);
  Matrix<double> m(rows, cols);
  for (std::size_t p = 0; p < rows * cols; ++p) {
    const int k = kind(rng);
    m.Data()[p] = k == 0 ? 0.0 : k == 1 ? -0.0 : value(rng);
  }
  return m;
}

}  // namespace vorn::test

#endif
