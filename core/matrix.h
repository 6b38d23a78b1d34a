#ifndef VORN_CORE_MATRIX_H
#define VORN_CORE_MATRIX_H

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <ostream>
#include <type_traits>

#include "core/allocation.h"
#include "core/claims.h"
#include "core/vector.h"
#include "runtime/task_manager.h"

namespace vorn {

enum StorageOrder { RowMajor, ColMajor };

// A window onto elements that some other object owns. RowMajor: element (i, j)
// at data[i * dist + j]; ColMajor: at data[j * dist + i]. A sub-view keeps its
// parent's dist, so the elements between width and dist of a row are not its own.
template <typename T, StorageOrder ORD = RowMajor>
class MatrixView {
 protected:
  std::size_t height;
  std::size_t width;
  std::size_t dist;
  T* data;

 public:
  MatrixView(std::size_t height, std::size_t width, std::size_t dist, T* data)
      : height(height), width(width), dist(dist), data(data) {}

  std::size_t Height() const { return height; }
  std::size_t Width() const { return width; }
  std::size_t Dist() const { return dist; }
  T* Data() const { return data; }

  // A view is a window, but a const one is read-only: it reads elements and
  // cannot write them.
  T& operator()(std::size_t i, std::size_t j) { return data[Offset(i, j)]; }
  const T& operator()(std::size_t i, std::size_t j) const { return data[Offset(i, j)]; }

  VectorView<T, UnitStride> Row(std::size_t i) const
    requires(ORD == RowMajor)
  {
    return VectorView<T, UnitStride>(width, UnitStride(), data + i * dist);
  }

  VectorView<T> Col(std::size_t j) const
    requires(ORD == RowMajor)
  {
    return VectorView<T>(height, static_cast<std::ptrdiff_t>(dist), data + j);
  }

  // Rows first .. next-1; requires first <= next <= Height().
  MatrixView Rows(std::size_t first, std::size_t next) const
    requires(ORD == RowMajor)
  {
    return MatrixView(next - first, width, dist, data + first * dist);
  }

  // Columns first .. next-1; requires first <= next <= Width().
  MatrixView Cols(std::size_t first, std::size_t next) const
    requires(ORD == RowMajor)
  {
    return MatrixView(height, next - first, dist, data + first);
  }

  // The same elements seen in the other storage order: nothing moves.
  MatrixView<T, ColMajor> Transpose() const
    requires(ORD == RowMajor)
  {
    return MatrixView<T, ColMajor>(width, height, dist, data);
  }

  // Rows [first, last) of this view into a compact block: the copy, and for a
  // column-major view the transpose.
  void EvalRows(std::size_t first, std::size_t last, T* out) const;

  // A transpose is copied in square tiles, so the tasks that share its rows
  // claim whole rows of tiles.
  std::size_t RowsPerChunk() const
    requires(ORD == ColMajor);

  // Fills row after row, each row one contiguous run; the parent's elements
  // between width and dist are left alone.
  MatrixView& operator=(T value)
    requires(ORD == RowMajor)
  {
    if (width == 0) return *this;
    for (std::size_t i = 0; i < height; ++i) {
      T* row = data + i * dist;
      for (std::size_t j = 0; j < width; ++j) row[j] = value;
    }
    return *this;
  }

 private:
  std::size_t Offset(std::size_t i, std::size_t j) const {
    if constexpr (ORD == RowMajor)
      return i * dist + j;
    else
      return j * dist + i;
  }
};

namespace detail {

// The side of the square tiles that a transpose is copied in.
constexpr std::size_t kTransposeTile = 64;

// out(r, c) = src[c * dist + r] for r in [first, last), c in [0, width). Each
// 64 x 64 tile of the source is first copied row by row into a buffer in L1:
// read straight from a matrix whose rows lie a power of two apart, the tile's
// lines would all fall into the same cache set and evict each other.
template <typename T>
void TransposeRows(const T* src, std::size_t dist, std::size_t first, std::size_t last, std::size_t width, T* out) {
  constexpr std::size_t kTile = kTransposeTile;
  if (width == 0) return;
  alignas(64) T tile[kTile * kTile];
  for (std::size_t rb = first; rb < last; rb += kTile) {
    const std::size_t rows = std::min(kTile, last - rb);
    for (std::size_t cb = 0; cb < width; cb += kTile) {
      const std::size_t cols = std::min(kTile, width - cb);
      for (std::size_t c = 0; c < cols; ++c)
        std::memcpy(tile + c * kTile, src + (cb + c) * dist + rb, rows * sizeof(T));
      for (std::size_t r = 0; r < rows; ++r) {
        T* row = out + (rb + r - first) * width + cb;
        for (std::size_t c = 0; c < cols; ++c) row[c] = tile[c * kTile + r];
      }
    }
  }
}

}  // namespace detail

// MatrixView::EvalRows
template <typename T, StorageOrder ORD>
void MatrixView<T, ORD>::EvalRows(std::size_t first, std::size_t last, T* out) const {
  if constexpr (ORD == RowMajor) {
    if (width == 0) return;
    for (std::size_t r = first; r < last; ++r, out += width) std::memcpy(out, data + r * dist, width * sizeof(T));
  } else {
    detail::TransposeRows(data, dist, first, last, width, out);
  }
}

// MatrixView::RowsPerChunk
template <typename T, StorageOrder ORD>
std::size_t MatrixView<T, ORD>::RowsPerChunk() const
  requires(ORD == ColMajor)
{
  return detail::kTransposeTile;
}

// Anything a Matrix can be evaluated from: a shape and an element per position.
// An expression may also offer any of these hooks, each used where present by
// the function of the same name in detail below, and otherwise replaced by the
// plain default there:
//   void EvalRows(std::size_t first, std::size_t last, T* out) const
//     rows [first, last) into the compact block out, by a kernel of its own,
//     in the bits operator() gives (default: element by element);
//   std::size_t Work() const
//     its elementary operations, which choose between inline and parallel
//     evaluation (default: one per element);
//   std::size_t RowsPerChunk() const
//     the rows a task claims at a time (default: 8192 elements' worth);
//   void EvalInTasks(T* out) const
//     the whole result, by RunTasks calls of its own, for an expression whose
//     tasks share work that is prepared for all of them first (the product
//     packs its right operand once for every task) (default: the tasks claim
//     chunks of RowsPerChunk rows for EvalRows, in the Matrix constructor).
template <typename E>
concept MatrixExpression = requires(const E& e, std::size_t i) {
  { e.Height() } -> std::convertible_to<std::size_t>;
  { e.Width() } -> std::convertible_to<std::size_t>;
  { e(i, i) } -> std::convertible_to<double>;
};

// The owning matrix: dist == width and one array of height * width elements,
// fixed for the object's whole life (buffers lent to Python rely on that).
template <typename T, StorageOrder ORD = RowMajor>
class Matrix : public MatrixView<T, ORD> {
  using Base = MatrixView<T, ORD>;

  // Views step through rows and columns with signed strides, and Python sees
  // shapes as signed sizes, so no dimension may exceed PTRDIFF_MAX, even in a
  // matrix without elements. Such a matrix could never be allocated otherwise.
  static T* Allocate(std::size_t rows, std::size_t cols) {
    constexpr auto kMaxDimension = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    if (rows > kMaxDimension || cols > kMaxDimension) throw std::bad_alloc();
    if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / cols) throw std::bad_alloc();
    return NewArray<T>(rows * cols);
  }

 public:
  // The elements are left unset: every producer writes each of them once.
  Matrix(std::size_t rows, std::size_t cols) : Base(rows, cols, cols, Allocate(rows, cols)) {}

  Matrix(const Matrix& other) : Matrix(other.height, other.width) {
    if (this->height * this->width > 0) std::memcpy(this->data, other.data, this->height * this->width * sizeof(T));
  }

  Matrix(Matrix&& other) noexcept : Base(other.height, other.width, other.dist, other.data) {
    other.height = other.width = other.dist = 0;
    other.data = nullptr;
  }

  template <MatrixExpression TExpr>
  Matrix(const TExpr& expr);

  Matrix& operator=(const Matrix&) = delete;

  Matrix& operator=(T value) {
    Base::operator=(value);
    return *this;
  }

  // Inverse(*this), the free function with the best kernel. Both are defined
  // in core/inverse.h, which a caller must include (without it, the call
  // fails to link).
  Matrix Inverse() const
    requires(std::is_same_v<T, double> && ORD == RowMajor);

  ~Matrix() { DeleteArray(this->data, this->height * this->width); }
};

namespace detail {

// Rows [first, last) of expr into out, a compact block of expr.Width()
// columns. An expression with a kernel of its own for whole rows provides
// EvalRows; any other is evaluated element by element.
template <typename TExpr, typename T>
void EvalRows(const TExpr& expr, std::size_t first, std::size_t last, T* out) {
  if constexpr (requires { expr.EvalRows(first, last, out); }) {
    expr.EvalRows(first, last, out);
  } else {
    const std::size_t width = expr.Width();
    // A matrix may have 2**62 rows of no columns: nothing to visit row by row.
    if (width == 0) return;
    for (std::size_t row = first; row < last; ++row, out += width)
      for (std::size_t c = 0; c < width; ++c) out[c] = expr(row, c);
  }
}

// Rows per claimed chunk: what the expression asks for, or else enough rows for
// 8192 elements, 64 KiB. That makes a claim, an atomic add on a line that all
// tasks share, rare next to the work it hands out, and still leaves a
// thousand-row result a hundred chunks to balance.
template <typename TExpr>
std::size_t RowsPerChunk(const TExpr& expr) {
  if constexpr (requires { expr.RowsPerChunk(); })
    return expr.RowsPerChunk();
  else
    return std::max<std::size_t>(1, 8192 / std::max<std::size_t>(1, expr.Width()));
}

// The order in which the tasks of one evaluation claim its chunks of rows:
// across the result's huge pages, not along them. A large result is fresh
// from the system, and the first store to each huge page faults; the kernel
// clears a whole page for it, and threads that fault on the same page at once
// each clear one, all but the first in vain. Claimed in address order, the
// chunks put every task on the same page at a time: in a block of 15 threads,
// a 4096 x 4096 sum spent longer in those faults than in its arithmetic. So
// the i-th claim of a round goes to the i-th page, and the tasks' first stores
// fall on as many pages as there are tasks. A lone task takes the chunks in
// address order: across the pages, its sums ran 15-20 % slower. Only the order
// changes: each chunk still goes to one task whole.
class ChunkOrder {
 public:
  ChunkOrder(std::size_t chunks, std::size_t chunk_bytes, int tasks)
      : chunks(chunks),
        per_page(tasks > 1 ? std::max<std::size_t>(1, kHugePage / std::max<std::size_t>(1, chunk_bytes))
                           : std::max<std::size_t>(1, chunks)),
        pages((chunks + per_page - 1) / per_page) {}

  // The numbers to claim: one per chunk of every page, the last page's
  // missing chunks included.
  std::size_t Claims() const { return pages * per_page; }

  // The chunk of claim number claim < Claims(), or Chunks() past the last one.
  std::size_t Chunk(std::size_t claim) const {
    const std::size_t chunk = claim % pages * per_page + claim / pages;
    return chunk < chunks ? chunk : chunks;
  }

  std::size_t Chunks() const { return chunks; }

 private:
  std::size_t chunks, per_page, pages;
};

// Elementary operations to evaluate expr: the elements, unless it says more.
template <typename TExpr>
std::size_t Work(const TExpr& expr) {
  if constexpr (requires { expr.Work(); })
    return expr.Work();
  else
    return expr.Height() * expr.Width();
}

// Below this much work, queueing tasks and waking workers costs more than the
// work itself, so the calling thread evaluates alone.
constexpr std::size_t kInlineWork = std::size_t(1) << 15;

}  // namespace detail

// Matrix::Matrix(expression)
//
// The one evaluation loop of the library. The tasks share the rows: each claims
// a chunk at a time until none is left (Claims, in the order of ChunkOrder),
// so a task that lost its processor for a while delays the result by one
// chunk, not by a fixed share.
// Disjoint rows need no locks, and since every element is computed whole by
// one task in a fixed order, the result is the same for any number of tasks
// and any way the chunks fall to them. The product shares its work the same
// way, by units of its kernel, once its tasks have packed its right operand.
template <typename T, StorageOrder ORD>
template <MatrixExpression TExpr>
Matrix<T, ORD>::Matrix(const TExpr& expr) : Matrix(expr.Height(), expr.Width()) {
  static_assert(ORD == RowMajor, "results are evaluated row-major");
  if (detail::Work(expr) < detail::kInlineWork) {
    detail::EvalRows(expr, 0, this->height, this->data);
    return;
  }
  if constexpr (requires { expr.EvalInTasks(this->data); }) {
    expr.EvalInTasks(this->data);
  } else {
    Claims claims;
    const std::size_t height = this->height, width = this->width, rows = detail::RowsPerChunk(expr);
    const std::function<void(int, int)> body = [&](int, int tasks) {
      const detail::ChunkOrder order((height + rows - 1) / rows, rows * width * sizeof(T), tasks);
      for (std::size_t claim; (claim = claims.Next()) < order.Claims();) {
        const std::size_t chunk = order.Chunk(claim);
        if (chunk == order.Chunks()) continue;
        const std::size_t first = chunk * rows;
        detail::EvalRows(expr, first, std::min(height, first + rows), this->data + first * width);
      }
    };
    KARVEL::RunTasks(body);
  }
}

// The text layout, for any sink, as for a vector: every element is followed
// by ", " and every row by "\n ".
template <typename T, StorageOrder ORD, typename Put>
void LayOut(const MatrixView<T, ORD>& m, Put&& put) {
  for (std::size_t i = 0; i < m.Height(); ++i) {
    for (std::size_t j = 0; j < m.Width(); ++j) {
      put(m(i, j));
      put(", ");
    }
    put("\n ");
  }
}

template <typename T, StorageOrder ORD>
std::ostream& operator<<(std::ostream& out, const MatrixView<T, ORD>& m) {
  LayOut(m, [&out](const auto& piece) { out << piece; });
  return out;
}

}  // namespace vorn

#endif
