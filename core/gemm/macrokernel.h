#ifndef VORN_CORE_GEMM_MACROKERNEL_H
#define VORN_CORE_GEMM_MACROKERNEL_H

// The macro-kernel: a product's units, each a block of rows of C over a
// panel of its columns, packed and swept tile by tile.

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "core/allocation.h"
#include "core/gemm/blocking.h"
#include "core/gemm/kernel.h"
#include "core/gemm/microkernel.h"
#include "core/gemm/pack.h"
#include "runtime/task_manager.h"

namespace vorn::gemm {

// Hands out the product's units in order, for a caller that computes all of
// them alone. Where a claim is made is also where a long product may stop
// between units (a claim may throw).
struct InOrder {
  std::size_t next = 0;
  std::size_t operator()() {
    KARVEL::CheckInterrupt();
    return next++;
  }
};

// C[0, m) x [0, n) = (or, in kProductFirst mode, +=) A * B with inner size k;
// all three row-major with their own leading dimensions.
//
// The work comes in units: a block of rows of C (RowBlocks) over a panel of
// its columns (OwnPanel wide unless prepacked says otherwise), numbered row
// block by row block within a panel, panel after panel. next() names the unit
// to compute next and the loop ends at the first number past the last unit,
// so several threads can share one product by drawing their numbers from one
// counter (InOrder when there is one thread).
// A unit covers its elements of C from the first k to the last, so however
// units are shared, every element is summed whole by one thread in increasing
// k; and a thread never waits for another.
//
// The scratch is the caller's own: one block of A, packed for every unit
// unless prepacked holds A; and B's panel, packed for all k once for
// each panel that the caller works on, when it first does, for every row block
// of the panel to read. A product of one row block reads each panel in one
// unit only, so it packs the panel a block of k at a time, into the room of
// one: kept for all k, the panel of a 1 x k by k x 1 product took 8 k
// elements, four times both operands, for nothing. So the scratch is a block
// of A and either a block of k of a panel or, with more than one row block,
// and so more than 24 rows of A, a panel for all k: its columns and at most 7
// more (PanelStride), fewer elements than A and B have. A caller that gets no
// unit packs and allocates nothing.
template <Isa ISA, Accumulate FIRST, typename TNext>
inline VORN_ALWAYS_INLINE void PackedProduct(std::size_t m, std::size_t n, std::size_t k, const double* a,
                                             std::size_t lda, const double* b, std::size_t ldb, double* c,
                                             std::size_t ldc, TNext& next, const Prepacked& prepacked) {
  using K = Kernel<ISA>;
  constexpr int MR = K::kRows, NV = K::kVectors, kLanes = K::kLanes, NR = K::kCols;
  // The tiles of a whole row block share the prefetch of the next sliver of B,
  // a line every kSpread steps of k each, where that covers the sliver: for
  // the AVX-512 kernel, 12 tiles of kc / 4 lines for a sliver of 3 * kc.
  constexpr int kSpread = K::kSpread;
  static_assert(kSpread == 1 || kMc / MR * (kKc / kSpread) == NR * kKc / 8);
  static_assert(!K::kSlivers || kMc / MR == 12, "a whole row block packs B in quarters after 3 tiles each");
  constexpr bool kInOrder = std::is_same_v<TNext, InOrder>;
  if (m == 0 || n == 0) return;
  const std::size_t panel = prepacked.panel != 0 ? prepacked.panel : OwnPanel(n, k, NR);
  const RowBlocks blocks(m);
  const std::size_t row_blocks = blocks.Count();
  const std::size_t units = row_blocks * ((n + panel - 1) / panel);
  // Panels are padded to whole vectors, so the scratch is rounded up, not down.
  const std::size_t nc_max = PanelStride(n, panel, NR, kLanes);
  const std::size_t mc_max = (std::min(m, kMc) + MR - 1) / MR * MR;
  const std::size_t m_padded = (m + MR - 1) / MR * MR;
  const std::size_t depth = Depth<ISA>(k, kInOrder);
  ScratchArray<double> a_pack, b_pack;
  std::size_t packed_jc = n;  // no panel starts at n: none is packed yet
  const bool one_pass = row_blocks == 1;

  for (std::size_t unit; (unit = next()) < units;) {
    const std::size_t jc = unit / row_blocks * panel, ic = blocks.First(unit % row_blocks);
    const std::size_t nc = std::min(panel, n - jc), mc = blocks.Size(unit % row_blocks);
    if (k == 0) {
      if constexpr (FIRST == Accumulate::kFromZero)
        for (std::size_t r = ic; r < ic + mc; ++r) std::fill(c + r * ldc + jc, c + r * ldc + jc + nc, 0.0);
      continue;
    }
    if (prepacked.a == nullptr && !a_pack) a_pack = ScratchArray<double>(mc_max * std::min(k, depth));
    if (!b_pack) b_pack = ScratchArray<double>(nc_max * (one_pass ? std::min(k, depth) : k));
    for (std::size_t pc = 0; pc < k; pc += depth) {
      // A unit of a large product can take a good part of a second on a slow
      // build, and with many threads each holds only a unit or two: so a long
      // product may also stop between the unit's blocks of k. What it leaves
      // half-written is the result being made, which a stopped operation
      // discards.
      if (pc != 0) KARVEL::CheckInterrupt();
      const std::size_t kc = std::min(depth, k - pc);
      // B's rows pc .. pc + kc - 1, packed just before their first use, while
      // the tiles that read them can still find them in cache: all at once,
      // or in a whole row block of the AVX-512 kernel, sliver by sliver
      // between the tiles (below).
      const bool pack_b = one_pass || packed_jc != jc;
      const bool slivers = pack_b && K::kSlivers && mc == kMc;
      const double* const b_rows = b + pc * ldb + jc;
      // Where the panel's first block of k is, and this one.
      const double* const b_first = b_pack.Data();
      double* const b_panel = b_pack.Data() + (one_pass ? 0 : pc * nc_max);
      if (pack_b && !slivers) PackB<NR, kLanes>(kc, nc, b_rows, ldb, b_panel);
      // Rows [from, to) of the sliver at column j, where PackB puts them.
      const auto pack_sliver = [&](std::size_t j, std::size_t from, std::size_t to) {
        const std::size_t cols = std::min<std::size_t>(NR, nc - j);
        double* const to_rows = b_panel + j * kc + from * PackedWidth<kLanes>(cols);
        PackB<NR, kLanes>(to - from, cols, b_rows + from * ldb + j, ldb, to_rows);
      };
      // Row blocks start at multiples of MR, so a block of A packed whole is
      // a contiguous part of it.
      const double* a_block;
      if (prepacked.a != nullptr) {
        a_block = prepacked.a + pc * m_padded + ic * kc;
      } else {
        PackA<ISA>(mc, kc, a + ic * lda + pc, lda, a_pack.Data());
        a_block = a_pack.Data();
      }
      // Packing finds its source in memory and waits there for every line,
      // while the tiles leave memory idle. So the tiles of this block of k ask
      // L2 for the rows that the next packing reads, a row each: while the
      // panel of B is being packed a block of k at a time, for its next block
      // of k (a line a pass, 2 kc columns of a row); while it is being packed
      // sliver by sliver, for the next sliver (below); else for the next block
      // of A, in the last tiles, so that its rows are still in L2 when packing
      // reads them (half a line a pass, kc columns). That block is this unit's
      // next block of k, or the first of the next unit, the next to be packed
      // when a thread computes the units in order; where threads share the
      // units, that unit is most likely another's. Packing went from 5.7 % of
      // the product's time to 3.9 %.
      const std::size_t row_tiles = (mc + MR - 1) / MR, tiles = (nc + NR - 1) / NR * row_tiles;
      PackSource source_rows{nullptr, 0};
      std::size_t source_count = 0, source_from = 0, source_ld = 0;
      if (pack_b && pc + kc < k) {
        if (!slivers) {
          source_rows = {b + (pc + kc) * ldb + jc, 8 * sizeof(double)};
          source_count = std::min(depth, k - pc - kc);
          source_ld = ldb;
        }
      } else if (prepacked.a == nullptr && (pc + kc < k || (kInOrder && unit + 1 < units))) {
        const bool same = pc + kc < k;
        const std::size_t q = (unit + 1) % row_blocks;
        source_rows = {same ? a + ic * lda + pc + kc : a + blocks.First(q) * lda, 4 * sizeof(double)};
        source_count = std::min(same ? mc : blocks.Size(q), tiles);
        source_from = tiles - source_count;
        source_ld = lda;
      }
      const std::size_t passes = kc / 4;
      for (std::size_t jr = 0; jr < nc; jr += NR) {
        const std::size_t cols = std::min<std::size_t>(NR, nc - jr);
        const double* bp = b_panel + jr * kc;
        // Sliver by sliver, the 12 tiles against one sliver ask L2 for the next
        // one's source: tile t for rows [q P, (q + 1) P) of its column of lines
        // t % 3, where q = t / 3 and P is the number of passes, a line a pass.
        // Each quarter q < 3 is packed after tile 3 (q + 1), one tile after its
        // last request, and the last quarter before the next sliver's tiles.
        // The last sliver's tiles ask for the first of the next block of k,
        // packed whole before its tiles. Where rows of B eight apart share a
        // set of L2 (n = 1024), a quarter at a time asks one set for a quarter
        // of the lines that a whole sliver would. Packing B took 2.5 % of the
        // product's time a block of k at a time, and 0.8 % so: 1-2 % faster
        // products. The three tiles of a short row block leave most of a sliver
        // unfetched, and packing that way was slower there. Sanitizer builds
        // pack the same way, so that they check it, with no requests. Every
        // sliver but the first had three quarters packed during the tiles of
        // the one before.
        if (slivers) pack_sliver(jr, jr == 0 ? 0 : 3 * passes, kc);
        const double* sliver_source = nullptr;
        std::size_t source_cols = 0, source_depth = kc;
        if (slivers && jr + NR < nc) {
          sliver_source = b_rows + jr + NR;
          source_cols = std::min<std::size_t>(NR, nc - jr - NR);
        } else if (slivers && pc + kc < k) {
          sliver_source = b_rows + kc * ldb;
          source_cols = std::min<std::size_t>(NR, nc);
          source_depth = std::min(depth, k - pc - kc);
        }
        const std::size_t source_lines = (source_cols * sizeof(double) + 63) / 64;
        // A sliver comes from L3 unless fetched earlier: so the tiles against
        // each sliver prefetch the next one. In a whole row block of the
        // AVX-512 kernel all 12 share that, a line every 4 steps of k each;
        // elsewhere the first tiles do it, a line every step. Spread, rather
        // than left to the first three tiles of 12: 1-2 % faster. After the
        // last sliver of a block of k comes the first of the next block, once
        // packed; after the last block, the first of the panel's first block,
        // where the next row block of the panel starts. Unfetched, that sliver
        // made the first tile of a block take 2.2-2.5 times as long as the
        // others.
        // Where nothing is left to fetch, a tile prefetches its own sliver,
        // already in cache.
        const double* next = bp + NR * kc;
        std::size_t next_size = 0;
        if (jr + NR < nc) {
          next_size = std::min<std::size_t>(NR, nc - jr - NR) * kc;
        } else if (pc + kc >= k) {
          next = b_first;
          next_size = std::min<std::size_t>(NR, nc) * std::min(depth, k);
        } else if (!pack_b) {
          next = b_panel + kc * nc_max;
          next_size = std::min<std::size_t>(NR, nc) * std::min(depth, k - pc - kc);
        }
        const bool spread = kSpread > 1 && mc == kMc;
        for (std::size_t ir = 0; ir < mc; ir += MR) {
          const std::size_t rows = std::min<std::size_t>(MR, mc - ir);
          const double* ap = a_block + ir * kc;
          double* cp = c + (ic + ir) * ldc + jc + jr;
          const std::size_t part = ir / MR * 8 * (spread ? kc / kSpread : kc);
          const double* ahead = part < next_size ? next + part : bp;
          // Tiles with no row of their own to ask for ask for their own
          // sliver's first line, already in L1.
          const std::size_t tile = jr / NR * row_tiles + ir / MR;
          const std::size_t group = ir / MR / 3, line = ir / MR % 3;  // of the next sliver's source
          const PackSource source =
              sliver_source != nullptr
                  ? (line < source_lines && (group + 1) * passes <= source_depth
                         ? PackSource{sliver_source + group * passes * ldb + line * 8, ldb * sizeof(double)}
                         : PackSource{bp, 0})
              : tile >= source_from && tile - source_from < source_count
                  ? PackSource{source_rows.row + (tile - source_from) * source_ld, source_rows.step}
                  : PackSource{bp, 0};
          // A tile reads its part of C before its first step (or writes it
          // after its last), from L3 or memory unless something fetched it:
          // so each tile first asks for the rows of C of the tile after it,
          // which then arrive while this one computes: 1-2 % faster.
          if (ir + MR < mc)
            PrefetchTile(std::min<std::size_t>(MR, mc - ir - MR), cols, cp + MR * ldc, ldc);
          else if (jr + NR < nc)
            PrefetchTile(std::min<std::size_t>(MR, mc), std::min<std::size_t>(NR, nc - jr - NR),
                         c + ic * ldc + jc + jr + NR, ldc);
          if (spread)
            BlockTile<ISA, NV, FIRST, kSpread>(pc == 0, rows, cols, kc, ap, bp, cp, ldc, ahead, source);
          else
            BlockTile<ISA, NV, FIRST, 1>(pc == 0, rows, cols, kc, ap, bp, cp, ldc, ahead, source);
          if (slivers && jr + NR < nc && line == 0 && group != 0)
            pack_sliver(jr + NR, (group - 1) * passes, group * passes);
        }
      }
    }
    packed_jc = jc;
  }
}

}  // namespace vorn::gemm

#endif
