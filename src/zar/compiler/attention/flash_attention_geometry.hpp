#pragma once
// The derived quantities of a flash attention plan, computed once from a validated configuration,
// and the two halves of plan_flash_attention that use them: buffer placement, then phase emission.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zar/compiler/attention/flash_attention.hpp"
#include "zar/compiler/core/error.hpp"
#include "zar/compiler/core/tile_memory.hpp"
#include "zar/compiler/schedule/metadata.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar::detail {

// Where a staged key lands in a task tile's exchange receive window; its value follows directly.
inline constexpr std::uint32_t kAttentionStagingBase = kExchangeWindowBase;
inline constexpr std::uint32_t kAttentionAlignmentBytes = 8;
// Phases per key block: exchange, QK, softmax, PV, merge.
inline constexpr std::size_t kPhasesPerKeyBlock = 5;

struct FlashAttentionGeometry {
  std::uint16_t query_sequence_length = 0;
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  std::size_t head_count = 0;  // batch x heads
  std::uint16_t query_block_rows = 0;
  std::uint16_t query_blocks = 0;  // per head
  std::size_t task_count = 0;
  std::uint16_t maximum_key_rows = 0;
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_blocks = 0;  // per head
  std::uint16_t key_block_columns = 0;
  std::uint32_t matrix_size = 0;  // bytes of one key or value matrix
  std::size_t final_phase = 0;    // the number of phases of the plan

  std::size_t key_value_count() const { return head_count * key_blocks; }
};

// Validates `config` and derives the geometry; the first failing step decides the error.
Result<FlashAttentionGeometry> flash_attention_geometry(const FlashAttentionConfig& config);

// Raises `cursor` to a multiple of `alignment`, returns that address and advances the cursor by
// `size`. Fails with "attention allocation overflow" when the rounding would pass 2^32 - 1 (cursor
// unchanged) or the advance would (cursor left at the rounded address). REQUIRES: alignment != 0.
Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size, std::uint32_t alignment);

// Returns a Home allocation.
Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t live_from,
                std::size_t live_until);

// Places every task and key/value block, filling plan.tasks, plan.key_values, their Home
// allocations and peak_sram.
Result<void> place_flash_attention(const FlashAttentionConfig& config, const FlashAttentionGeometry& geometry,
                                   FlashAttentionPlan& plan);

// Returns the ten annotations shared by the softmax, PV and merge commands of one (task, block).
Metadata task_metadata(const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& block,
                       const FlashAttentionConfig& config, std::uint16_t head_dimension, std::string_view label);

// Emits the five phases of every key block and the finalisation, with their staging allocations.
// REQUIRES: place_flash_attention succeeded on `plan`.
void append_flash_attention_phases(const FlashAttentionConfig& config, const FlashAttentionGeometry& geometry,
                                   FlashAttentionPlan& plan);

}  // namespace zar::detail
