#ifndef VORN_CORE_GEMM_SHARED_H
#define VORN_CORE_GEMM_SHARED_H

// A product shared by the tasks of a worker block, a block of B at a time.
//
// C's columns come in panels and k in blocks, and for each (panel, block of
// k) the tasks pack that block of B once, for all of them, and then share the
// rows of C against it: every unit packs its own block of A into its own L2
// and sweeps it against the shared block. So B comes from memory once per
// block, however many tasks read it.
//
//   one RunTasks call; its tasks claim numbers from one counter, phase by
//   phase, phase t holding:
//     the units of block t - 1 (a row block x a part of the panel), each:
//       pack its rows of A over the block of k          (its own scratch, L2)
//       for each sliver of the part, each tile of the row block:
//         the tile over the block of k                  (B from the shared block)
//     and, between the units, the pieces of block t     (into the other buffer)
//
// A unit depends on the block before only through its own part of C, whose
// partial sums each tile reloads, exactly as they stand; so it waits for that
// part's unit of the block before, and for its own block to be packed, and a
// piece waits for the units that read its buffer two blocks before. Every
// element is still summed whole, in increasing k, and the bits are those of
// a product computed in order, by any number of tasks. Nothing waits for a
// number claimed after its own, and what a task has claimed it finishes, so
// every wait ends; and a task that starts late, or not at all, only claims
// fewer numbers. Block t is packed while block t - 1 is computed, so that the
// copying overlaps the arithmetic, and where a call for each block had left
// the tasks idle at its end while the last units finished, the next block's
// units now start on the parts of C that are done: on 15 cores products of
// n = 1024 ran at 65-68 % of peak against 59-65 %, the others up to 2 % faster.
//
// On 15 cores, where each task had packed and streamed a panel of B of its own
// for all k, so that 15 panels were read at once and at n = 2048 the packed B
// alone was as large as L3, products of n = 1024 to 4096 in a block ran
// 1.2-1.5x as long as this way.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "core/allocation.h"
#include "core/claims.h"
#include "core/gemm/blocking.h"
#include "core/gemm/kernel.h"
#include "core/gemm/microkernel.h"
#include "core/gemm/pack.h"
#include "core/isa.h"
#include "runtime/task_manager.h"

namespace vorn::gemm {

// How an m x n x k product is cut for `tasks` tasks: its blocks of B, as deep
// as a product computed in order makes its blocks of k (Depth) and as wide as
// block_bytes allow, in whole slivers; the units of each block; and the pieces
// each block is packed in.
class SharedPlan {
 public:
  SharedPlan(Isa isa, std::size_t m, std::size_t n, std::size_t k, std::size_t tasks, std::size_t block_bytes)
      : n(n), k(k), depth(KernelDepth(isa, k, true)), rows(m) {
    const std::size_t nr = KernelCols(isa);
    panel = EqualPanels(n, std::max<std::size_t>(1, (block_bytes / sizeof(double) / depth + nr - 1) / nr) * nr, nr);
    depths = (k + depth - 1) / depth;
    stride = PanelStride(n, panel, nr, KernelLanes(isa));
    // Enough units that the tasks run out of work within a small one of each
    // other: the rows of C in RowBlocks, and the columns of a panel in as
    // many parts as that takes, of whole slivers.
    const std::size_t slivers = (std::min(n, panel) + nr - 1) / nr;
    const std::size_t parts = std::min(slivers, (kUnitsPerTask * tasks + rows.Count() - 1) / rows.Count());
    part = (slivers + parts - 1) / parts * nr;
    piece = std::clamp<std::size_t>(slivers / (2 * tasks), 1, 4) * nr;
  }

  // The blocks of B, numbered panel after panel and, within a panel, in k.
  std::size_t Blocks() const { return (n + panel - 1) / panel * depths; }
  std::size_t FirstCol(std::size_t block) const { return block / depths * panel; }
  std::size_t Cols(std::size_t block) const { return std::min(panel, n - FirstCol(block)); }
  std::size_t FirstK(std::size_t block) const { return block % depths * depth; }
  std::size_t Depths() const { return depths; }
  std::size_t Kc(std::size_t block) const { return std::min(depth, k - FirstK(block)); }
  // The elements of a packed block of B, and those of a block of A: the
  // first blocks are the largest.
  std::size_t BlockSize() const { return Kc(0) * stride; }
  std::size_t ABlockSize(Isa isa) const {
    const std::size_t mr = KernelRows(isa);
    return (rows.Size(0) + mr - 1) / mr * mr * Kc(0);
  }

  // A block's units, numbered part by part within a row block; a narrower
  // last panel may have fewer parts.
  std::size_t Units(std::size_t block) const { return rows.Count() * Parts(block); }
  std::size_t Parts(std::size_t block) const { return (Cols(block) + part - 1) / part; }
  std::size_t Part() const { return part; }
  const RowBlocks& Rows() const { return rows; }

  // A block of B is packed in pieces of one to four slivers, two for every
  // task where the block has that many, so that a small block is not left to
  // a few of them: at n = 256 on 8 cores, in three pieces of four slivers,
  // the product took 82 us instead of 65.
  std::size_t Pieces(std::size_t block) const { return (Cols(block) + piece - 1) / piece; }
  std::size_t PieceCols() const { return piece; }

 private:
  std::size_t n, k, depth;
  RowBlocks rows;
  std::size_t panel = 0, depths = 0, stride = 0, part = 0, piece = 0;
};

// One unit: rows [0, mc) of C at c (first: in the product's first block of k)
// over kc steps of k, A's rows at a, against columns [0, cols) of a packed
// block of B from its sliver at b. A is packed into a_pack first. The tiles
// against each sliver ask L1 for the next sliver, in a whole row block of the
// AVX-512 kernel a line every kSpread steps each, elsewhere the first tiles a
// line a step, and each tile asks for the rows of C of the tile after it.
template <Isa ISA>
inline VORN_ALWAYS_INLINE void SharedUnit(bool first, std::size_t mc, std::size_t cols, std::size_t kc, const double* a,
                                          std::size_t lda, const double* b, double* c, std::size_t ldc,
                                          double* a_pack) {
  using K = Kernel<ISA>;
  constexpr int MR = K::kRows, NV = K::kVectors, NR = K::kCols, kSpread = K::kSpread;
  PackA<ISA>(mc, kc, a, lda, a_pack);
  const bool spread = kSpread > 1 && mc == kMc;
  for (std::size_t jr = 0; jr < cols; jr += NR) {
    const std::size_t width = std::min<std::size_t>(NR, cols - jr);
    const double* const sliver = b + jr * kc;
    const double* const next = sliver + NR * kc;
    const std::size_t next_size = jr + NR < cols ? std::min<std::size_t>(NR, cols - jr - NR) * kc : 0;
    for (std::size_t ir = 0; ir < mc; ir += MR) {
      double* const tile = c + ir * ldc + jr;
      const std::size_t part = ir / MR * 8 * (spread ? kc / kSpread : kc);
      const double* const ahead = part < next_size ? next + part : sliver;
      if (ir + MR < mc)
        PrefetchTile(std::min<std::size_t>(MR, mc - ir - MR), width, tile + MR * ldc, ldc);
      else if (jr + NR < cols)
        PrefetchTile(std::min<std::size_t>(MR, mc), std::min<std::size_t>(NR, cols - jr - NR), c + jr + NR, ldc);
      const std::size_t height = std::min<std::size_t>(MR, mc - ir);
      const PackSource none{sliver, 0};
      if (spread)
        BlockTile<ISA, NV, Accumulate::kFromZero, kSpread>(first, height, width, kc, a_pack + ir * kc, sliver, tile,
                                                           ldc, ahead, none);
      else
        BlockTile<ISA, NV, Accumulate::kFromZero, 1>(first, height, width, kc, a_pack + ir * kc, sliver, tile, ldc,
                                                     ahead, none);
    }
  }
}

// SharedUnit compiled for each instruction set.
inline void SharedUnitBaseline(bool first, std::size_t mc, std::size_t cols, std::size_t kc, const double* a,
                               std::size_t lda, const double* b, double* c, std::size_t ldc, double* a_pack) {
  SharedUnit<Isa::kBaseline>(first, mc, cols, kc, a, lda, b, c, ldc, a_pack);
}
#if defined(__x86_64__)
VORN_TARGET("avx2") inline void SharedUnitAvx2(bool first, std::size_t mc, std::size_t cols, std::size_t kc,
                                               const double* a, std::size_t lda, const double* b, double* c,
                                               std::size_t ldc, double* a_pack) {
  SharedUnit<Isa::kAvx2>(first, mc, cols, kc, a, lda, b, c, ldc, a_pack);
}
VORN_TARGET("avx512f") inline void SharedUnitAvx512(bool first, std::size_t mc, std::size_t cols, std::size_t kc,
                                                    const double* a, std::size_t lda, const double* b, double* c,
                                                    std::size_t ldc, double* a_pack) {
  SharedUnit<Isa::kAvx512>(first, mc, cols, kc, a, lda, b, c, ldc, a_pack);
}
#endif

// C = A * B, each element of C from +0.0, by the tasks of one RunTasks call
// (KARVEL::num_threads of them; `tasks` is the count the plan is cut for), in
// blocks of B of about block_bytes: two of them, the one read and the one
// packed, should stay in the caches beside what else is there (PanelBytes).
// What a task writes reaches the tasks that wait for it through the count it
// raises after its last store (release), which they read (acquire).
//
// Phase 0 also touches every page of a C whose rows lie end to end, one claim
// for each huge page, before any unit stores to C, for the first stores of
// the first units would otherwise all fault on the same few fresh pages at
// once, one thread clearing each page while the others waited for it: at
// n = 2048 on 15 cores the first block of k took 3.5x as long as each of the
// others. C is being made, and each element is written from +0.0 in the
// first block of k, so these stores change nothing.
inline void MultiplySharedBlocks(Isa isa, std::size_t m, std::size_t n, std::size_t k, const double* a, std::size_t lda,
                                 const double* b, std::size_t ldb, double* c, std::size_t ldc, std::size_t tasks,
                                 std::size_t block_bytes = PanelBytes()) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (std::size_t r = 0; r < m; ++r) std::fill(c + r * ldc, c + r * ldc + n, 0.0);
    return;
  }
  const SharedPlan plan(isa, m, n, k, tasks, block_bytes);
  // A product of one block needs no second one.
  ScratchArray<double> packed[2] = {ScratchArray<double>(plan.BlockSize()), plan.Blocks() > 1
                                                                                ? ScratchArray<double>(plan.BlockSize())
                                                                                : ScratchArray<double>()};
  const auto pack = [&](std::size_t block, std::size_t piece) {
    const std::size_t from = piece * plan.PieceCols(), kc = plan.Kc(block);
    const std::size_t cols = std::min(plan.PieceCols(), plan.Cols(block) - from);
    const double* const source = b + plan.FirstK(block) * ldb + plan.FirstCol(block) + from;
    double* const to = packed[block % 2].Data() + from * kc;
    ForKernel(
        isa, [&](auto kernel) { PackB<decltype(kernel)::kCols, decltype(kernel)::kLanes>(kc, cols, source, ldb, to); });
  };
  const auto compute = [&](std::size_t block, std::size_t unit, double* a_pack) {
    const std::size_t row_block = unit / plan.Parts(block), from = unit % plan.Parts(block) * plan.Part();
    const std::size_t ic = plan.Rows().First(row_block), mc = plan.Rows().Size(row_block);
    const std::size_t cols = std::min(plan.Part(), plan.Cols(block) - from), kc = plan.Kc(block);
    const std::size_t pc = plan.FirstK(block);
    const double* const from_a = a + ic * lda + pc;
    const double* const from_b = packed[block % 2].Data() + from * kc;
    double* const to_c = c + ic * ldc + plan.FirstCol(block) + from;
    switch (isa) {
#if defined(__x86_64__)
      case Isa::kAvx512:
        return SharedUnitAvx512(pc == 0, mc, cols, kc, from_a, lda, from_b, to_c, ldc, a_pack);
      case Isa::kAvx2:
        return SharedUnitAvx2(pc == 0, mc, cols, kc, from_a, lda, from_b, to_c, ldc, a_pack);
#endif
      default:
        return SharedUnitBaseline(pc == 0, mc, cols, kc, from_a, lda, from_b, to_c, ldc, a_pack);
    }
  };
  constexpr std::size_t kPageElements = 4096 / sizeof(double);
  const std::size_t page = kHugePage / sizeof(double), span = m * n;
  const std::size_t blocks = plan.Blocks(), touches = ldc == n ? (span + page - 1) / page : 0;
  // Where each phase's numbers start: phase t holds the units of block t - 1
  // and the pieces of block t, alternating while both last, and phase 0 the
  // pages to touch after its pieces.
  std::vector<std::size_t> starts(blocks + 2, 0);
  for (std::size_t t = 0; t <= blocks; ++t)
    starts[t + 1] =
        starts[t] + (t > 0 ? plan.Units(t - 1) : 0) + (t < blocks ? plan.Pieces(t) : 0) + (t == 0 ? touches : 0);
  // What the tasks wait for, each count raised by the task that finished the
  // item, after its last store: the units and the pieces of each block done,
  // and for each unit's part of C, the blocks of its panel done there.
  const std::size_t per_panel = plan.Units(0), panel_blocks = plan.Depths();
  const auto units_done = std::make_unique<std::atomic<std::size_t>[]>(blocks);
  const auto pieces_done = std::make_unique<std::atomic<std::size_t>[]>(blocks);
  const auto part_done = std::make_unique<std::atomic<std::size_t>[]>(blocks / panel_blocks * per_panel);
  std::atomic<std::size_t> touched{0};
  Claims claims;
  const std::function<void(int, int)> body = [&](int, int) {
    // Got before the first claim: a task that claimed a number must finish
    // it, for later ones may wait for it.
    ScratchArray<double> a_pack(plan.ABlockSize(isa));
    std::size_t t = 0;
    for (std::size_t q; (q = claims.Next()) < starts[blocks + 1];) {
      while (q >= starts[t + 1]) ++t;
      const std::size_t units = t > 0 ? plan.Units(t - 1) : 0, pieces = t < blocks ? plan.Pieces(t) : 0;
      const std::size_t both = 2 * std::min(units, pieces), local = q - starts[t];
      if (local >= units + pieces) {
        const std::size_t from = (local - units - pieces) * page;
        for (std::size_t e = from; e < std::min(span, from + page); e += kPageElements) c[e] = 0.0;
        touched.fetch_add(1, std::memory_order_release);
      } else if (local < both ? local % 2 == 1 : pieces > units) {
        // Block t goes where block t - 2 was, once all of its units are done.
        if (t >= 2) AwaitCount(units_done[t - 2], plan.Units(t - 2));
        pack(t, local < both ? local / 2 : local - both / 2);
        pieces_done[t].fetch_add(1, std::memory_order_release);
      } else {
        // A unit of block t - 1: once that block is packed and its part of C
        // holds the sums of the blocks of k before it.
        const std::size_t block = t - 1, unit = local < both ? local / 2 : local - both / 2;
        std::atomic<std::size_t>& done = part_done[block / panel_blocks * per_panel + unit];
        AwaitCount(pieces_done[block], plan.Pieces(block));
        AwaitCount(done, block % panel_blocks);
        if (block % panel_blocks == 0) AwaitCount(touched, touches);
        compute(block, unit, a_pack.Data());
        done.store(block % panel_blocks + 1, std::memory_order_release);
        units_done[block].fetch_add(1, std::memory_order_release);
      }
    }
  };
  KARVEL::RunTasks(body);
}

}  // namespace vorn::gemm

#endif
