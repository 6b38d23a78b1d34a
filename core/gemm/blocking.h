#ifndef VORN_CORE_GEMM_BLOCKING_H
#define VORN_CORE_GEMM_BLOCKING_H

// How a product is cut up: the blocks of k, of rows and of columns that the
// kernel works through, and when tasks share a product, into what. Every
// number here is tuned, and each says why it is what it is.

#include <algorithm>
#include <cstddef>

#include <unistd.h>

#include "core/gemm/kernel.h"
#include "core/isa.h"

namespace vorn::gemm {

// Blocking, for 32 KiB of L1 and 1 MiB of L2 per core: a packed A block of
// kMc x kc, kc = Depth (256 or 512: 192 or 384 KiB, in L2), is swept against a
// packed B panel of kc x kNc, one sliver of B (kc x 24 columns, 48 or 96 KiB)
// at a time, which every tile of the block reads in turn from L2 while the
// first tiles prefetch the next sliver.
// kMc / 4 is a multiple of every kernel's rows (8, 6 and 4), so that quarter
// blocks (RowBlocks) hold whole tiles.
constexpr std::size_t kKc = 256;
constexpr std::size_t kMc = 96;
constexpr std::size_t kNc = 2048;

// Whether three quarters of L2 hold bytes.
inline bool L2Holds(std::size_t bytes) {
  static const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  return l2 > 0 && 4 * bytes <= 3 * std::size_t(l2);
}

// The depth of the blocks of k for ISA's kernel in a product of
// inner size k, computed in order by one caller (in_order) or by tasks that
// share its units: kKc, or up to twice that where three quarters of L2 hold
// an A block that deep (and for the AVX-512 kernel two slivers of B next to
// it). Twice the depth halves the passes over C, and the tiles and what each
// costs to start and end; A is packed in half as many blocks, twice the size.
// - The AVX2 kernel reads only 112 bytes a step of k, which L2 delivers as
//   fast as it uses them, so its sliver of B need not stay in L1. Its blocks
//   are 2 kKc deep where 384 KiB of L2 are free: 4-5 % faster.
// - The AVX-512 kernel cuts k into blocks of equal depth, at most 2 kKc, in
//   whole steps of eight (the transposed blocks of A), so that no block is
//   much shallower than the rest: n = 768 in two blocks of 384, not 512 and
//   256; 0.5-2 % faster than blocks of kKc. That is for a caller that
//   computes the units in order, whose tiles fetch each unit's next block of
//   A before it is packed. Where tasks share the units, the first block of
//   each unit is packed from memory, and twice as deep was 5 % slower: those
//   keep blocks of kKc.
// (TUNING.md has the machines and the sizes of every figure in this folder.)
template <Isa ISA>
inline std::size_t Depth(std::size_t k, bool in_order) {
  constexpr std::size_t kDeep = 2 * kKc, kBlock = kMc * kDeep * sizeof(double);
  if constexpr (ISA == Isa::kBaseline) {
    return kKc;
  } else if constexpr (ISA == Isa::kAvx2) {
    static const bool deep = L2Holds(kBlock);
    return deep ? kDeep : kKc;
  } else {
    static const bool deep = L2Holds(kBlock + 2 * Kernel<ISA>::kCols * kDeep * sizeof(double));
    if (!deep || !in_order) return kKc;
    const std::size_t blocks = (k + kDeep - 1) / kDeep;
    return blocks <= 1 ? kDeep : ((k + blocks - 1) / blocks + 7) / 8 * 8;
  }
}

// C's rows in the blocks that units cover: kMc rows each, except that the last
// two blocks' worth come in quarter blocks. Threads that share a product then
// run out of work within a quarter block of each other, where whole blocks
// could leave one thread idle for most of a block while another finishes.
class RowBlocks {
 public:
  static constexpr std::size_t kTail = kMc / 4;

  explicit RowBlocks(std::size_t m) : m(m), whole(m > 2 * kMc ? (m - 2 * kMc) / kMc : 0) {}

  std::size_t Count() const { return whole + (m - whole * kMc + kTail - 1) / kTail; }
  std::size_t First(std::size_t q) const { return q < whole ? q * kMc : whole * kMc + (q - whole) * kTail; }
  std::size_t Size(std::size_t q) const { return std::min(q < whole ? kMc : kTail, m - First(q)); }

 private:
  std::size_t m, whole;
};

// The width of the panels that cut n columns into as few as hold at most
// widest each, all of one width in whole tiles of nr columns.
inline std::size_t EqualPanels(std::size_t n, std::size_t widest, std::size_t nr) {
  const std::size_t panels = (n + widest - 1) / widest;
  return ((n + panels - 1) / panels + nr - 1) / nr * nr;
}

// Every row block of C reads its panel of B again, all k x panel elements of
// it, so they should still be in L3 when it does, next to A, C and what the
// other cores keep there: at most this many bytes of them, a quarter of L3,
// but no less than 6 MiB, which most machines' L3 holds with room to spare.
// The rows of A are packed once for every panel, so wider panels pack less:
// up to 1 % faster where a product then has one panel instead of two ...
inline std::size_t PanelBytes() {
  static const std::size_t bytes = [] {
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return std::max(std::size_t(6) << 20, l3 > 0 ? std::size_t(l3) / 4 : 0);
  }();
  return bytes;
}

// ... in the panels of B of an n-column product with inner size k when no
// panel width is asked for: kNc at most, of equal widths in whole tiles of nr
// columns. A panel of B is packed once, and the rows of A once for every
// panel, which costs little next to the multiplications.
inline std::size_t OwnPanel(std::size_t n, std::size_t k, std::size_t nr) {
  return EqualPanels(n, std::clamp(PanelBytes() / sizeof(double) / std::max<std::size_t>(k, 1), nr, kNc), nr);
}

inline std::size_t KernelDepth(Isa isa, std::size_t k, bool in_order) {
  return ForKernel(isa, [&](auto kernel) { return Depth<decltype(kernel)::kIsa>(k, in_order); });
}

// Below this many products, packing costs more than it saves.
constexpr std::size_t kSmallProduct = 16384;

// When tasks share a product, its panels are cut so that each task gets
// about this many units: enough that the tasks run out of work within a small
// unit of each other, however the scheduler treats their threads ...
constexpr std::size_t kUnitsPerTask = 4;
// ... in panels no narrower than this, since every unit packs its rows of A
// for itself.
constexpr std::size_t kMinPanel = 96;

// The width of the panels of B when tasks share an m x n product: whole tiles
// of isa's kernel, at most kNc.
inline std::size_t SharedPanel(Isa isa, std::size_t m, std::size_t n, std::size_t tasks) {
  const std::size_t blocks = RowBlocks(m).Count(), cols = KernelCols(isa);
  const std::size_t panels = (kUnitsPerTask * tasks + blocks - 1) / blocks;
  const std::size_t width = std::max(kMinPanel, (n + panels - 1) / panels);
  return std::min(kNc, (width + cols - 1) / cols * cols);
}

// Below this many multiply-adds, the tasks of a product pack what they need of
// B for themselves: a second RunTasks call would cost more than it saves.
constexpr std::size_t kSharedPacking = std::size_t(1) << 21;

}  // namespace vorn::gemm

#endif
