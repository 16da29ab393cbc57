// Blocked GEMM, first half: configuration checks, block geometry and resident placement.
//
// Per-tile memory layout, the same on every tile:
//
//   0x50000                      exchange window: left block, then right block, received for a
//                                product; finished output chunks received during evacuation
//   [data_base, data_limit)      resident left, right and output blocks, packed upward
//   [0x80000, 0x88000)           interleaved memory: the accumulator at 0x80000, then (FP8 only)
//                                the widened right block at the next 32-byte boundary

#include "zar/compiler/core/tile_memory.hpp"
#include "zar/compiler/gemm/blocked_gemm_geometry.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "zar/compiler/core/check.hpp"
#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/memory/memory_region.hpp"
#include "zar/exchange/error.hpp"

namespace zar::detail {
namespace {

constexpr std::uint32_t kTransferBytes = kMaxTransferBytes;

std::optional<std::uint32_t> mul3(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  auto ab = checked_mul(a, b);
  return ab ? checked_mul(*ab, c) : std::nullopt;
}

// The shape and range checks that every later step divides by or relies on.
bool supported_shape(const BlockedGemmConfig& c, std::uint32_t inner_micro_dimension) {
  const bool half_precision = c.data_type.element_bytes() == 2;
  const bool supported_block = c.block_dimension == 64 || (half_precision && c.block_dimension == 128);
  // A zero tile count or row-block target would leave nothing to divide by; they share the
  // message of the other unusable shapes.
  return c.rows != 0 && c.inner_dimension != 0 && c.columns != 0 && supported_block && c.inner_block_dimension != 0 &&
         c.inner_block_dimension % inner_micro_dimension == 0 && c.columns % c.block_dimension == 0 &&
         c.inner_dimension % c.inner_block_dimension == 0 && c.data_base < c.data_limit && c.tile_count != 0 &&
         c.row_block_dimension != 0;
}

}  // namespace

Result<BlockedGemmGeometry> blocked_gemm_geometry(const BlockedGemmConfig& c) {
  BlockedGemmGeometry g;
  const GemmDataType& type = c.data_type;
  g.inner_micro_dimension = type.element_bytes() == 2 ? 16 : 8;
  if (!supported_shape(c, g.inner_micro_dimension)) {
    return graph_error(fmt::format("blocked GEMM requires a supported column block and inner blocks divisible by {}",
                                   g.inner_micro_dimension));
  }
  // With one tile every evacuation would send a block from a tile to itself, which no exchange can
  // carry, and the copy's output would resolve inside the accumulator instead of the output block.
  if (c.tile_count < 2) return graph_error("blocked GEMM requires at least two tiles");

  g.column_grid = static_cast<std::uint16_t>(c.columns / c.block_dimension);
  g.inner_grid = static_cast<std::uint16_t>(c.inner_dimension / c.inner_block_dimension);
  g.row_grid = static_cast<std::uint16_t>((std::uint32_t{c.rows} + c.row_block_dimension - 1) / c.row_block_dimension);
  g.base_rows = static_cast<std::uint16_t>(c.rows / g.row_grid);
  g.larger_row_shards = static_cast<std::uint16_t>(c.rows % g.row_grid);
  if (g.base_rows < kMinimumShardRows) {
    return graph_error(
        fmt::format("blocked GEMM requires at least {} rows in every balanced row shard", kMinimumShardRows));
  }

  g.output_block_count = std::size_t{g.row_grid} * g.column_grid;
  g.element_bytes = type.element_bytes();
  auto right_block_bytes = mul3(c.inner_block_dimension, c.block_dimension, type.weight_element_bytes());
  if (!right_block_bytes) return memory_error("GEMM block size overflow");
  g.right_block_bytes = *right_block_bytes;
  auto expanded_right_block_bytes = mul3(c.inner_block_dimension, c.block_dimension, g.element_bytes);
  if (!expanded_right_block_bytes) return memory_error("expanded GEMM block size overflow");
  g.expanded_right_block_bytes = *expanded_right_block_bytes;

  if (g.right_block_bytes > kTransferBytes) {
    return graph_error(fmt::format("{}-byte GEMM blocks exceed one exchange transfer", g.right_block_bytes));
  }

  g.maximum_rows = static_cast<std::uint16_t>(g.base_rows + (g.larger_row_shards > 0 ? 1 : 0));
  auto max_left_bytes = mul3(g.maximum_rows, c.inner_block_dimension, g.element_bytes);
  if (!max_left_bytes) return memory_error("GEMM left block size overflow");
  g.max_left_bytes = *max_left_bytes;
  auto max_output_bytes = mul3(g.maximum_rows, c.block_dimension, g.element_bytes);
  if (!max_output_bytes) return memory_error("GEMM output block size overflow");
  g.max_output_bytes = *max_output_bytes;
  auto left_end = checked_add(c.data_base, g.max_left_bytes);
  auto tile_data_end = left_end ? checked_add(*left_end, g.right_block_bytes) : std::nullopt;
  if (!tile_data_end) return memory_error("GEMM per-tile data address overflow");
  g.tile_data_end = *tile_data_end;
  g.output_address = ZAR21_INTERLEAVED_MEMORY_BASE;
  auto output_end = checked_add(g.output_address, g.max_output_bytes);
  auto expanded_right_address = output_end ? checked_add(*output_end, 31u) : std::nullopt;
  if (!expanded_right_address) return memory_error("GEMM output address overflow");
  g.output_end = *output_end;
  g.expanded_right_address = *expanded_right_address & ~31u;
  g.interleaved_scratch_end = g.output_end;
  if (type.expands_weights()) {
    auto scratch_end = checked_add(g.expanded_right_address, g.expanded_right_block_bytes);
    if (!scratch_end) return memory_error("expanded GEMM scratch overflow");
    g.interleaved_scratch_end = *scratch_end;
  }

  const bool footprint_overlaps_accumulator =
      c.data_base < g.output_end && ZAR21_INTERLEAVED_MEMORY_BASE < g.tile_data_end;
  if (c.data_base % 32 != 0 || g.tile_data_end > c.data_limit ||
      g.interleaved_scratch_end > ZAR21_INTERLEAVED_MEMORY_LIMIT || footprint_overlaps_accumulator) {
    return memory_error("GEMM operands do not fit their required ZAR21 memory elements");
  }

  // The checks above bound max_left_bytes well below the 32-bit range: either the resident footprint
  // ends below 0x80000 or it starts above the accumulator.
  g.left_exchange_address = kExchangeWindowBase;
  auto right_exchange_address = checked_add(kExchangeWindowBase, g.max_left_bytes);
  ZAR_CHECK(right_exchange_address.has_value(), "validated left blocks fit the address space");
  g.right_exchange_address = *right_exchange_address;
  g.left_count = std::size_t{g.row_grid} * g.inner_grid;
  g.right_count = std::size_t{g.inner_grid} * g.column_grid;
  g.output_tensor_base = g.left_count + g.right_count;
  g.scratch_tensor_base = g.output_tensor_base + g.output_block_count;
  g.expanded_right_tensor_base = g.scratch_tensor_base + g.output_block_count;
  g.evacuation_tensor_base = g.expanded_right_tensor_base + g.output_block_count;
  return g;
}

Result<void> place_resident_blocks(const BlockedGemmConfig& c, const BlockedGemmGeometry& g, BlockedGemmPlan& plan) {
  std::vector<std::uint32_t> cursor(c.tile_count, c.data_base);
  std::vector<Allocation>& allocations = plan.schedule.allocations;
  struct Slot {
    std::uint16_t tile;
    std::uint32_t address;
  };
  // Takes the next `size` bytes of tile `tile_key` mod tile_count for `tensor` and records its home.
  auto place = [&](TensorId tensor, std::size_t tile_key, std::uint32_t size) -> Result<Slot> {
    const std::optional<std::uint16_t> tile = checked_narrow<std::uint16_t>(tile_key % c.tile_count);
    if (!tile) return graph_error("GEMM tile index overflow");
    const std::uint32_t address = cursor[*tile];
    const std::optional<std::uint32_t> next = checked_add(address, size);
    if (!next) return memory_error("GEMM data address overflow");
    cursor[*tile] = *next;
    allocations.push_back(Allocation{tensor, *tile, address, size, 0, kLiveForever, AllocationKind::Home{}});
    return Slot{*tile, address};
  };

  plan.left.reserve(g.left_count);
  plan.right.reserve(g.right_count);
  plan.output.reserve(g.output_block_count);
  for (std::uint16_t r = 0; r < g.row_grid; ++r) {
    const std::uint16_t rows = g.shard_rows(r);
    const std::uint32_t bytes = std::uint32_t{rows} * c.inner_block_dimension * g.element_bytes;
    for (std::uint16_t i = 0; i < g.inner_grid; ++i) {
      const std::size_t id = std::size_t{r} * g.inner_grid + i;
      ZAR_TRY_ASSIGN(const Slot slot, place(TensorId{id}, id, bytes));
      plan.left.push_back(BlockPlacement{
          .tensor = TensorId{id},
          .tile = slot.tile,
          .address = slot.address,
          .block_row = r,
          .block_column = i,
          .row_start = g.shard_row_start(r),
          .rows = rows,
          .column_start = static_cast<std::uint16_t>(i * c.inner_block_dimension),
          .columns = c.inner_block_dimension,
      });
    }
  }
  for (std::uint16_t i = 0; i < g.inner_grid; ++i) {
    for (std::uint16_t col = 0; col < g.column_grid; ++col) {
      const std::size_t id = g.left_count + std::size_t{i} * g.column_grid + col;
      ZAR_TRY_ASSIGN(const Slot slot, place(TensorId{id}, id, g.right_block_bytes));
      plan.right.push_back(BlockPlacement{
          .tensor = TensorId{id},
          .tile = slot.tile,
          .address = slot.address,
          .block_row = i,
          .block_column = col,
          .row_start = static_cast<std::uint16_t>(i * c.inner_block_dimension),
          .rows = c.inner_block_dimension,
          .column_start = static_cast<std::uint16_t>(col * c.block_dimension),
          .columns = c.block_dimension,
      });
    }
  }
  for (std::uint16_t r = 0; r < g.row_grid; ++r) {
    const std::uint16_t rows = g.shard_rows(r);
    const std::uint32_t bytes = std::uint32_t{rows} * c.block_dimension * g.element_bytes;
    for (std::uint16_t col = 0; col < g.column_grid; ++col) {
      const std::size_t k = std::size_t{r} * g.column_grid + col;
      // Output block k lives one tile after the tile that computes it (k mod tile_count).
      const TensorId tensor{g.output_tensor_base + k};
      ZAR_TRY_ASSIGN(const Slot slot, place(tensor, k + 1, bytes));
      plan.output.push_back(BlockPlacement{
          .tensor = tensor,
          .tile = slot.tile,
          .address = slot.address,
          .block_row = r,
          .block_column = col,
          .row_start = g.shard_row_start(r),
          .rows = rows,
          .column_start = static_cast<std::uint16_t>(col * c.block_dimension),
          .columns = c.block_dimension,
      });
    }
  }

  for (std::uint16_t tile = 0; tile < c.tile_count; ++tile) {
    if (cursor[tile] > c.data_limit) {
      return memory_error(
          fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile, cursor[tile], c.data_limit));
    }
  }
  return {};
}

}  // namespace zar::detail
