#ifndef VORN_CORE_INVERSE_H
#define VORN_CORE_INVERSE_H

// The inverse by Gauss-Jordan elimination on a working copy W of the input,
// applying every row operation to R, which starts as the identity. Step j:
//   1. the pivot is the first row k >= j whose W(k, j) is not exactly zero (no
//      tolerance, no search for the largest: a NaN is a pivot too);
//   2. rows j and k of R and W are exchanged;
//   3. row j is scaled by f = 1 / W(j, j), one rounded product per element;
//   4. every other row l, in increasing order, becomes c * row j + row l with
//      c = -W(l, j), a rounded product and then a rounded sum per element.
// That sequence fixes every bit of R, and it is all this file computes; the
// blocked form below only reorders work between elements, never within one.
//
// Why blocking keeps the bits: each element of R and W sees only its own
// column's operations, with multipliers that come from W's pivot columns. So the
// steps of a panel of b pivot columns are first run on those columns alone,
// recording exchanges, reciprocals and multipliers; then they are applied to all
// other columns at once. There, each pivot row j takes its updates from the
// panel's earlier pivot rows, as they stood at their own steps (a triangular
// recurrence), is scaled and then updated by the later ones; every other row
// receives c * P(j, x) + X(l, x) for the panel's pivots in increasing order,
// which is the product kernel with the accumulator starting at X(l, x).
// A column of W to the left of the current pivot is never read again, so its
// updates are skipped: they cannot change R.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/gemm.h"
#include "core/matrix.h"

namespace vorn {

namespace detail {

// row[x] = factor * row[x]: one rounded multiplication each.
inline void ScaleRow(double* row, std::size_t width, double factor) {
  for (std::size_t x = 0; x < width; ++x) row[x] = factor * row[x];
}

// row[x] = factor * pivot[x] + row[x]: a rounded product, then a rounded sum.
inline void AddScaledRow(double* row, const double* pivot, std::size_t width, double factor) {
  for (std::size_t x = 0; x < width; ++x) row[x] = factor * pivot[x] + row[x];
}

inline void SwapRows(double* a, double* b, std::size_t width) { std::swap_ranges(a, a + width, b); }

[[noreturn]] inline void Singular() { throw std::invalid_argument("Matrix is singular"); }

// The recorded steps of one panel of pivot columns j0 .. j0 + size - 1.
struct Panel {
  std::size_t j0 = 0, size = 0;
  std::vector<std::size_t> pivot;    // step t exchanged rows j0 + t and pivot[t]
  std::vector<double> reciprocal;    // step t scaled its pivot row by reciprocal[t]
  std::vector<double> multiplier;    // n x size: step t added multiplier(l, t) * pivot row to row l
};

// Below this many pivot rows, the recurrences among them run row by row.
constexpr std::size_t kLeafRecurrence = 16;

// Rows t0 .. t1 - 1 of p (row stride width) hold pivot rows that have taken
// the updates of the panel's steps before t0. Each row t takes those of steps
// t0 .. t - 1, in increasing order, and is then scaled by its reciprocal. The
// updates from the first half of the rows to the second are one product.
inline void ForwardRecurrence(gemm::Isa isa, const Panel& panel, double* p, std::size_t width, std::size_t t0,
                              std::size_t t1) {
  const std::size_t b = panel.size;
  const double* m = panel.multiplier.data() + panel.j0 * b;  // row t: the multipliers of pivot row j0 + t
  if (t1 - t0 <= kLeafRecurrence) {
    for (std::size_t t = t0; t < t1; ++t) {
      double* pt = p + t * width;
      for (std::size_t s = t0; s < t; ++s) AddScaledRow(pt, p + s * width, width, m[t * b + s]);
      ScaleRow(pt, width, panel.reciprocal[t]);
    }
    return;
  }
  const std::size_t tm = t0 + (t1 - t0) / 2;
  ForwardRecurrence(isa, panel, p, width, t0, tm);
  gemm::Multiply<gemm::Accumulate::kProductFirst>(isa, t1 - tm, width, tm - t0, m + tm * b + t0, b, p + t0 * width,
                                                  width, p + tm * width, width);
  ForwardRecurrence(isa, panel, p, width, tm, t1);
}

// Pivot rows t0 .. t1 - 1 of x (row t at x + t * ldx) each take the updates
// of steps t + 1 .. t1 - 1 from the finished rows in p, in increasing order.
// The updates from the second half of the rows to the first are one product.
inline void BackwardRecurrence(gemm::Isa isa, const Panel& panel, const double* p, double* x, std::size_t ldx,
                               std::size_t width, std::size_t t0, std::size_t t1) {
  const std::size_t b = panel.size;
  const double* m = panel.multiplier.data() + panel.j0 * b;
  if (t1 - t0 <= kLeafRecurrence) {
    for (std::size_t t = t0; t < t1; ++t)
      for (std::size_t s = t + 1; s < t1; ++s) AddScaledRow(x + t * ldx, p + s * width, width, m[t * b + s]);
    return;
  }
  const std::size_t tm = t0 + (t1 - t0) / 2;
  BackwardRecurrence(isa, panel, p, x, ldx, width, t0, tm);
  gemm::Multiply<gemm::Accumulate::kProductFirst>(isa, tm - t0, width, t1 - tm, m + t0 * b + tm, b, p + tm * width,
                                                  width, x + t0 * ldx, ldx);
  BackwardRecurrence(isa, panel, p, x, ldx, width, tm, t1);
}

// Applies a factored panel to the n x width block x (row stride ldx): the
// exchanges, then the pivot rows' recurrence into p, then everyone else, then
// the pivot rows' own later updates.
inline void ApplyPanel(gemm::Isa isa, const Panel& panel, double* x, std::size_t ldx, std::size_t n,
                       std::size_t width, double* p) {
  if (width == 0) return;
  const std::size_t j0 = panel.j0, b = panel.size, j1 = j0 + b;
  const double* m = panel.multiplier.data();
  for (std::size_t t = 0; t < b; ++t)
    if (panel.pivot[t] != j0 + t) SwapRows(x + (j0 + t) * ldx, x + panel.pivot[t] * ldx, width);

  // P(t) = f_t * (row j0+t after the updates of the panel's earlier steps).
  for (std::size_t t = 0; t < b; ++t) std::copy_n(x + (j0 + t) * ldx, width, p + t * width);
  ForwardRecurrence(isa, panel, p, width, 0, b);

  gemm::Multiply<gemm::Accumulate::kProductFirst>(isa, j0, width, b, m, b, p, width, x, ldx);
  gemm::Multiply<gemm::Accumulate::kProductFirst>(isa, n - j1, width, b, m + j1 * b, b, p, width,
                                                  x + j1 * ldx, ldx);

  // A pivot row ends as its P, updated by the panel's later pivots.
  for (std::size_t t = 0; t < b; ++t) std::copy_n(p + t * width, width, x + (j0 + t) * ldx);
  BackwardRecurrence(isa, panel, p, x + j0 * ldx, ldx, width, 0, b);
}

// Runs the panel's steps on W's columns [j0, j1) for every row, recording them.
// The multipliers are exchanged with their rows, so row l of the record belongs
// to whatever sits in row l when the panel is done.
inline void FactorLeaf(Matrix<double>& w, std::size_t j0, std::size_t j1, Panel& panel) {
  const std::size_t n = w.Height(), b = j1 - j0;
  panel.j0 = j0;
  panel.size = b;
  panel.pivot.assign(b, 0);
  panel.reciprocal.assign(b, 0.0);
  panel.multiplier.assign(n * b, 0.0);
  for (std::size_t t = 0; t < b; ++t) {
    const std::size_t j = j0 + t;
    std::size_t k = j;
    while (k < n && w(k, j) == 0.0) ++k;
    if (k == n) Singular();
    panel.pivot[t] = k;
    if (k != j) {
      SwapRows(&w(j, j0), &w(k, j0), b);
      SwapRows(&panel.multiplier[j * b], &panel.multiplier[k * b], b);
    }
    const double f = 1.0 / w(j, j);
    panel.reciprocal[t] = f;
    // Only the columns right of j are live from here on.
    double* pivot_row = &w(j, 0);
    ScaleRow(pivot_row + j + 1, j1 - j - 1, f);
    for (std::size_t l = 0; l < n; ++l) {
      if (l == j) continue;
      const double c = -w(l, j);
      panel.multiplier[l * b + t] = c;
      AddScaledRow(&w(l, j + 1), pivot_row + j + 1, j1 - j - 1, c);
    }
  }
}

// Below this width a panel is factored step by step; its rows are short, so
// wider panels go faster split in two.
constexpr std::size_t kLeafPanel = 16;

// What FactorLeaf does, in the same bits, for a panel of any width: the left
// half is factored, applied to the right half's columns by ApplyPanel, and the
// right half is factored on the result. The left half's multipliers then follow
// their rows through the right half's exchanges. p is scratch for ApplyPanel,
// of at least (j1 - j0) / 2 * (j1 - j0) elements.
inline void FactorPanel(gemm::Isa isa, Matrix<double>& w, std::size_t j0, std::size_t j1, Panel& panel,
                        double* p) {
  const std::size_t n = w.Height(), b = j1 - j0;
  if (b <= kLeafPanel) return FactorLeaf(w, j0, j1, panel);
  const std::size_t jm = j0 + b / 2, h = jm - j0;
  Panel left, right;
  FactorPanel(isa, w, j0, jm, left, p);
  ApplyPanel(isa, left, &w(0, jm), w.Width(), n, j1 - jm, p);
  FactorPanel(isa, w, jm, j1, right, p);

  for (std::size_t t = 0; t < b - h; ++t)
    if (right.pivot[t] != jm + t) SwapRows(&left.multiplier[(jm + t) * h], &left.multiplier[right.pivot[t] * h], h);
  panel.j0 = j0;
  panel.size = b;
  panel.pivot = std::move(left.pivot);
  panel.pivot.insert(panel.pivot.end(), right.pivot.begin(), right.pivot.end());
  panel.reciprocal = std::move(left.reciprocal);
  panel.reciprocal.insert(panel.reciprocal.end(), right.reciprocal.begin(), right.reciprocal.end());
  panel.multiplier.resize(n * b);
  for (std::size_t l = 0; l < n; ++l) {
    std::copy_n(&left.multiplier[l * h], h, &panel.multiplier[l * b]);
    std::copy_n(&right.multiplier[l * (b - h)], b - h, &panel.multiplier[l * b + h]);
  }
}

// Panels this wide keep the product kernel busy while the recurrences, which
// grow with the square of the width, stay a small part of the work.
constexpr std::size_t kPanel = 64;

}  // namespace detail

// Requires a square matrix; a is never modified. Throws std::invalid_argument
// "Matrix is singular" when a column has no nonzero pivot. isa picks the
// product kernel of the row updates, and only the speed: tests run them all.
inline Matrix<double> Inverse(const Matrix<double>& a, gemm::Isa isa = gemm::BestIsa()) {
  const std::size_t n = a.Height();
  Matrix<double> inverse(n, n);
  inverse = 0.0;
  for (std::size_t i = 0; i < n; ++i) inverse(i, i) = 1.0;

  Matrix<double> work{MatrixView<double>(a)};
  detail::Panel panel;
  std::unique_ptr<double[]> p(new double[std::min(n, detail::kPanel) * n]);
  for (std::size_t j0 = 0; j0 < n; j0 += detail::kPanel) {
    // Each panel is a few milliseconds: an interrupt stops the elimination
    // here, and the product kernel notices one within a panel too.
    KARVEL::CheckInterrupt();
    const std::size_t j1 = std::min(n, j0 + detail::kPanel);
    detail::FactorPanel(isa, work, j0, j1, panel, p.get());
    detail::ApplyPanel(isa, panel, &work(0, 0) + j1, n, n, n - j1, p.get());
    detail::ApplyPanel(isa, panel, inverse.Data(), n, n, n, p.get());
  }
  return inverse;
}

}  // namespace vorn

#endif
