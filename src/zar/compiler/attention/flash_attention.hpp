#pragma once
// plan_flash_attention: one multi-head attention planned from nothing in the flash attention style.
// Every batch/head is cut into query blocks, one task per block on its own tile with its own running
// softmax state; the key/value rows are cut into key blocks, each stored once on an owner tile and
// streamed past every task of its head, one key block after another.

#include <cstdint>
#include <string>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/core/ids.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

struct FlashAttentionConfig {
  std::uint16_t batch_size = 0;             // independent sequences
  std::uint16_t query_sequence_length = 0;  // query rows per sequence; 0 means sequence_length
  std::uint16_t sequence_length = 0;        // key/value rows per sequence
  std::uint16_t hidden_size = 0;            // model width, split evenly over the heads
  std::uint16_t attention_heads = 0;
  std::uint16_t query_block_rows = 0;  // rows per query block; 0 lets the planner choose
  std::uint16_t key_block_rows = 0;    // rows per key block; 0 lets the planner choose
  std::uint16_t tile_count = 0;        // tiles 0 .. tile_count - 1
  std::uint32_t data_base = 0;         // data region [data_base, data_limit) on every tile
  std::uint32_t data_limit = 0;
  bool operator==(const FlashAttentionConfig&) const = default;
};

// One query block of one batch/head and the five private buffers of the task that computes it.
struct AttentionTaskPlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t query_row_start = 0;
  std::uint16_t query_rows = 0;
  std::uint16_t tile = 0;  // runs every command of the task
  TensorId query{};        // FP16 query rows, padded to the padded head dimension
  TensorId accumulator{};  // FP32 output accumulator plus 8 bytes of running state per row
  TensorId scores{};       // one block of FP16 scores, later the FP16 product with the values
  TensorId weights{};      // FP16 softmax weights plus 8 bytes of block state per row
  TensorId output{};       // the FP16 result
  std::uint32_t query_address = 0;
  std::uint32_t accumulator_address = 0;
  std::uint32_t scores_address = 0;
  std::uint32_t weights_address = 0;
  std::uint32_t output_address = 0;
  bool operator==(const AttentionTaskPlacement&) const = default;
};

// One key block of one batch/head: its key and value matrices, stored once on the owner tile.
struct AttentionKeyValuePlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t key_row_start = 0;
  std::uint16_t key_rows = 0;
  std::uint16_t tile = 0;
  TensorId key_tensor{};
  TensorId value_tensor{};
  std::uint32_t key_address = 0;
  std::uint32_t value_address = 0;
  std::uint32_t matrix_size = 0;  // bytes of each matrix, sized for a full padded block
  bool operator==(const AttentionKeyValuePlacement&) const = default;
};

struct FlashAttentionPlan {
  Schedule schedule;
  std::vector<AttentionTaskPlacement> tasks;           // by batch, head, query block
  std::vector<AttentionKeyValuePlacement> key_values;  // by batch, head, key block
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;  // a multiple of 16
  std::uint16_t query_block_rows = 0;       // as used, after the cut to the query length
  std::uint16_t key_block_rows = 0;         // as used, after the cut to the key length
  std::uint16_t key_block_columns = 0;      // key_block_rows rounded up to a multiple of 16
  bool operator==(const FlashAttentionPlan&) const = default;
};

// Validates `config`, chooses the block heights, places one task per tile and every key block on
// an owner tile, and emits per key block an exchange and four compute phases, then one finalisation
// phase. Tensor ids start at 0: five per task (query, accumulator, scores, weights, output) in task
// order, then key and value per key block in block order. The Home allocations come first in the
// same order, so allocation k is the home of tensor k; the staging allocations follow. Does not
// check that the data region stays clear of the receive window at 0x50000 or of the interleaved
// scores at 0x80000.
Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config);

// Returns a Graph error unless every dimension and the tile count are non-zero, the query length is
// 0 or at least 6, the hidden size is a multiple of the head count, data_base < data_limit and
// data_base is a multiple of 8. The block heights are not checked here.
Result<void> validate(const FlashAttentionConfig& config);

// One part of a balanced split of `total` rows into `parts`: the first total mod parts parts are
// one row longer, and consecutive parts cover [0, total) without gaps.
struct RowPartition {
  std::uint16_t start = 0;
  std::uint16_t count = 0;
  bool operator==(const RowPartition&) const = default;
};
// Returns part `index` of the balanced split. REQUIRES: index < parts.
RowPartition balanced_partition(std::uint16_t total, std::uint16_t parts, std::uint16_t index);

// The byte sizes below saturate at UINT32_MAX rather than wrap; the planner's own sizes are bounded
// by one exchange transfer or one tile's SRAM long before that.

// Returns the bytes of `storage_rows` FP16 rows of `padded_dimension` columns.
std::uint32_t matrix_storage_bytes(std::uint16_t storage_rows, std::uint16_t padded_dimension);
// Returns the bytes of one stored key (or value) block of `rows` rows, padded to a multiple of 16.
std::uint32_t key_value_block_bytes(std::uint16_t rows, std::uint16_t padded_dimension);
// Returns the bytes of a task's scores buffer: FP16 block scores or the FP16 value product,
// whichever is wider.
std::uint32_t attention_scratch_bytes(std::uint16_t query_rows, std::uint16_t key_block_columns,
                                      std::uint16_t padded_head_dimension);

// Returns the key block height in 1 ..= maximum_rows that minimises the padded key storage plus 16
// rows per block, then the padded storage, preferring the taller block among equals. Returns 0 when
// maximum_rows is 0.
std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows);

std::string debug_string(const FlashAttentionConfig& config);
std::string debug_string(const AttentionTaskPlacement& task);
std::string debug_string(const AttentionKeyValuePlacement& block);
std::string debug_string(const FlashAttentionPlan& plan);
std::string debug_string(const RowPartition& part);

}  // namespace zar
