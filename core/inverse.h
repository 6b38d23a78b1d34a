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
//
// R's columns start as unit columns, and most of them stay so for a long time:
// column x keeps its one 1.0 (moved by the exchanges) and zeros elsewhere until
// the row holding its 1.0 becomes the pivot row; one more column turns dense at
// every step. While every reciprocal and multiplier is finite, an update only
// adds a product c * (+-0.0) to each of those elements: the 1.0 stays exactly
// 1.0, and the zeros of one row share one sign, which follows from IEEE rules
// alone (a scaling by a negative f flips it; c * zero + zero is -0.0 only when
// both terms are). So R's unit columns are not stored, only that sign per row;
// each column is written out, exactly as the step-by-step elimination holds it,
// at the start of the panel in which it turns dense, and takes that panel's
// steps in full. R's stored columns are thus kept in the order they turned
// dense and put in place at the end. Once a reciprocal or multiplier is
// infinite or NaN (c * 0.0 is NaN there), every unit column is written out as
// it stands and R is updated whole from then on. In all, W's updates cost
// about n^3 / 2 multiply-adds, and R's another n^3 / 2.
//
// Inside a worker block, a panel's application to W's live columns and R's
// dense columns is split into column chunks, run as tasks: a column's result
// depends on its own values and the panel's record only, so the split cannot
// change a bit. Each panel is factored one panel ahead: the next panel's
// columns take the current panel first, in narrow chunks, and the thread
// whose task finishes the last of them runs the next panel's pivot search and
// factoring while the other tasks go on with the rest of the columns. That
// factoring is all the next panel waits for, so on many threads it sets the
// pace; everything else it would need is shared out: the next panel's
// columns are copied into the factoring's compact copy by the tasks that
// update them, the zeros of R's columns that turn dense in it are written by
// tasks as well, the packing of its multipliers for the product kernel is
// the first thing its own tasks share, and the start (W's copy of the input,
// with R's first zeros) is shared while one task factors the first panel.
// The thread that factors writes nothing but the record.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/allocation.h"
#include "core/claims.h"
#include "core/gemm.h"
#include "core/isa.h"
#include "core/matrix.h"
#include "runtime/task_manager.h"

namespace vorn {

namespace detail {

// ---------------------------------------------------------------------------
// Row updates: the element-wise operations, and a factored panel's steps
// applied to a block of columns

// The element-wise loops are always inlined, so that each copy is vectorised
// for the instruction set of the function it lands in (see gemm::RunFor).

// row[x] = factor * row[x]: one rounded multiplication each.
inline VORN_ALWAYS_INLINE void ScaleRow(double* row, std::size_t width, double factor) {
  for (std::size_t x = 0; x < width; ++x) row[x] = factor * row[x];
}

// row[x] = factor * pivot[x] + row[x]: a rounded product, then a rounded sum.
// The two rows never overlap, which lets the loop be vectorised.
inline VORN_ALWAYS_INLINE void AddScaledRow(double* __restrict row, const double* __restrict pivot, std::size_t width,
                                            double factor) {
  for (std::size_t x = 0; x < width; ++x) row[x] = factor * pivot[x] + row[x];
}

inline void SwapRows(double* a, double* b, std::size_t width) { std::swap_ranges(a, a + width, b); }

// The record of the steps of one panel of pivot columns j0 .. j0 + size - 1,
// which factoring writes and every update reads. The record of a panel lies in
// its own storage; the records of its halves, while it is factored, lie side by
// side inside it, so that they need no merging.
struct PanelRecord {
  std::size_t j0 = 0, size = 0;
  std::vector<std::size_t> pivot;  // step t exchanged rows j0 + t and pivot[t]
  std::vector<double> reciprocal;  // step t scaled its pivot row by reciprocal[t]
  // n rows of size: step t added multiplier[l * stride + t] * pivot row to row l
  double* multiplier = nullptr;
  std::size_t stride = 0;
  std::vector<double> storage;

  PanelRecord() = default;
  PanelRecord(PanelRecord&&) = default;
  PanelRecord& operator=(PanelRecord&&) = default;
  // A copy would write into the original's record.
  PanelRecord(const PanelRecord&) = delete;
  PanelRecord& operator=(const PanelRecord&) = delete;
};

// Below this many pivot rows, the recurrences among them run row by row.
constexpr std::size_t kLeafRecurrence = 16;

// ... a stripe of this many columns at a time: a leaf's rows, each read once
// per row below it, then stay in L1 (16 x 128 doubles, 16 KiB) instead of
// coming from L2 for every update. Each element still takes its updates in
// the same order.
constexpr std::size_t kRecurrenceStripe = 128;

// Rows t0 .. t1 - 1 of p (row t at p + t * ldp, width columns) hold pivot rows
// that have taken the updates of the panel's steps before t0. Each row t takes
// those of steps t0 .. t - 1, in increasing order, and is then scaled by its
// reciprocal. The updates from the first half of the rows to the second are
// one product.
inline void ForwardRecurrence(gemm::Isa isa, const PanelRecord& panel, double* p, std::size_t ldp, std::size_t width,
                              std::size_t t0, std::size_t t1) {
  const std::size_t ldm = panel.stride;
  const double* m = panel.multiplier + panel.j0 * ldm;  // row t: the multipliers of pivot row j0 + t
  if (t1 - t0 <= kLeafRecurrence) {
    return gemm::RunFor(isa, [&]() VORN_ALWAYS_INLINE {
      for (std::size_t x0 = 0; x0 < width; x0 += kRecurrenceStripe) {
        const std::size_t stripe = std::min(kRecurrenceStripe, width - x0);
        for (std::size_t t = t0; t < t1; ++t) {
          double* pt = p + t * ldp + x0;
          for (std::size_t s = t0; s < t; ++s) AddScaledRow(pt, p + s * ldp + x0, stripe, m[t * ldm + s]);
          ScaleRow(pt, stripe, panel.reciprocal[t]);
        }
      }
    });
  }
  const std::size_t tm = t0 + (t1 - t0) / 2;
  ForwardRecurrence(isa, panel, p, ldp, width, t0, tm);
  gemm::Multiply<gemm::Accumulate::kProductFirst>(isa, t1 - tm, width, tm - t0, m + tm * ldm + t0, ldm, p + t0 * ldp,
                                                  ldp, p + tm * ldp, ldp);
  ForwardRecurrence(isa, panel, p, ldp, width, tm, t1);
}

// Pivot rows t0 .. t1 - 1 of x (row t at x + t * ldx), as the forward
// recurrence left them, each take the updates of steps t + 1 .. t1 - 1, in
// increasing order, from the other rows as that recurrence left them. Rows are
// updated in increasing order, so each reads the rows below it before they
// change. The updates from the second half of the rows to the first are one
// product.
inline void BackwardRecurrence(gemm::Isa isa, const PanelRecord& panel, double* x, std::size_t ldx, std::size_t width,
                               std::size_t t0, std::size_t t1) {
  const std::size_t ldm = panel.stride;
  const double* m = panel.multiplier + panel.j0 * ldm;
  if (t1 - t0 <= kLeafRecurrence) {
    return gemm::RunFor(isa, [&]() VORN_ALWAYS_INLINE {
      for (std::size_t x0 = 0; x0 < width; x0 += kRecurrenceStripe) {
        const std::size_t stripe = std::min(kRecurrenceStripe, width - x0);
        for (std::size_t t = t0; t < t1; ++t)
          for (std::size_t s = t + 1; s < t1; ++s)
            AddScaledRow(x + t * ldx + x0, x + s * ldx + x0, stripe, m[t * ldm + s]);
      }
    });
  }
  const std::size_t tm = t0 + (t1 - t0) / 2;
  BackwardRecurrence(isa, panel, x, ldx, width, t0, tm);
  gemm::Multiply<gemm::Accumulate::kProductFirst>(isa, tm - t0, width, t1 - tm, m + t0 * ldm + tm, ldm, x + tm * ldx,
                                                  ldx, x + t0 * ldx, ldx);
  BackwardRecurrence(isa, panel, x, ldx, width, tm, t1);
}

// A panel's multipliers of the rows above and below its pivot rows, packed
// for the product kernel once, for all the blocks of columns the panel is
// applied to: packing them for each would cost a few percent of its work.
// The storage is made once, for panels of up to b steps of n rows, and packed
// afresh for each panel, in pieces of rows that tasks can share: on the
// thread that factored the panel, into storage that every thread had just
// read, packing took 0.11 ms of each 0.7 ms panel at n = 1024 in a block of
// 7, where that thread is the one the next panel waits for.
class PackedMultipliers {
 public:
  PackedMultipliers(gemm::Isa isa, std::size_t n, std::size_t b)
      : isa(isa), rows(gemm::KernelRows(isa)), storage((n + 2 * rows) * b) {}

  // Readies the storage for the multipliers of panel, of n rows: Pieces()
  // pieces then pack them, in any order, on any threads.
  void Start(const PanelRecord& panel, std::size_t n) {
    record = &panel;
    above_rows = panel.j0;
    below_rows = n - panel.j0 - panel.size;
    above = storage.Data();
    below = storage.Data() + Padded(above_rows) * panel.size;
    // A piece's rows start a panel of the kernel's rows, which the packed
    // layout keeps in order for k within one block of the kernel's depth.
    const bool one_block = gemm::KernelDepth(isa, panel.size, true) >= panel.size;
    piece_rows = one_block ? kPackRows : std::max<std::size_t>(1, std::max(above_rows, below_rows));
    above_pieces = (above_rows + piece_rows - 1) / piece_rows;
    below_pieces = (below_rows + piece_rows - 1) / piece_rows;
  }

  std::size_t Pieces() const { return above_pieces + below_pieces; }

  void PackPiece(std::size_t q) const {
    const std::size_t k = record->size, ldm = record->stride;
    const bool is_above = q < above_pieces;
    const std::size_t r0 = (is_above ? q : q - above_pieces) * piece_rows;
    const std::size_t m = std::min(piece_rows, (is_above ? above_rows : below_rows) - r0);
    const double* from = record->multiplier + (is_above ? r0 : record->j0 + k + r0) * ldm;
    if (m * k != 0) gemm::PackLeftInto(isa, m, k, from, ldm, (is_above ? above : below) + r0 * k);
  }

  void Pack(const PanelRecord& panel, std::size_t n) {
    Start(panel, n);
    for (std::size_t q = 0; q < Pieces(); ++q) PackPiece(q);
  }

  // Null for no rows.
  const double* Above() const { return above_rows * record->size != 0 ? above : nullptr; }
  const double* Below() const { return below_rows * record->size != 0 ? below : nullptr; }

 private:
  // Rows packed at a time: a multiple of every kernel's tile height.
  static constexpr std::size_t kPackRows = 192;

  std::size_t Padded(std::size_t m) const { return (m + rows - 1) / rows * rows; }

  gemm::Isa isa;
  std::size_t rows;
  ScratchArray<double> storage;
  const PanelRecord* record = nullptr;
  std::size_t above_rows = 0, below_rows = 0, piece_rows = 1, above_pieces = 0, below_pieces = 0;
  double* above = nullptr;
  double* below = nullptr;
};

// Applies a factored panel to the n x width block x (row stride ldx): the
// exchanges, then the pivot rows' recurrence, then everyone else, then the
// pivot rows' own later updates. The other rows read the pivot rows only
// between the two recurrences, when they hold what each step scaled. The
// pivot rows are worked on where they lie, which spares two copies of them,
// or, given scratch of panel.size * width elements, in a compact copy there.
// A narrow block of columns needs that copy: its rows' pieces lie a whole row
// apart, often a multiple of 4 KiB, so the recurrences, which reread them,
// would find them all in one set of L1. packed, if given, holds the panel's
// multipliers packed for isa.
inline void ApplyPanel(gemm::Isa isa, const PanelRecord& panel, double* x, std::size_t ldx, std::size_t n,
                       std::size_t width, const PackedMultipliers* packed = nullptr, double* scratch = nullptr) {
  if (width == 0) return;
  const std::size_t j0 = panel.j0, b = panel.size, j1 = j0 + b, ldm = panel.stride;
  const double* m = panel.multiplier;
  for (std::size_t t = 0; t < b; ++t)
    if (panel.pivot[t] != j0 + t) SwapRows(x + (j0 + t) * ldx, x + panel.pivot[t] * ldx, width);

  double* const p = scratch != nullptr ? scratch : x + j0 * ldx;
  const std::size_t ldp = scratch != nullptr ? width : ldx;
  if (scratch != nullptr)
    for (std::size_t t = 0; t < b; ++t) std::copy_n(x + (j0 + t) * ldx, width, p + t * width);
  // P(t) = f_t * (row j0+t after the updates of the panel's earlier steps).
  ForwardRecurrence(isa, panel, p, ldp, width, 0, b);

  gemm::Multiply<gemm::Accumulate::kProductFirst>(isa, j0, width, b, m, ldm, p, ldp, x, ldx,
                                                  {packed ? packed->Above() : nullptr});
  gemm::Multiply<gemm::Accumulate::kProductFirst>(isa, n - j1, width, b, m + j1 * ldm, ldm, p, ldp, x + j1 * ldx, ldx,
                                                  {packed ? packed->Below() : nullptr});

  // A pivot row ends as its P, updated by the panel's later pivots.
  BackwardRecurrence(isa, panel, p, ldp, width, 0, b);
  if (scratch != nullptr)
    for (std::size_t t = 0; t < b; ++t) std::copy_n(p + t * width, width, x + (j0 + t) * ldx);
}

// ---------------------------------------------------------------------------
// Panel factoring: a panel's steps run on its own columns, and recorded

[[noreturn]] inline void Singular() { throw std::invalid_argument("Matrix is singular"); }

// Step t of a leaf whose rows 0 .. rows - 1 lie at w (row stride ld, b
// columns), their multipliers at m (row stride ldm): the first nonzero in column
// t from row j down is exchanged into row j, which is scaled by its reciprocal
// f and eliminated from every other row. Returns the pivot's row, or rows,
// having changed nothing, when there is none.
inline VORN_ALWAYS_INLINE std::size_t LeafStep(double* w, std::size_t ld, std::size_t b, double* m, std::size_t ldm,
                                               std::size_t rows, std::size_t j, std::size_t t, double& f) {
  std::size_t k = j;
  while (k < rows && w[k * ld + t] == 0.0) ++k;
  if (k == rows) return k;
  if (k != j) {
    SwapRows(w + j * ld, w + k * ld, b);
    SwapRows(m + j * ldm, m + k * ldm, b);
  }
  f = 1.0 / w[j * ld + t];
  // Only the columns right of t are live from here on, but whole rows of a
  // known width make a few vector operations where the live part alone would
  // take a loop of varying length; the dead columns are never read.
  double* pivot_row = w + j * ld;
  ScaleRow(pivot_row, b, f);
  for (std::size_t l = 0; l < rows; ++l) {
    if (l == j) continue;
    double* row = w + l * ld;
    const double c = -row[t];
    m[l * ldm + t] = c;
    AddScaledRow(row, pivot_row, b, c);
  }
  return k;
}

// The empty record of b steps from j0 on, its multipliers at multiplier with
// row stride stride.
inline void StartRecordAt(PanelRecord& panel, double* multiplier, std::size_t stride, std::size_t j0, std::size_t b) {
  panel.j0 = j0;
  panel.size = b;
  panel.pivot.assign(b, 0);
  panel.reciprocal.assign(b, 0.0);
  panel.multiplier = multiplier;
  panel.stride = stride;
}

// An empty record of b steps from j0 on, for n rows, in the panel's storage,
// which holds n * b zeros already when cleared is set.
inline void StartRecord(PanelRecord& panel, std::size_t n, std::size_t j0, std::size_t b, bool cleared = false) {
  if (!cleared) panel.storage.assign(n * b, 0.0);
  StartRecordAt(panel, panel.storage.data(), b, j0, b);
}

// The empty record of a part of whole's steps, b from j0 on: the columns of
// whole's record from offset on.
inline void StartRecordIn(PanelRecord& part, const PanelRecord& whole, std::size_t offset, std::size_t j0,
                          std::size_t b) {
  StartRecordAt(part, whole.multiplier + offset, whole.stride, j0, b);
}

// Rows 0 .. L - 1 at w (row stride ld; L, the lanes of V, may be 1 with V a
// double), each B wide, take the B steps whose scaled pivot rows are
// pivot_rows (B x B), writing their multipliers to m (row stride ldm): per
// element, exactly AddScaledRow's operations. A row's steps form one chain,
// each multiplier taken from the row as the step before left it. So the rows
// are held across: each vector holds one column of the L rows, a row per lane,
// and a step's multipliers are one vector, with no lane to pick out and
// broadcast; the chain from one step to the next is a negation, a multiply
// and an add, and L chains run side by side. After step t only the columns
// right of t are live, and nothing reads a leaf's columns once it is
// factored, so a column is updated only while it is live, and the rows are not
// written back: the multipliers are all that this computes.
template <std::size_t B, typename V>
inline VORN_ALWAYS_INLINE void EliminateRows(const double* w, std::size_t ld, double* m, std::size_t ldm,
                                             const double* pivot_rows) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  alignas(64) double across[B][L];
  for (std::size_t i = 0; i < L; ++i)
    for (std::size_t j = 0; j < B; ++j) across[j][i] = w[i * ld + j];
  V x[B];
  for (std::size_t j = 0; j < B; ++j) gemm::Load(x[j], across[j]);
  // Each step is compiled for its own t, so that the live columns are known.
  [&]<std::size_t... T>(std::index_sequence<T...>) VORN_ALWAYS_INLINE {
    (
        [&] VORN_ALWAYS_INLINE {
          constexpr std::size_t t = T;
          const V c = -x[t];
          gemm::Store(across[t], c);
          for (std::size_t j = t + 1; j < B; ++j) x[j] = c * pivot_rows[t * B + j] + x[j];
        }(),
        ...);
  }(std::make_index_sequence<B>{});
  for (std::size_t i = 0; i < L; ++i)
    for (std::size_t t = 0; t < B; ++t) m[i * ldm + t] = across[t][i];
}

// A leaf of B columns (compile-time), when every step finds its pivot among
// the leaf's own rows j0 .. j0 + B - 1, as it nearly always does. Those rows
// are eliminated first, in a copy, keeping each pivot row as it stands after
// its scaling, which is all that any other row takes from it; then each other
// row takes all B steps in turn, held in registers. Step by step, every step
// would sweep all n rows, which lie far apart in w. Each element sees the same
// operations in the same order either way. Returns false, having changed
// nothing, when a step would have to look further down for its pivot;
// FactorLeaf then goes step by step.
template <std::size_t B>
bool FactorLeafByRows(gemm::Isa isa, double* w, std::size_t ld, std::size_t n, std::size_t j0, PanelRecord& panel) {
  bool done = false;
  gemm::RunFor(isa, [&]() VORN_ALWAYS_INLINE {
    double own[B * B], own_multiplier[B * B] = {}, pivot_rows[B * B], reciprocal[B];
    std::size_t pivot[B];
    for (std::size_t i = 0; i < B; ++i) std::copy_n(w + (j0 + i) * ld, B, own + i * B);
    for (std::size_t t = 0; t < B; ++t) {
      const std::size_t k = LeafStep(own, B, B, own_multiplier, B, B, t, t, reciprocal[t]);
      if (k == B) return;
      pivot[t] = j0 + k;
      std::copy_n(own + t * B, B, pivot_rows + t * B);
    }
    double* m = panel.multiplier;
    const std::size_t ldm = panel.stride;
    std::copy_n(pivot, B, panel.pivot.begin());
    std::copy_n(reciprocal, B, panel.reciprocal.begin());
    for (std::size_t i = 0; i < B; ++i) {
      std::copy_n(own + i * B, B, w + (j0 + i) * ld);
      std::copy_n(own_multiplier + i * B, B, m + (j0 + i) * ldm);
    }
    // As many rows at a time as the widest vectors hold, then fewer.
    const auto eliminate = [&](std::size_t l, std::size_t end) VORN_ALWAYS_INLINE {
      if (isa == gemm::Isa::kAvx512)
        for (; l + 8 <= end; l += 8) EliminateRows<B, gemm::V8>(w + l * ld, ld, m + l * ldm, ldm, pivot_rows);
      if (isa != gemm::Isa::kBaseline)
        for (; l + 4 <= end; l += 4) EliminateRows<B, gemm::V4>(w + l * ld, ld, m + l * ldm, ldm, pivot_rows);
      for (; l + 2 <= end; l += 2) EliminateRows<B, gemm::V2>(w + l * ld, ld, m + l * ldm, ldm, pivot_rows);
      for (; l < end; ++l) EliminateRows<B, double>(w + l * ld, ld, m + l * ldm, ldm, pivot_rows);
    };
    eliminate(0, j0);
    eliminate(j0 + B, n);
    done = true;
  });
  return done;
}

// Runs the panel's steps on W's columns [j0, j1), held for every row at w
// (column j0 first, row stride ld), recording them. The multipliers are
// exchanged with their rows, so row l of the record belongs to whatever sits in
// row l when the panel is done. The panel holds an empty record of the steps
// (StartRecord). B, when not 0, is the width j1 - j0, known at compile time.
template <std::size_t B>
void FactorLeaf(gemm::Isa isa, double* w, std::size_t ld, std::size_t n, std::size_t j0, std::size_t j1,
                PanelRecord& panel) {
  const std::size_t b = B != 0 ? B : j1 - j0;
  gemm::RunFor(isa, [&]() VORN_ALWAYS_INLINE {
    for (std::size_t t = 0; t < b; ++t) {
      const std::size_t k = LeafStep(w, ld, b, panel.multiplier, panel.stride, n, j0 + t, t, panel.reciprocal[t]);
      if (k == n) Singular();
      panel.pivot[t] = k;
    }
  });
}

// Below this width a panel is factored whole (FactorLeafByRows, or step by
// step); its rows are short, so wider panels go faster split in two.
constexpr std::size_t kLeafPanel = 16;

// What FactorLeaf does, in the same bits, for a panel of any width: the left
// half is factored, applied to the right half's columns by ApplyPanel, and the
// right half is factored on the result. The left half's multipliers then follow
// their rows through the right half's exchanges. A panel's columns are never
// read after its own steps. p is scratch of at least n * min(j1 - j0,
// kLeafPanel) elements. As for FactorLeaf, the panel holds an empty record of
// these steps.
inline void FactorPanel(gemm::Isa isa, double* w, std::size_t ld, std::size_t n, std::size_t j0, std::size_t j1,
                        PanelRecord& panel, double* p) {
  const std::size_t b = j1 - j0;
  if (b <= kLeafPanel) {
    // A full leaf is factored in place, taking each row once, unless it must
    // go step by step; every step then sweeps all the rows, which are far
    // apart in w, so that runs in a compact copy.
    if (b == kLeafPanel && FactorLeafByRows<kLeafPanel>(isa, w, ld, n, j0, panel)) return;
    for (std::size_t l = 0; l < n; ++l) std::copy_n(w + l * ld, b, p + l * b);
    if (b == kLeafPanel) return FactorLeaf<kLeafPanel>(isa, p, b, n, j0, j1, panel);
    return FactorLeaf<0>(isa, p, b, n, j0, j1, panel);
  }
  const std::size_t jm = j0 + b / 2, h = jm - j0;
  PanelRecord left, right;
  StartRecordIn(left, panel, 0, j0, h);
  FactorPanel(isa, w, ld, n, j0, jm, left, p);
  ApplyPanel(isa, left, w + h, ld, n, b - h);
  StartRecordIn(right, panel, h, jm, b - h);
  FactorPanel(isa, w + h, ld, n, jm, j1, right, p);

  const std::size_t ldm = panel.stride;
  for (std::size_t t = 0; t < b - h; ++t)
    if (right.pivot[t] != jm + t) SwapRows(left.multiplier + (jm + t) * ldm, left.multiplier + right.pivot[t] * ldm, h);
  std::copy_n(left.pivot.begin(), h, panel.pivot.begin());
  std::copy_n(right.pivot.begin(), b - h, panel.pivot.begin() + h);
  std::copy_n(left.reciprocal.begin(), h, panel.reciprocal.begin());
  std::copy_n(right.reciprocal.begin(), b - h, panel.reciprocal.begin() + h);
}

// ---------------------------------------------------------------------------
// Structural-zero bookkeeping: which of R's columns are still unit columns,
// and the sign of their zeros in each row

// Whether every reciprocal and multiplier of a whole panel, whose record is its
// storage, is finite: only then can the signs of the zeros follow its steps.
inline bool AllFinite(const PanelRecord& panel) {
  const auto finite = [](double x) { return std::isfinite(x); };
  return std::all_of(panel.reciprocal.begin(), panel.reciprocal.end(), finite) &&
         std::all_of(panel.storage.begin(), panel.storage.end(), finite);
}

// Which of R's columns are stored, and where, while the rest are unit columns.
// Stored column s holds column source[s] of the inverse; until every column is
// stored, stored columns [0, j0) are those that turned dense before the panel
// starting at j0, in the order they did.
//
// A column that turns dense is written out in two parts: its zeros, which
// depend only on the signs as they stand before its panel, are written while
// the panel before is applied, in pieces that tasks share (WriteZeros, from a
// copy of Signs()); its 1.0, which the panel's own exchanges place, once the
// panel is factored (WriteOut). So the factoring, which every task waits for,
// writes nothing in R: it would have to fault in R's fresh pages one by one.
class DenseColumns {
 public:
  explicit DenseColumns(std::size_t n) : unit_column(n), source(n), negative(n, 0), origin(n) {
    std::iota(unit_column.begin(), unit_column.end(), std::size_t(0));
  }

  // Called for each panel after it is factored: takes in the columns that
  // turn dense in it and follows the signs through its steps; returns how many
  // of R's stored columns the panel must be applied to. Writes nothing in R.
  std::size_t Admit(const PanelRecord& panel);

  // Writes out the columns that the last Admit took in, as they stand before
  // its panel. Their zeros must have been written with the signs as they stood
  // before that Admit, unless every column is now stored.
  void WriteOut(Matrix<double>& r);

  // Whether every column is stored: none is left to write out.
  bool AllStored() const { return all_stored; }

  // Row q's unit columns hold -0.0 instead of +0.0 when signs[q] is not 0.
  const std::vector<unsigned char>& Signs() const { return negative; }

  // Writes the zeros of rows [q0, q1) of stored columns [s0, s1) with the
  // signs signs.
  static void WriteZeros(Matrix<double>& r, const unsigned char* signs, std::size_t q0, std::size_t q1, std::size_t s0,
                         std::size_t s1);

  // Moves each stored column to its own place in R.
  void PutInPlace(Matrix<double>& r) const;

 private:
  std::vector<std::size_t> unit_column;  // row q >= j0 holds the 1.0 of unit column unit_column[q]
  std::vector<std::size_t> source;
  std::vector<unsigned char> negative;  // row q's unit columns hold -0.0 instead of +0.0
  std::vector<std::size_t> origin;      // scratch: the row a panel's exchanges bring to row q
  bool all_stored = false;
  // What WriteOut writes: the last Admit's panel, and whether it stored every
  // column at once.
  std::size_t admitted_j0 = 0, admitted_size = 0;
  bool admitted_all = false;
};

// DenseColumns::WriteZeros
inline void DenseColumns::WriteZeros(Matrix<double>& r, const unsigned char* signs, std::size_t q0, std::size_t q1,
                                     std::size_t s0, std::size_t s1) {
  for (std::size_t q = q0; q < q1; ++q) std::fill(&r(q, 0) + s0, &r(q, 0) + s1, signs[q] ? -0.0 : 0.0);
}

// DenseColumns::Admit
inline std::size_t DenseColumns::Admit(const PanelRecord& panel) {
  const std::size_t n = negative.size(), j0 = panel.j0, b = panel.size;
  admitted_size = 0;
  if (all_stored) return n;
  admitted_j0 = j0;
  if (!AllFinite(panel)) {
    // The signs cannot follow an infinite or NaN factor (times a zero it gives
    // NaN): every unit column is stored as it stands before the panel, stored
    // column q being the one with its 1.0 in row q.
    for (std::size_t q = j0; q < n; ++q) source[q] = unit_column[q];
    admitted_size = n - j0;
    admitted_all = all_stored = true;
    return n;
  }

  // The column that turns dense at step t has its 1.0 in row j0 + t after the
  // exchanges up to step t; later exchanges do not touch that row.
  std::iota(origin.begin() + j0, origin.end(), j0);
  for (std::size_t t = 0; t < b; ++t) {
    std::swap(origin[j0 + t], origin[panel.pivot[t]]);
    std::swap(unit_column[j0 + t], unit_column[panel.pivot[t]]);
  }
  for (std::size_t t = 0; t < b; ++t) source[j0 + t] = unit_column[j0 + t];
  admitted_size = b;

  // The signs through the panel's steps. The record's multipliers sit in the
  // rows' final places, so the exchanges are made first, as ApplyPanel does.
  for (std::size_t t = 0; t < b; ++t) std::swap(negative[j0 + t], negative[panel.pivot[t]]);
  const double* m = panel.multiplier;
  const std::size_t ldm = panel.stride;
  // c * zero_j is negative when exactly one of them is; the sum with row l's
  // zero is -0.0 only when both terms are. Only the pivot rows' signs change
  // between the steps that read them, so they are followed step by step, and
  // every other row then takes all b steps at once, reading its record as it
  // lies in memory: one row of multipliers at a time, not one column.
  std::vector<unsigned char> pivot_negative(b);
  for (std::size_t t = 0; t < b; ++t) {
    const std::size_t j = j0 + t;
    negative[j] ^= std::signbit(panel.reciprocal[t]) ? 1 : 0;
    pivot_negative[t] = negative[j];
    for (std::size_t s = 0; s < b; ++s)
      if (s != t) negative[j0 + s] &= (std::signbit(m[(j0 + s) * ldm + t]) ? 1 : 0) ^ pivot_negative[t];
  }
  // A step can only clear a row's sign, so a row of +0.0s stays so.
  const auto follow = [&](std::size_t l) {
    unsigned char sign = negative[l];
    for (std::size_t t = 0; t < b && sign != 0; ++t) sign &= (std::signbit(m[l * ldm + t]) ? 1 : 0) ^ pivot_negative[t];
    negative[l] = sign;
  };
  for (std::size_t l = 0; l < j0; ++l) follow(l);
  for (std::size_t l = j0 + b; l < n; ++l) follow(l);
  return j0 + b;
}

// DenseColumns::WriteOut
inline void DenseColumns::WriteOut(Matrix<double>& r) {
  const std::size_t n = r.Height(), j0 = admitted_j0;
  if (admitted_size == 0) return;
  if (admitted_all) {
    // Only here do the signs still stand as before the panel: it changed none.
    WriteZeros(r, negative.data(), 0, n, j0, n);
    for (std::size_t q = j0; q < n; ++q) r(q, q) = 1.0;
  } else {
    for (std::size_t t = 0; t < admitted_size; ++t) r(origin[j0 + t], j0 + t) = 1.0;
  }
  admitted_size = 0;
  admitted_all = false;
}

// DenseColumns::PutInPlace
inline void DenseColumns::PutInPlace(Matrix<double>& r) const {
  const std::size_t n = r.Height();
  bool in_place = true;
  for (std::size_t s = 0; s < n; ++s) in_place = in_place && source[s] == s;
  if (in_place) return;
  std::vector<double> row(n);
  for (std::size_t q = 0; q < n; ++q) {
    std::copy_n(&r(q, 0), n, row.begin());
    for (std::size_t s = 0; s < n; ++s) r(q, source[s]) = row[s];
  }
}

// ---------------------------------------------------------------------------
// The parallel apply: a panel's steps applied to W's and R's columns in chunks
// that tasks share

// Tasks take at most this many columns at a time: a multiple of every
// kernel's tile width, and wide enough that each chunk's pass over the
// panel's packed multipliers, which it reads from the shared cache, stays a
// small part of the chunk's work.
constexpr std::size_t kChunk = 192;

// Below this many multiply-adds, a panel's application runs on the calling
// thread alone: queueing tasks would cost more than sharing saves.
constexpr std::size_t kSharedWork = std::size_t(1) << 20;

// The next panel's columns go in narrower chunks, so that several tasks share
// them and the factoring that waits for them starts sooner: the widest tile
// of any kernel. At n = 1024 on 7 threads, 128 columns in chunks of 48
// instead kept the factoring waiting 0.25 ms of every 0.75 ms panel, where
// it is the last thing the panel waits for; in chunks of 24, 0.17 ms.
constexpr std::size_t kAheadChunk = 24;

// The other columns' chunks are never narrower than this, a multiple of
// every kernel's tile width: each chunk's pivot rows take the recurrences
// and are packed for the product kernel once more.
constexpr std::size_t kNarrowestChunk = 48;

// A chunk of columns at x, row stride n, that takes a panel's steps.
struct ColumnChunk {
  double* x;
  std::size_t width;
};

// Cuts the columns [0, width) at x into chunks, given that `remaining`
// columns, these included, are still to be cut for tasks to share: each
// chunk is about a task's share of what remains, so the chunks narrow from
// kChunk at the start to kNarrowestChunk at the end, whole multiples of it,
// and the tasks, which claim them in order, finish within a narrow chunk of
// each other. On one thread, a panel of 128 steps took 13 % longer per
// column on 1024 rows in chunks of 48 than in chunks of 96; in a block of 7,
// with every chunk 48 wide, an inverse of n = 2048 took 38.8 ms where these
// chunks take 35.3, and n = 1024 6.2 where they take 5.9.
inline void CutColumns(double* x, std::size_t width, std::size_t& remaining, std::size_t tasks,
                       std::vector<ColumnChunk>& chunks) {
  for (std::size_t x0 = 0; x0 < width;) {
    const std::size_t share = remaining / tasks / kNarrowestChunk * kNarrowestChunk;
    const std::size_t chunk = std::min(width - x0, std::clamp(share, kNarrowestChunk, kChunk));
    chunks.push_back({x + x0, chunk});
    x0 += chunk;
    remaining -= chunk;
  }
}

// Copies columns [x0, x0 + width) of n rows at w (row stride ld) to the same
// columns of the compact block at ahead (row stride ld_ahead).
inline void GatherColumns(const double* w, std::size_t ld, std::size_t n, double* ahead, std::size_t ld_ahead,
                          std::size_t x0, std::size_t width) {
  for (std::size_t l = 0; l < n; ++l) std::copy_n(w + l * ld + x0, width, ahead + l * ld_ahead + x0);
}

// Rows of R whose zeros a task writes at a time, while a panel is applied.
constexpr std::size_t kZeroRows = 64;

// Elements of the next panel's record that a task clears at a time.
constexpr std::size_t kClearPiece = std::size_t(1) << 13;

// Applies the panel to W's columns [w_first, n) and to R's stored columns
// [0, r_width), and calls factor() once the first ahead_width of those
// columns of W, the next panel's, have taken it: that is all the next panel
// waits for, and factor() touches no other column that this applies the
// panel to. The next panel is factored in a compact copy, ahead (row stride
// ahead_width), so its columns are copied there first and take the panel
// there: W's own copy of them is never read again. Each piece is copied by
// the task that updates it, while the others work on, so the factoring, which
// the rest of the inverse waits for, does not gather n rows far apart in W.
// Likewise the record_size elements at record, the storage of the next
// panel's record, are cleared before factor() is called. write_zeros(q0,
// q1), if given, is called for pieces of the rows [0, n), each once: it writes
// out the zeros of R's columns that turn dense in the next panel, which
// nothing here reads or writes.
inline void ApplyToColumns(gemm::Isa isa, const PanelRecord& panel, PackedMultipliers& packed,
                           const MatrixView<double>& w, std::size_t w_first, std::size_t ahead_width, double* ahead,
                           double* record, std::size_t record_size, const MatrixView<double>& r, std::size_t r_width,
                           const std::function<void()>& factor,
                           const std::function<void(std::size_t, std::size_t)>& write_zeros) {
  const std::size_t n = w.Height(), b = panel.size, w_width = n - w_first;
  double* const w_columns = w.Data() + w_first;
  if (KARVEL::num_threads <= 1 || n * b * (w_width + r_width) < kSharedWork) {
    packed.Pack(panel, n);
    if (write_zeros) write_zeros(0, n);
    GatherColumns(w_columns, n, n, ahead, ahead_width, 0, ahead_width);
    ApplyPanel(isa, panel, ahead, ahead_width, n, ahead_width, &packed);
    std::fill_n(record, record_size, 0.0);
    if (ahead_width != 0) factor();
    ApplyPanel(isa, panel, w_columns + ahead_width, n, n, w_width - ahead_width, &packed);
    ApplyPanel(isa, panel, r.Data(), n, n, r_width, &packed);
    return;
  }

  // Chunks are claimed from a shared counter (Claims), not dealt out by task
  // index, so when a thread is preempted (spinning threads outnumber the
  // cores) or busy factoring, the others take its share. The pieces of the
  // packing come first, then the next panel's chunks, and the task that
  // finishes the last of those factors it while the others go on. A chunk
  // that reads the packed multipliers waits for the packing's last piece:
  // all of them were claimed before it, by tasks that are running them, so
  // no task waits for one that may not have started. The counter orders
  // nothing: the record and the columns were written before RunTasks queued
  // the tasks, which publishes them to every task, and each chunk's columns,
  // like each piece of the packing, are written by its claimant alone. The
  // count of packed pieces is raised with release and awaited with acquire
  // (AwaitCount), so the reader sees every piece; that of unfinished
  // next-panel chunks is decremented with acquire and release, so the last
  // decrement sees every chunk that factor() reads. RunTasks'
  // return publishes it all back.
  std::vector<ColumnChunk> columns;
  std::size_t remaining = w_width - ahead_width + r_width;
  CutColumns(w_columns + ahead_width, w_width - ahead_width, remaining, KARVEL::num_threads, columns);
  CutColumns(r.Data(), r_width, remaining, KARVEL::num_threads, columns);
  packed.Start(panel, n);
  // The claims' numbers: the packing's pieces, the pieces of the next
  // record's clearing, the next panel's columns, R's zeros, the other columns.
  const std::size_t pack_pieces = packed.Pieces();
  const std::size_t first_clear = pack_pieces;
  const std::size_t first_ahead = first_clear + (record_size + kClearPiece - 1) / kClearPiece;
  const std::size_t first_zeros = first_ahead + (ahead_width + kAheadChunk - 1) / kAheadChunk;
  const std::size_t first_column_chunk = first_zeros + (write_zeros ? (n + kZeroRows - 1) / kZeroRows : 0);
  const std::size_t chunks = first_column_chunk + columns.size();
  Claims claims;
  std::atomic<std::size_t> packed_pieces{0}, unfinished{first_zeros - first_clear};
  const auto await_packing = [&] { AwaitCount(packed_pieces, pack_pieces); };
  const std::function<void(int, int)> body = [&](int, int) {
    ScratchArray<double> scratch(b * kChunk);
    // A chunk is a few milliseconds: an interrupt stops the inverse between them.
    for (std::size_t c; (c = claims.Next()) < chunks;) {
      if (c < first_clear) {
        packed.PackPiece(c);
        packed_pieces.fetch_add(1, std::memory_order_release);
      } else if (c < first_zeros) {
        if (c < first_ahead) {
          const std::size_t e0 = (c - first_clear) * kClearPiece;
          std::fill_n(record + e0, std::min(kClearPiece, record_size - e0), 0.0);
        } else {
          const std::size_t x0 = (c - first_ahead) * kAheadChunk, width = std::min(kAheadChunk, ahead_width - x0);
          GatherColumns(w_columns, n, n, ahead, ahead_width, x0, width);
          await_packing();
          ApplyPanel(isa, panel, ahead + x0, ahead_width, n, width, &packed, scratch.Data());
        }
        if (unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) factor();
      } else if (c < first_column_chunk) {
        const std::size_t q0 = (c - first_zeros) * kZeroRows;
        write_zeros(q0, std::min(n, q0 + kZeroRows));
      } else {
        const ColumnChunk& chunk = columns[c - first_column_chunk];
        await_packing();
        ApplyPanel(isa, panel, chunk.x, n, n, chunk.width, &packed, scratch.Data());
      }
    }
  };
  KARVEL::RunTasks(body);
}

// Bytes of W's rows that the start's tasks copy at a time.
constexpr std::size_t kStartBytes = std::size_t(1) << 16;

// The start of an inverse of n rows with panels of b columns: rows(q0, q1)
// for pieces of the rows [0, n), each once, and factor(), which touches
// nothing that rows() does. For a large matrix W's and R's pages are fresh,
// and the first stores to them, which rows() makes, cost a few panels'
// worth of steps on one thread: inside a worker block tasks share the rows,
// claimed across the huge pages (ChunkOrder) so that no two tasks fault on one
// page, while one of them factors the first panel.
inline void Start(std::size_t n, std::size_t b, const std::function<void(std::size_t, std::size_t)>& rows,
                  const std::function<void()>& factor) {
  if (KARVEL::num_threads <= 1 || n * n * b < kSharedWork) {
    rows(0, n);
    return factor();
  }
  const std::size_t per_chunk = std::max<std::size_t>(1, kStartBytes / (n * sizeof(double)));
  Claims claims;
  const std::function<void(int, int)> body = [&](int, int tasks) {
    const ChunkOrder order((n + per_chunk - 1) / per_chunk, per_chunk * n * sizeof(double), tasks);
    // The factoring, which the first panel's steps wait for, is claimed first.
    for (std::size_t claim; (claim = claims.Next()) <= order.Claims();) {
      if (claim == 0) {
        factor();
        continue;
      }
      const std::size_t chunk = order.Chunk(claim - 1);
      if (chunk != order.Chunks()) rows(chunk * per_chunk, std::min(n, (chunk + 1) * per_chunk));
    }
  };
  KARVEL::RunTasks(body);
}

// ---------------------------------------------------------------------------
// The driver

// Panels this wide keep the product kernel busy while the recurrences, which
// grow with the square of the width, stay a small part of the work. Inside a
// worker block every panel ends with a wait for the slowest thread, so fewer,
// wider panels lose less there, at no cost on one thread.
constexpr std::size_t kPanel = 128;

// Inverse with panels of panel_width pivot columns: any width gives the same
// bits, so tests can use narrow ones to cross many panel edges in small matrices.
//
// Each panel is factored ahead: while the columns of a panel take the steps
// of the one before, the next panel's columns take them first and are
// factored, which is all the following panel waits for, so inside a worker
// block the factoring overlaps the bulk of the updates.
//
// W (work) and R (inverse) while the panel starting at j0 is applied:
//
//        0          j0          j1            j2          n
//   W    |   done    |   panel   | next panel  |   rest    |
//   R    |         stored        |          unit           |
//        0                    r_width                     n
//
//   done        never read again, so the panel's steps skip them.
//   panel       factored ahead, in a compact copy, into the record panel;
//               W's own copy of these columns is never read again either.
//   next panel  copied to the compact copy, where it takes the panel's steps
//               first and is then factored into next.
//   rest        takes the panel's steps.
//   stored      R's columns that have turned dense, in the order they did, not
//               in their places: they take the panel's steps. Factoring the
//               next panel stores the columns that turn dense in it, so
//               [r_width, next_r_width) joins them at the next panel; their
//               zeros are written meanwhile, their 1.0s after.
//   unit        R's columns that are still unit columns: not stored, and
//               followed by DenseColumns alone.
// r_width is j1 until a reciprocal or multiplier is not finite; from then on
// every column is stored, and r_width is n.
inline Matrix<double> InverseInPanels(const Matrix<double>& a, std::size_t panel_width,
                                      gemm::Isa isa = gemm::BestIsa()) {
  const std::size_t n = a.Height(), b_max = std::min(n, panel_width);
  // Every stored column is written when it turns dense, before it is read.
  Matrix<double> inverse(n, n);
  // W is scratch: its pages are the ones this thread's last inverse used,
  // not fresh ones that the system must fault in and clear, unless it is too
  // large for the scratch cache; then it asks for huge pages, whose faults
  // are a few hundredths as many.
  ScratchArray<double> work_storage(n * n);
  AdviseHugePages(work_storage.Data(), n * n * sizeof(double));
  MatrixView<double> work(n, n, n, work_storage.Data());
  DenseColumns dense(n);
  ScratchArray<double> p(std::min(b_max, kLeafPanel) * n);
  // A panel's columns are factored in a compact copy: W's rows are far apart,
  // and W's columns left of the next panel are never read again.
  ScratchArray<double> columns(b_max * n);
  // Factors W's columns [first, end), as their compact copy holds them, into
  // record and takes in R's columns that turn dense in them; returns how many
  // of R's stored columns the record applies to.
  const auto factor = [&](std::size_t first, PanelRecord& record, bool cleared) {
    const std::size_t end = std::min(n, first + panel_width), b = end - first;
    StartRecord(record, n, first, b, cleared);
    FactorPanel(isa, columns.Data(), b, n, first, end, record, p.Data());
    return dense.Admit(record);
  };

  PanelRecord panel, next;
  PackedMultipliers packed(isa, n, b_max);
  // The signs that the zeros of the next panel's columns are written with:
  // the factoring changes the signs while tasks write them.
  std::vector<unsigned char> signs = dense.Signs();
  std::size_t r_width = 0;
  // The first panel is gathered from the input, which W's copy holds too.
  Start(
      n, b_max,
      [&](std::size_t q0, std::size_t q1) {
        std::copy_n(a.Data() + q0 * n, (q1 - q0) * n, work.Data() + q0 * n);
        DenseColumns::WriteZeros(inverse, signs.data(), q0, q1, 0, b_max);
      },
      [&] {
        if (n == 0) return;
        GatherColumns(a.Data(), n, n, columns.Data(), b_max, 0, b_max);
        r_width = factor(0, panel, false);
      });
  dense.WriteOut(inverse);
  for (std::size_t j0 = 0; j0 < n; j0 += panel_width) {
    // An interrupt stops the inverse between panels too, where no chunks are shared.
    KARVEL::CheckInterrupt();
    const std::size_t j1 = std::min(n, j0 + panel_width), j2 = std::min(n, j1 + panel_width);
    std::size_t next_r_width = 0;
    const std::function<void()> factor_next = [&] { next_r_width = factor(j1, next, true); };
    // The tasks clear the next record's storage; only its first panels find it
    // too small, and then it grows here with zeros.
    next.storage.resize(n * (j2 - j1));
    std::function<void(std::size_t, std::size_t)> write_zeros;
    if (j2 > j1 && !dense.AllStored()) {
      signs = dense.Signs();
      write_zeros = [&](std::size_t q0, std::size_t q1) {
        DenseColumns::WriteZeros(inverse, signs.data(), q0, q1, j1, j2);
      };
    }
    ApplyToColumns(isa, panel, packed, work, j1, j2 - j1, columns.Data(), next.storage.data(), next.storage.size(),
                   inverse, r_width, factor_next, write_zeros);
    dense.WriteOut(inverse);
    std::swap(panel, next);
    r_width = next_r_width;
  }
  dense.PutInPlace(inverse);
  return inverse;
}

}  // namespace detail

// Requires a square matrix; a is never modified. Throws std::invalid_argument
// "Matrix is singular" when a column has no nonzero pivot. isa picks the
// kernels of the row updates, and only the speed: tests run them all.
inline Matrix<double> Inverse(const Matrix<double>& a, gemm::Isa isa = gemm::BestIsa()) {
  return detail::InverseInPanels(a, detail::kPanel, isa);
}

// Matrix::Inverse
template <typename T, StorageOrder ORD>
Matrix<T, ORD> Matrix<T, ORD>::Inverse() const
  requires(std::is_same_v<T, double> && ORD == RowMajor)
{
  return vorn::Inverse(*this);
}

}  // namespace vorn

#endif
