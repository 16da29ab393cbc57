// Flash attention, first half: configuration checks, block heights, and where every buffer lives.
//
// Memory of a task tile (task i runs on tile i; each tile runs at most one task):
//
//   [0x50000, 0x50000 + 2 x matrix_size)   receive window: the staged key, then the staged value
//   [data_base, cursor)                    query, accumulator, weights, output of the task, then the
//                                          key and value matrices of the blocks the tile owns
//   [0x80000, 0x80000 + scores bytes)      interleaved memory: the task's scores buffer
//
// Key blocks of a head with several tasks go cyclically over that head's task tiles; a head with a
// single task stripes its key blocks over the whole machine instead, so that one tile does not
// hold the whole key/value sequence of the head.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "zar/compiler/attention/flash_attention_geometry.hpp"
#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/core/tile_memory.hpp"
#include "zar/compiler/memory/memory_region.hpp"
#include "zar/compiler/schedule/plan_memory.hpp"
#include "zar/exchange/error.hpp"

namespace zar {
namespace {

constexpr std::uint32_t kTransferBytes = kMaxTransferBytes;
// The shortest explicit query sequence, and the first block height the automatic choice tries.
constexpr std::uint16_t kMinimumQueryRows = 6;

std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

constexpr std::uint64_t round_up_16(std::uint64_t value) { return (value + 15) / 16 * 16; }

}  // namespace

Result<void> validate(const FlashAttentionConfig& c) {
  const bool query_length_supported = c.query_sequence_length == 0 || c.query_sequence_length >= kMinimumQueryRows;
  if (c.batch_size == 0 || c.sequence_length == 0 || !query_length_supported || c.hidden_size == 0 ||
      c.attention_heads == 0 || c.tile_count == 0 || c.hidden_size % c.attention_heads != 0 ||
      c.data_base >= c.data_limit || c.data_base % detail::kAttentionAlignmentBytes != 0) {
    return graph_error("flash attention requires non-zero dimensions, integral heads, and aligned memory");
  }
  return {};
}

RowPartition balanced_partition(std::uint16_t total, std::uint16_t parts, std::uint16_t index) {
  const std::uint32_t base = total / parts;
  const std::uint32_t larger = total % parts;
  const std::uint32_t start = index * base + std::min<std::uint32_t>(index, larger);
  const std::uint32_t count = base + (index < larger ? 1 : 0);
  return RowPartition{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(count)};
}

std::uint32_t matrix_storage_bytes(std::uint16_t storage_rows, std::uint16_t padded_dimension) {
  return saturate_u32(std::uint64_t{storage_rows} * padded_dimension * 2);
}

std::uint32_t key_value_block_bytes(std::uint16_t rows, std::uint16_t padded_dimension) {
  // Rounded in 64 bits: 65,535 rows pad to 65,536, which a 16-bit row count would turn into 0.
  return saturate_u32(round_up_16(rows) * padded_dimension * 2);
}

std::uint32_t attention_scratch_bytes(std::uint16_t query_rows, std::uint16_t key_block_columns,
                                      std::uint16_t padded_head_dimension) {
  return saturate_u32(std::uint64_t{query_rows} * std::max(key_block_columns, padded_head_dimension) * 2);
}

std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows) {
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint16_t>;
  std::optional<Key> best;
  std::uint16_t best_rows = 0;
  for (std::uint32_t rows = 1; rows <= maximum_rows; ++rows) {
    const std::uint64_t blocks = (std::uint64_t{sequence_length} + rows - 1) / rows;
    const std::uint64_t storage_rows = blocks * round_up_16(rows);
    const Key key{storage_rows + 16 * blocks, storage_rows, static_cast<std::uint16_t>(maximum_rows - rows)};
    if (!best || key < *best) {
      best = key;
      best_rows = static_cast<std::uint16_t>(rows);
    }
  }
  return best_rows;
}

namespace detail {
namespace {

// The smallest query block height from min(6, length) up that gives every task its own tile.
// head_count x ceil(length / rows) <= tile_count holds exactly when ceil(length / rows) <=
// tile_count / head_count =: m, that is when rows >= ceil(length / m); so the first fitting
// candidate is computed directly instead of scanning the heights.
Result<std::uint16_t> automatic_query_block_rows(const FlashAttentionConfig& c, const FlashAttentionGeometry& g) {
  const std::size_t blocks_per_head = c.tile_count / g.head_count;
  if (blocks_per_head == 0) {
    return graph_error(fmt::format("attention needs at least {} tiles, one for each batch/head", g.head_count));
  }
  const std::size_t length = g.query_sequence_length;
  const std::size_t first_candidate = std::min<std::size_t>(kMinimumQueryRows, length);
  return static_cast<std::uint16_t>(std::max(first_candidate, ceil_div(length, blocks_per_head)));
}

}  // namespace

Result<FlashAttentionGeometry> flash_attention_geometry(const FlashAttentionConfig& c) {
  ZAR_TRY(validate(c));
  FlashAttentionGeometry g;
  g.query_sequence_length = c.query_sequence_length != 0 ? c.query_sequence_length : c.sequence_length;
  g.head_dimension = static_cast<std::uint16_t>(c.hidden_size / c.attention_heads);
  if (g.head_dimension % 2 != 0) return graph_error("FP16 attention finalization requires an even head dimension");
  g.head_count = std::size_t{c.batch_size} * c.attention_heads;

  std::uint16_t query_rows = c.query_block_rows;
  if (query_rows == 0) {
    ZAR_TRY_ASSIGN(query_rows, automatic_query_block_rows(c, g));
  }
  g.query_block_rows = std::min(query_rows, g.query_sequence_length);
  g.query_blocks = ceil_div(g.query_sequence_length, g.query_block_rows);
  g.task_count = g.head_count * g.query_blocks;
  if (g.task_count > c.tile_count) {
    return graph_error(
        fmt::format("attention needs {} query tasks but only {} tiles are available; increase query_block_rows",
                    g.task_count, c.tile_count));
  }

  // Padded in 32 bits: a head dimension of 65,534 pads to 65,536, which must fail the transfer
  // limit below rather than wrap to 0 and pass it.
  const std::uint32_t padded_head_dimension = static_cast<std::uint32_t>(round_up_16(g.head_dimension));
  if (std::uint64_t{16} * padded_head_dimension * 2 > kTransferBytes) {
    return graph_error("one attention key row exceeds the exchange limit");
  }
  g.padded_head_dimension = static_cast<std::uint16_t>(padded_head_dimension);
  // Block bytes grow with the rows, so the tallest block that fits one transfer is the largest
  // multiple of 16 rows within the budget (every height padding to it fits as well).
  const std::uint32_t budget_rows = kTransferBytes / (padded_head_dimension * 2) / 16 * 16;
  g.maximum_key_rows = static_cast<std::uint16_t>(std::min<std::uint32_t>(c.sequence_length, budget_rows));

  const std::uint16_t key_rows =
      c.key_block_rows != 0 ? c.key_block_rows : select_key_block_rows(c.sequence_length, g.maximum_key_rows);
  g.key_block_rows = std::min(key_rows, c.sequence_length);
  if (g.key_block_rows == 0 || g.key_block_rows > g.maximum_key_rows) {
    return graph_error(fmt::format("attention key blocks may contain at most {} rows for head dimension {}",
                                   g.maximum_key_rows, g.head_dimension));
  }
  g.key_blocks = ceil_div(c.sequence_length, g.key_block_rows);
  g.key_block_columns = static_cast<std::uint16_t>(round_up_16(g.key_block_rows));
  g.matrix_size = matrix_storage_bytes(g.key_block_columns, g.padded_head_dimension);
  g.final_phase = std::size_t{g.key_blocks} * kPhasesPerKeyBlock + 1;
  return g;
}

Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size, std::uint32_t alignment) {
  const std::optional<std::uint32_t> address = checked_align_u32(cursor, alignment);
  if (!address) return memory_error("attention allocation overflow");
  cursor = *address;
  const std::optional<std::uint32_t> end = checked_add(*address, size);
  if (!end) return memory_error("attention allocation overflow");
  cursor = *end;
  return *address;
}

Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t live_from,
                std::size_t live_until) {
  return Allocation{tensor, tile, address, size, live_from, live_until, AllocationKind::Home{}};
}

namespace {

// Byte sizes of a task's buffers. With a padded head dimension of at most 512 and key blocks of
// at most 512 columns (both bounded by one transfer) none of them comes near 32 bits.
struct TaskBufferSizes {
  std::uint32_t query = 0;
  std::uint32_t accumulator = 0;
  std::uint32_t scores = 0;
  std::uint32_t weights = 0;
  std::uint32_t output = 0;
};

TaskBufferSizes task_buffer_sizes(const FlashAttentionGeometry& g, std::uint16_t query_rows) {
  const std::uint32_t rows = query_rows;
  return TaskBufferSizes{
      .query = rows * g.padded_head_dimension * 2,
      .accumulator = rows * (std::uint32_t{g.head_dimension} * 4 + 8),
      .scores = attention_scratch_bytes(query_rows, g.key_block_columns, g.padded_head_dimension),
      .weights = rows * (std::uint32_t{g.key_block_columns} * 2 + 8),
      .output = rows * g.head_dimension * 2,
  };
}

class AttentionPlacer {
 public:
  AttentionPlacer(const FlashAttentionConfig& config, const FlashAttentionGeometry& geometry, FlashAttentionPlan& plan)
      : c_(config), g_(geometry), plan_(plan), cursors_(config.tile_count, config.data_base) {}

  Result<void> run() {
    ZAR_TRY(place_tasks());
    ZAR_TRY(place_key_values());
    ZAR_TRY(check_data_limit());
    record_homes();
    record_peak_sram();
    return {};
  }

 private:
  TensorId fresh_tensor() { return TensorId{next_tensor_++}; }

  Result<void> place_tasks() {
    plan_.tasks.reserve(g_.task_count);
    for (std::uint16_t batch = 0; batch < c_.batch_size; ++batch) {
      for (std::uint16_t head = 0; head < c_.attention_heads; ++head) {
        for (std::uint16_t block = 0; block < g_.query_blocks; ++block) {
          ZAR_TRY(place_task(batch, head, balanced_partition(g_.query_sequence_length, g_.query_blocks, block)));
        }
      }
    }
    return {};
  }

  Result<void> place_task(std::uint16_t batch, std::uint16_t head, RowPartition rows) {
    const std::optional<std::uint16_t> tile = checked_narrow<std::uint16_t>(plan_.tasks.size());
    if (!tile) return graph_error("attention tile index overflow");
    const TaskBufferSizes size = task_buffer_sizes(g_, rows.count);
    std::uint32_t& cursor = cursors_[*tile];
    AttentionTaskPlacement task{
        .batch = batch, .head = head, .query_row_start = rows.start, .query_rows = rows.count, .tile = *tile};
    ZAR_TRY_ASSIGN(task.query_address, allocate(cursor, size.query, kAttentionAlignmentBytes));
    ZAR_TRY_ASSIGN(task.accumulator_address, allocate(cursor, size.accumulator, kAttentionAlignmentBytes));
    task.scores_address = ZAR21_INTERLEAVED_MEMORY_BASE;
    if (std::uint64_t{ZAR21_INTERLEAVED_MEMORY_BASE} + size.scores > ZAR21_INTERLEAVED_MEMORY_LIMIT) {
      return memory_error(fmt::format("attention score block for tile {} exceeds interleaved SRAM", *tile));
    }
    ZAR_TRY_ASSIGN(task.weights_address, allocate(cursor, size.weights, kAttentionAlignmentBytes));
    ZAR_TRY_ASSIGN(task.output_address, allocate(cursor, size.output, kAttentionAlignmentBytes));
    task.query = fresh_tensor();
    task.accumulator = fresh_tensor();
    task.scores = fresh_tensor();
    task.weights = fresh_tensor();
    task.output = fresh_tensor();
    plan_.tasks.push_back(task);
    return {};
  }

  Result<void> place_key_values() {
    plan_.key_values.reserve(g_.key_value_count());
    for (std::uint16_t batch = 0; batch < c_.batch_size; ++batch) {
      for (std::uint16_t head = 0; head < c_.attention_heads; ++head) {
        const std::size_t global_head = std::size_t{batch} * c_.attention_heads + head;
        // A head's tasks are consecutive in task order.
        const std::span<const AttentionTaskPlacement> head_tasks =
            std::span<const AttentionTaskPlacement>(plan_.tasks)
                .subspan(global_head * g_.query_blocks, g_.query_blocks);
        for (std::uint16_t block = 0; block < g_.key_blocks; ++block) {
          ZAR_TRY_ASSIGN(const std::uint16_t owner, owner_tile(global_head, head_tasks, block));
          ZAR_TRY(place_key_value(batch, head, owner, balanced_partition(c_.sequence_length, g_.key_blocks, block)));
        }
      }
    }
    return {};
  }

  Result<std::uint16_t> owner_tile(std::size_t global_head, std::span<const AttentionTaskPlacement> head_tasks,
                                   std::uint16_t block) const {
    if (head_tasks.size() == 1) {
      const std::size_t striped = (global_head * g_.key_blocks + block) % c_.tile_count;
      const std::optional<std::uint16_t> owner = checked_narrow<std::uint16_t>(striped);
      if (!owner) return graph_error("attention owner tile overflow");
      return *owner;
    }
    return head_tasks[block % head_tasks.size()].tile;
  }

  Result<void> place_key_value(std::uint16_t batch, std::uint16_t head, std::uint16_t owner, RowPartition rows) {
    std::uint32_t& cursor = cursors_[owner];
    AttentionKeyValuePlacement block{.batch = batch,
                                     .head = head,
                                     .key_row_start = rows.start,
                                     .key_rows = rows.count,
                                     .tile = owner,
                                     .matrix_size = g_.matrix_size};
    ZAR_TRY_ASSIGN(block.key_address, allocate(cursor, g_.matrix_size, kAttentionAlignmentBytes));
    ZAR_TRY_ASSIGN(block.value_address, allocate(cursor, g_.matrix_size, kAttentionAlignmentBytes));
    block.key_tensor = fresh_tensor();
    block.value_tensor = fresh_tensor();
    plan_.key_values.push_back(block);
    return {};
  }

  Result<void> check_data_limit() const {
    for (std::size_t tile = 0; tile < cursors_.size(); ++tile) {
      if (cursors_[tile] > c_.data_limit) {
        return memory_error(
            fmt::format("attention data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile, cursors_[tile], c_.data_limit));
      }
    }
    return {};
  }

  // Every buffer is live over the whole plan except the output, which only the finalisation writes.
  void record_homes() {
    const std::size_t end = g_.final_phase;
    std::vector<Allocation>& allocations = plan_.schedule.allocations;
    allocations.reserve(5 * plan_.tasks.size() + 2 * plan_.key_values.size());
    for (const AttentionTaskPlacement& task : plan_.tasks) {
      const TaskBufferSizes size = task_buffer_sizes(g_, task.query_rows);
      allocations.push_back(home(task.query, task.tile, task.query_address, size.query, 0, end));
      allocations.push_back(home(task.accumulator, task.tile, task.accumulator_address, size.accumulator, 0, end));
      allocations.push_back(home(task.scores, task.tile, task.scores_address, size.scores, 0, end));
      allocations.push_back(home(task.weights, task.tile, task.weights_address, size.weights, 0, end));
      allocations.push_back(home(task.output, task.tile, task.output_address, size.output, end - 1, end));
    }
    for (const AttentionKeyValuePlacement& block : plan_.key_values) {
      allocations.push_back(home(block.key_tensor, block.tile, block.key_address, block.matrix_size, 0, end));
      allocations.push_back(home(block.value_tensor, block.tile, block.value_address, block.matrix_size, 0, end));
    }
  }

  // Counts the data region only: the interleaved scores and the receive window are fixed.
  void record_peak_sram() {
    std::map<std::uint16_t, std::uint32_t>& peak = plan_.schedule.peak_sram;
    for (std::size_t tile = 0; tile < cursors_.size(); ++tile) {
      if (cursors_[tile] > c_.data_base) {
        peak.emplace_hint(peak.end(), static_cast<std::uint16_t>(tile), cursors_[tile] - c_.data_base);
      }
    }
  }

  const FlashAttentionConfig& c_;
  const FlashAttentionGeometry& g_;
  FlashAttentionPlan& plan_;
  std::vector<std::uint32_t> cursors_;  // next free byte of every tile's data region
  std::size_t next_tensor_ = 0;
};

}  // namespace

Result<void> place_flash_attention(const FlashAttentionConfig& config, const FlashAttentionGeometry& geometry,
                                   FlashAttentionPlan& plan) {
  return AttentionPlacer(config, geometry, plan).run();
}

}  // namespace detail
}  // namespace zar
