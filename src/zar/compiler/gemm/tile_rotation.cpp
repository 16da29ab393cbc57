// Resident tile rotation.
//
// Design note. With P[t] the parent's bytes on tile t and C[s] the child's bytes on tile s, the
// load of tile t under rotation r is P[t] + C[(t - r) mod n]. Evaluating every rotation tile by
// tile costs n^2 (two million steps at 1,472 tiles, per appended GEMM). The child is nearly
// always a few runs of equal bytes: a GEMM's right blocks sit on consecutive tiles, so C is one
// cyclic range of equal values (or two values when the blocks wrap around every tile) and zero
// elsewhere. A run [a, b) of value c lands on tiles [a + r, b + r) of the doubled array P ++ P, and
// its contribution to the key needs only range queries there:
//
//   largest load   = max(P[a + r .. b + r)) + c                      (sparse table, O(1))
//   squared loads  = sum (P + c)^2 = sum P^2 + 2c sum P + c^2 (b - a)   (prefix sums, O(1))
//
// so one rotation costs O(runs) and the whole search O(n log n + n runs) instead of O(n^2).
//
//   n = 4, P = [128, 0, 0, 0], C = [64, 64, 0, 0]: runs [0, 2) of 64 and [2, 4) of 0
//   r = 1: loads [128, 64, 64, 0] -> key (128, 24576, 1)   <- chosen
//   r = 2: loads [128, 0, 64, 64] -> key (128, 24576, 2)
//   r = 0: loads [192, 64, 0, 0]  -> key (192, ...)

#include "zar/compiler/gemm/tile_rotation.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <tuple>
#include <vector>

#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/memory/occupancy.hpp"

namespace zar {
namespace {

__extension__ typedef unsigned __int128 U128;

// Range maxima over a fixed array in O(1) per query after O(n log n) setup.
class RangeMax {
 public:
  explicit RangeMax(std::vector<std::uint64_t> values) : size_(values.size()) {
    const std::size_t levels = size_ == 0 ? 1 : static_cast<std::size_t>(std::bit_width(size_));
    table_.resize(levels * size_);
    std::copy(values.begin(), values.end(), table_.begin());
    for (std::size_t level = 1; level < levels; ++level) {
      const std::size_t half = std::size_t{1} << (level - 1);
      const std::uint64_t* below = &table_[(level - 1) * size_];
      std::uint64_t* row = &table_[level * size_];
      for (std::size_t i = 0; i + 2 * half <= size_; ++i) row[i] = std::max(below[i], below[i + half]);
    }
  }

  // The largest value of [from, to). REQUIRES: from < to <= size.
  std::uint64_t max(std::size_t from, std::size_t to) const {
    const std::size_t level = static_cast<std::size_t>(std::bit_width(to - from)) - 1;
    const std::uint64_t* row = &table_[level * size_];
    return std::max(row[from], row[to - (std::size_t{1} << level)]);
  }

 private:
  std::size_t size_;
  std::vector<std::uint64_t> table_;  // level k holds the maxima of the windows of length 2^k
};

// A maximal range [begin, end) of tiles on which the child holds the same number of bytes.
struct ChildRun {
  std::size_t begin;
  std::size_t end;
  std::uint64_t bytes;
};

// The parent's bytes per tile inside the arenas: merged intervals, so storage reused over time
// counts once, while arenas that overlap each other count their common bytes once per arena.
std::vector<std::uint64_t> parent_bytes_per_tile(const Schedule& parent, std::span<const MemoryArena> arenas,
                                                 std::size_t allocation_start) {
  const std::uint16_t n = parent.tile_count;
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  if (!arenas.empty()) {
    base = arenas.front().base;
    limit = arenas.front().limit;
    for (const MemoryArena& a : arenas) {
      base = std::min(base, a.base);
      limit = std::max(limit, a.limit);
    }
  }
  std::span<const Allocation> counted(parent.allocations);
  counted = counted.subspan(std::min(allocation_start, counted.size()));
  const std::vector<OccupiedList> occupied = occupied_intervals_by_tile(counted, n, 0, kLiveForever, base, limit);
  std::vector<std::uint64_t> bytes(n, 0);
  for (std::uint16_t t = 0; t < n; ++t) {
    for (const OccupiedInterval& interval : occupied[t]) {
      for (const MemoryArena& a : arenas) {
        const std::uint32_t start = std::max(interval.first, a.base);
        const std::uint32_t end = std::min(interval.second, a.limit);
        if (start < end) bytes[t] += end - start;
      }
    }
  }
  return bytes;
}

std::vector<ChildRun> child_runs(std::span<const BlockPlacement> child, std::uint32_t element_bytes, std::uint16_t n) {
  std::vector<std::uint64_t> bytes(n, 0);
  for (const BlockPlacement& block : child) {
    if (block.tile < n) bytes[block.tile] += std::uint64_t{block.rows} * block.columns * element_bytes;
  }
  std::vector<ChildRun> runs;
  for (std::size_t t = 0; t < n; ++t) {
    if (runs.empty() || runs.back().bytes != bytes[t]) {
      runs.push_back(ChildRun{t, t + 1, bytes[t]});
    } else {
      runs.back().end = t + 1;
    }
  }
  return runs;
}

}  // namespace

std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                      std::span<const BlockPlacement> child_resident,
                                                      std::uint32_t element_bytes, std::span<const MemoryArena> arenas,
                                                      std::size_t allocation_start) {
  const std::uint16_t n = parent.tile_count;
  if (n == 0) return 0;
  const std::vector<std::uint64_t> parent_bytes = parent_bytes_per_tile(parent, arenas, allocation_start);
  const std::vector<ChildRun> runs = child_runs(child_resident, element_bytes, n);

  // Tile t + n of the doubled array is tile t again, so every rotated run is one plain range.
  std::vector<std::uint64_t> doubled(2 * std::size_t{n});
  std::vector<std::uint64_t> prefix(2 * std::size_t{n} + 1, 0);
  U128 parent_squares = 0;
  for (std::size_t i = 0; i < doubled.size(); ++i) {
    doubled[i] = parent_bytes[i % n];
    prefix[i + 1] = prefix[i] + doubled[i];
  }
  for (std::uint64_t b : parent_bytes) parent_squares += U128{b} * b;
  const RangeMax range_max(std::move(doubled));

  std::tuple<std::uint64_t, U128, std::uint16_t> best{0, 0, 0};
  for (std::uint16_t r = 0; r < n; ++r) {
    std::uint64_t peak = 0;
    U128 squares = parent_squares;
    for (const ChildRun& run : runs) {
      const std::size_t from = run.begin + r;
      const std::size_t to = run.end + r;
      peak = std::max(peak, range_max.max(from, to) + run.bytes);
      const std::uint64_t covered = prefix[to] - prefix[from];
      squares += U128{run.bytes} * (U128{2} * covered + U128{run.bytes} * (to - from));
    }
    const std::tuple<std::uint64_t, U128, std::uint16_t> key{peak, squares, r};
    if (r == 0 || key < best) best = key;
  }
  return std::get<2>(best);
}

Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation) {
  Schedule& s = plan.schedule;
  const std::uint32_t n = s.tile_count;
  if (rotation == 0 || n == 0) return {};
  auto rotate = [&](std::uint16_t& tile) { tile = static_cast<std::uint16_t>((std::uint32_t{tile} + rotation) % n); };

  // Re-keyed first, so that a collision leaves the plan as it was.
  std::map<std::uint16_t, std::uint32_t> peak_sram;
  for (const auto& [old_tile, peak] : s.peak_sram) {
    std::uint16_t tile = old_tile;
    rotate(tile);
    if (!peak_sram.emplace(tile, peak).second) {
      return graph_error("GEMM tile rotation produced duplicate peak SRAM entries");
    }
  }
  s.peak_sram = std::move(peak_sram);

  for (auto* blocks : {&plan.left, &plan.right, &plan.output})
    for (BlockPlacement& block : *blocks) rotate(block.tile);
  for (Allocation& a : s.allocations) rotate(a.tile);
  for (Phase& phase : s.phases) {
    if (auto* exchange = phase.exchange()) {
      for (Transfer& t : exchange->transfers) {
        rotate(t.source_tile);
        rotate(t.destination_tile);
      }
    } else {
      for (KernelCommand& command : phase.compute()->commands) rotate(command.tile);
    }
  }
  return {};
}

Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base) {
  Schedule& s = plan.schedule;
  // Every id is visited twice: once to find the largest (so an overflow changes nothing), once to
  // shift it.
  auto for_each_id = [&](auto&& visit) {
    for (auto* blocks : {&plan.left, &plan.right, &plan.output})
      for (BlockPlacement& block : *blocks) visit(block.tensor);
    for (Allocation& a : s.allocations) {
      visit(a.tensor);
      if (auto* alias = std::get_if<AllocationKind::HomeAlias>(&a.kind.value)) visit(alias->source);
    }
    for (Phase& phase : s.phases) {
      if (auto* exchange = phase.exchange()) {
        for (Transfer& t : exchange->transfers) visit(t.tensor);
      } else {
        for (KernelCommand& command : phase.compute()->commands) {
          visit(command.output);
          for (TensorId& input : command.inputs) visit(input);
        }
      }
    }
  };
  std::size_t largest = 0;
  for_each_id([&](TensorId& id) { largest = std::max(largest, id.value); });
  if (!checked_add(largest, base)) return graph_error("GEMM tensor ID overflow");
  for_each_id([&](TensorId& id) { id.value += base; });
  return {};
}

}  // namespace zar
