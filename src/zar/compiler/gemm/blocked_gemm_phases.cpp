// Blocked GEMM, second half: the waves of phases that compute the output blocks.
//
// Output block k is computed on tile k mod T in wave k / T and lives on tile (k + 1) mod T. One
// wave with I inner blocks emits, per inner block, an exchange that brings the left and right blocks
// to every computing tile, [an FP8 widening phase,] and a product phase into the accumulator at
// 0x80000; then an evacuation exchange that sends each finished accumulator, in at most two chunks
// of one transfer each, to the next tile, and a copy phase that stores the chunks into the output
// block through HomeAlias allocations.
//
// Lifetimes follow the operand rule: a compute phase c reads a staging buffer live over
// [from, until) when from < c <= until. A left block is read by the product one phase after its
// exchange, or two with FP8 weights, so its staging lives [p, p + 2) there; the right block is read
// by the phase right after its exchange (product, or widening with FP8) and lives [p, p + 1).

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zar/compiler/core/check.hpp"
#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/core/tile_memory.hpp"
#include "zar/compiler/gemm/blocked_gemm_geometry.hpp"
#include "zar/exchange/error.hpp"

namespace zar::detail {
namespace {

constexpr std::uint8_t kWorkerCount = 6;
constexpr std::uint32_t kTransferBytes = kMaxTransferBytes;

std::string decimal(std::uint64_t value) { return fmt::format_int(value).str(); }

// One finished output chunk, remembered from the evacuation for the copy phase.
struct EvacuatedChunk {
  const BlockPlacement* home;
  TensorId tensor;
  std::uint16_t row_offset;
  std::uint16_t rows;
  std::uint32_t bytes;
};

// Emits the phases of the plan into plan.schedule; holds what every step of a wave shares.
class WaveEmitter {
 public:
  WaveEmitter(const BlockedGemmConfig& config, const BlockedGemmGeometry& geometry, BlockedGemmPlan& plan)
      : c_(config),
        g_(geometry),
        plan_(plan),
        phases_(plan.schedule.phases),
        allocations_(plan.schedule.allocations),
        fp8_(config.data_type.expands_weights()),
        phases_per_inner_(fp8_ ? 3 : 2) {}

  Result<void> run() {
    const std::size_t tiles = c_.tile_count;
    const std::size_t waves = (g_.output_block_count + tiles - 1) / tiles;
    const std::optional<std::uint16_t> max_transfer_rows =
        checked_narrow<std::uint16_t>(kTransferBytes / (std::uint32_t{c_.block_dimension} * g_.element_bytes));
    if (!max_transfer_rows) return graph_error("GEMM evacuation row limit overflow");
    max_transfer_rows_ = *max_transfer_rows;
    reserve(waves);
    chunks_.reserve(2 * std::min(tiles, g_.output_block_count));
    for (std::size_t w = 0; w < waves; ++w) {
      const std::size_t first = w * tiles;
      const std::size_t count = std::min(tiles, g_.output_block_count - first);
      ZAR_TRY(emit_wave(w, std::span<const BlockPlacement>(plan_.output).subspan(first, count)));
    }
    return {};
  }

 private:
  // Sizes the phase and allocation vectors once for the whole plan. Staging is counted as if no
  // operand were already on its computing tile, a small overestimate.
  void reserve(std::size_t waves) {
    phases_.reserve(waves * (std::size_t{g_.inner_grid} * phases_per_inner_ + 2));
    std::size_t chunks = 0;
    for (const BlockPlacement& block : plan_.output) {
      chunks += (std::size_t{block.rows} + max_transfer_rows_ - 1) / max_transfer_rows_;
    }
    const std::size_t per_block = 1 + std::size_t{g_.inner_grid} * (fp8_ ? 3 : 2);
    allocations_.reserve(allocations_.size() + g_.output_block_count * per_block + 3 * chunks);
  }

  std::uint32_t output_bytes(const BlockPlacement& block) const {
    return std::uint32_t{block.rows} * c_.block_dimension * g_.element_bytes;
  }

  Result<void> emit_wave(std::size_t w, std::span<const BlockPlacement> blocks) {
    const std::size_t wave_start = phases_.size();
    const std::size_t first_k = w * c_.tile_count;
    tiles_.clear();
    for (std::size_t position = 0; position < blocks.size(); ++position) {
      const std::optional<std::uint16_t> tile = checked_narrow<std::uint16_t>(position);
      if (!tile) return graph_error("GEMM wave tile overflow");
      tiles_.push_back(*tile);
    }
    // The accumulators live through every product phase and the evacuation of the wave.
    const std::size_t accumulator_until = wave_start + std::size_t{g_.inner_grid} * phases_per_inner_ + 1;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      allocations_.push_back(Allocation{TensorId{g_.scratch_tensor_base + first_k + b}, tiles_[b], g_.output_address,
                                        output_bytes(blocks[b]), wave_start, accumulator_until,
                                        AllocationKind::Home{}});
    }
    for (std::uint16_t i = 0; i < g_.inner_grid; ++i) {
      emit_operand_exchange(i, blocks);
      if (fp8_) emit_expansion(w, i, first_k, blocks);
      emit_product(w, i, first_k, blocks);
    }
    emit_evacuation(first_k, blocks);
    return emit_copy(w);
  }

  const BlockPlacement& left_block(const BlockPlacement& output, std::uint16_t i) const {
    return plan_.left[std::size_t{output.block_row} * g_.inner_grid + i];
  }
  const BlockPlacement& right_block(const BlockPlacement& output, std::uint16_t i) const {
    return plan_.right[std::size_t{i} * g_.column_grid + output.block_column];
  }

  // Brings inner block i's left and right operands to every computing tile that lacks them.
  void emit_operand_exchange(std::uint16_t i, std::span<const BlockPlacement> blocks) {
    const std::size_t p = phases_.size();
    Phase::Exchange exchange;
    exchange.transfers.reserve(2 * blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const std::uint16_t d = tiles_[b];
      const BlockPlacement& left = left_block(blocks[b], i);
      if (left.tile != d) {
        const std::uint32_t bytes = std::uint32_t{left.rows} * c_.inner_block_dimension * g_.element_bytes;
        exchange.transfers.push_back(Transfer{left.tile, d, left.tensor, bytes});
        allocations_.push_back(Allocation{left.tensor, d, g_.left_exchange_address, bytes, p, p + (fp8_ ? 2 : 1),
                                          AllocationKind::ExchangeStaging{p}});
      }
      const BlockPlacement& right = right_block(blocks[b], i);
      if (right.tile != d) {
        exchange.transfers.push_back(Transfer{right.tile, d, right.tensor, g_.right_block_bytes});
        allocations_.push_back(Allocation{right.tensor, d, g_.right_exchange_address, g_.right_block_bytes, p, p + 1,
                                          AllocationKind::ExchangeStaging{p}});
      }
    }
    phases_.push_back(std::move(exchange));
  }

  // Widens each tile's stored FP8 right block into interleaved scratch for the next product.
  void emit_expansion(std::size_t w, std::uint16_t i, std::size_t first_k, std::span<const BlockPlacement> blocks) {
    const std::size_t q = phases_.size();
    const std::uint32_t elements = std::uint32_t{c_.inner_block_dimension} * c_.block_dimension;
    const std::uint32_t scale_byte = static_cast<std::uint8_t>(c_.data_type.weight_scale());
    Phase::Compute compute{OpId{q}, {}};
    compute.commands.reserve(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const TensorId stored = right_block(blocks[b], i).tensor;
      const TensorId widened{g_.expanded_right_tensor_base + first_k + b};
      allocations_.push_back(Allocation{widened, tiles_[b], g_.expanded_right_address, g_.expanded_right_block_bytes, q,
                                        q + 1, AllocationKind::Home{}});
      KernelCommand& command = compute.commands.emplace_back();
      command.tile = tiles_[b];
      command.output = widened;
      command.inputs = {stored, stored};
      command.arguments = {elements, scale_byte};
      command.specialization.operation = kExpandF8WeightsKernel;
      command.specialization.worker_count = kWorkerCount;
      command.specialization.role = "weight-expansion";
      command.specialization.alignment = 4;
      if (c_.retain_profile_metadata) {
        command.specialization.shape = {c_.inner_block_dimension, c_.block_dimension};
        Metadata& m = command.metadata;
        m.reserve(4);
        m.insert_or_assign("bytes", decimal(g_.expanded_right_block_bytes));
        m.insert_or_assign("inner_block", decimal(i));
        m.insert_or_assign("label", "expand FP8 weights to FP16");
        m.insert_or_assign("wave", decimal(w));
      }
    }
    phases_.push_back(std::move(compute));
  }

  // Multiplies inner block i into every accumulator of the wave.
  void emit_product(std::size_t w, std::uint16_t i, std::size_t first_k, std::span<const BlockPlacement> blocks) {
    const std::size_t g = phases_.size();
    Phase::Compute compute{OpId{g}, {}};
    compute.commands.reserve(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const BlockPlacement& block = blocks[b];
      const TensorId left = left_block(block, i).tensor;
      const TensorId right =
          fp8_ ? TensorId{g_.expanded_right_tensor_base + first_k + b} : right_block(block, i).tensor;
      KernelCommand& command = compute.commands.emplace_back();
      command.tile = tiles_[b];
      command.output = TensorId{g_.scratch_tensor_base + first_k + b};
      command.inputs = {left, right};
      command.specialization.operation =
          CowString::borrowed(c_.data_type.kernel_operation(i == 0, block.rows == g_.base_rows));
      command.specialization.worker_count = kWorkerCount;
      command.specialization.role = "blocked-gemm";
      command.specialization.alignment = 32;
      if (c_.retain_profile_metadata) {
        command.specialization.shape = {block.rows, c_.inner_block_dimension, c_.block_dimension};
        Metadata& m = command.metadata;
        m.reserve(10);
        m.insert_or_assign("block_dimension", decimal(c_.block_dimension));
        m.insert_or_assign("inner_block", decimal(i));
        m.insert_or_assign("inner_block_dimension", decimal(c_.inner_block_dimension));
        m.insert_or_assign("label",
                           fmt::format("GEMM block ({}, {}) inner block {}", block.block_row, block.block_column, i));
        m.insert_or_assign("output_block_column", decimal(block.block_column));
        m.insert_or_assign("output_block_row", decimal(block.block_row));
        m.insert_or_assign("output_bytes", decimal(output_bytes(block)));
        m.insert_or_assign("row_start", decimal(block.row_start));
        m.insert_or_assign("rows", decimal(block.rows));
        m.insert_or_assign("wave", decimal(w));
      }
    }
    phases_.push_back(std::move(compute));
  }

  // Sends each finished accumulator, in chunks of at most one transfer, to its output block's tile.
  void emit_evacuation(std::size_t first_k, std::span<const BlockPlacement> blocks) {
    const std::size_t e = phases_.size();
    const std::uint32_t row_bytes = std::uint32_t{c_.block_dimension} * g_.element_bytes;
    Phase::Exchange exchange;
    exchange.transfers.reserve(2 * blocks.size());
    chunks_.clear();
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const BlockPlacement& home = blocks[b];
      const std::size_t k = first_k + b;
      std::size_t j = 0;
      for (std::uint16_t row_offset = 0; row_offset < home.rows; row_offset += max_transfer_rows_, ++j) {
        // The interleaved window bounds an accumulator to two transfers for every accepted width.
        ZAR_CHECK(j < 2, "an output block needs at most two evacuation chunks");
        const std::uint16_t rows = std::min<std::uint16_t>(max_transfer_rows_, home.rows - row_offset);
        const std::uint32_t byte_offset = std::uint32_t{row_offset} * row_bytes;
        const std::uint32_t bytes = std::uint32_t{rows} * row_bytes;
        const TensorId chunk{g_.evacuation_tensor_base + 2 * k + j};
        // Names the chunk's bytes inside the accumulator as the transfer's source; the empty
        // lifetime claims nothing of its own.
        allocations_.push_back(
            Allocation{chunk, tiles_[b], g_.output_address + byte_offset, bytes, e, e, AllocationKind::Home{}});
        allocations_.push_back(Allocation{chunk, home.tile, kExchangeWindowBase + byte_offset, bytes, e, e + 1,
                                          AllocationKind::ExchangeStaging{e}});
        allocations_.push_back(Allocation{chunk, home.tile, home.address + byte_offset, bytes, e + 1, e + 2,
                                          AllocationKind::HomeAlias{home.tensor}});
        exchange.transfers.push_back(Transfer{tiles_[b], home.tile, chunk, bytes});
        chunks_.push_back(EvacuatedChunk{&home, chunk, row_offset, rows, bytes});
      }
    }
    phases_.push_back(std::move(exchange));
  }

  // Stores every received chunk into its output block through the chunk's alias.
  Result<void> emit_copy(std::size_t w) {
    const std::size_t phase = phases_.size();
    Phase::Compute compute{OpId{phase}, {}};
    compute.commands.reserve(chunks_.size());
    for (const EvacuatedChunk& chunk : chunks_) {
      const BlockPlacement& home = *chunk.home;
      const std::uint32_t units = chunk.bytes / 8;
      const std::uint16_t row_end = static_cast<std::uint16_t>(chunk.row_offset + chunk.rows);
      KernelCommand& command = compute.commands.emplace_back();
      command.tile = home.tile;
      command.output = chunk.tensor;
      command.inputs = {chunk.tensor, chunk.tensor};
      command.arguments = {units, units / kWorkerCount, units % kWorkerCount};
      command.specialization.operation = kCopyU64Kernel;
      command.specialization.worker_count = kWorkerCount;
      command.specialization.alignment = 8;
      if (!c_.retain_profile_metadata) {
        command.specialization.role = "gemm-output";
        continue;
      }
      const std::optional<std::size_t> shape_units = checked_narrow<std::size_t>(units);
      if (!shape_units) return graph_error("GEMM output copy size overflow");
      command.specialization.role = fmt::format("output-wave-{}-rows-{}..{}", w, chunk.row_offset, row_end);
      command.specialization.shape = {*shape_units};
      Metadata& m = command.metadata;
      m.reserve(7);
      m.insert_or_assign("bytes", decimal(chunk.bytes));
      m.insert_or_assign("label", fmt::format("store GEMM block ({}, {}) rows {}..{}", home.block_row,
                                              home.block_column, chunk.row_offset, row_end));
      m.insert_or_assign("output_block_column", decimal(home.block_column));
      m.insert_or_assign("output_block_row", decimal(home.block_row));
      m.insert_or_assign("row_start", decimal(std::size_t{home.row_start} + chunk.row_offset));
      m.insert_or_assign("rows", decimal(chunk.rows));
      m.insert_or_assign("wave", decimal(w));
    }
    phases_.push_back(std::move(compute));
    return {};
  }

  const BlockedGemmConfig& c_;
  const BlockedGemmGeometry& g_;
  BlockedGemmPlan& plan_;
  std::vector<Phase>& phases_;
  std::vector<Allocation>& allocations_;
  const bool fp8_;
  const std::size_t phases_per_inner_;
  std::uint16_t max_transfer_rows_ = 0;
  std::vector<std::uint16_t> tiles_;  // computing tile of each block of the current wave
  std::vector<EvacuatedChunk> chunks_;
};

}  // namespace

Result<void> append_blocked_gemm_waves(const BlockedGemmConfig& config, const BlockedGemmGeometry& geometry,
                                       BlockedGemmPlan& plan) {
  return WaveEmitter(config, geometry, plan).run();
}

}  // namespace zar::detail
