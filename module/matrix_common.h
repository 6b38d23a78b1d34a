#ifndef VORN_MODULE_MATRIX_COMMON_H
#define VORN_MODULE_MATRIX_COMMON_H

#include <cstddef>

#include "core/matrix.h"
#include "module/interrupt.h"
#include "module/keys.h"

// What Matrix's registered overloads and its fast paths share, so that both
// check in the same order, raise the same messages and evaluate the same way.

namespace vorn {

constexpr const char* kRowOutOfRangeMessage = "matrix row out of range";
constexpr const char* kColOutOfRangeMessage = "matrix col out of range";

inline std::size_t CheckedRow(const MatrixView<double>& m, int i) {
  return CheckedPosition(i, m.Height(), kRowOutOfRangeMessage);
}

inline std::size_t CheckedCol(const MatrixView<double>& m, int j) {
  return CheckedPosition(j, m.Width(), kColOutOfRangeMessage);
}

struct ElementPosition {
  std::size_t row, col;
};

// The element that M[i, j] names. The row is checked first, so a key out of
// range in both reports the row.
inline ElementPosition CheckedElement(const MatrixView<double>& m, int i, int j) {
  const std::size_t row = CheckedRow(m, i);
  return {row, CheckedCol(m, j)};
}

inline bool SameShape(const MatrixView<double>& a, const MatrixView<double>& b) {
  return a.Height() == b.Height() && a.Width() == b.Width();
}

// A new matrix evaluated from an expression (a sum, a multiple, a product, a
// transpose or a block), as an operation that Ctrl-C may stop. The expression
// only holds views, so building it before this call reaches no task.
template <MatrixExpression E>
Matrix<double> Evaluate(const E& expr) {
  return Interruptible([&] { return Matrix<double>(expr); });
}

// What A.T() returns, through its registered function and its fast path.
inline Matrix<double> Transposed(const Matrix<double>& m) { return Evaluate(m.Transpose()); }

}  // namespace vorn

#endif
