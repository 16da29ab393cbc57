#pragma once
// Affine layer normalisation of a row-sharded FP16 matrix: every row is normalised and then scaled
// by gamma and shifted by beta. Each shard is normalised on its own tile into a new output shard;
// only the two affine rows travel, from the one tile that stores them to every other shard tile.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/memory/memory_policy.hpp"
#include "zar/compiler/rowwise/row_shard.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

struct AffineLayerNormConfig {
  std::uint16_t rows = 0;  // matrix size
  std::uint16_t columns = 0;
  std::uint16_t row_block_dimension = 0;  // rows per shard
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;  // SRAM data region [data_base, data_limit) of every tile
  std::uint32_t data_limit = 0;
  std::uint32_t epsilon_bits = 0;  // bit pattern of the f32 epsilon added to the variance
  bool operator==(const AffineLayerNormConfig&) const = default;
};

struct AffineLayerNormPlan {
  Schedule schedule;  // no layouts, no peak_sram
  std::vector<RowShardPlacement> input;
  std::vector<RowShardPlacement> affine;  // gamma, then beta
  std::vector<RowShardPlacement> output;
  bool operator==(const AffineLayerNormPlan&) const = default;
};

struct AppendAffineLayerNormConfig {
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  std::uint32_t epsilon_bits = 0;
  bool operator==(const AppendAffineLayerNormConfig&) const = default;
};

struct AppendedAffineLayerNorm {
  std::vector<RowShardPlacement> affine;  // gamma, then beta
  std::vector<RowShardPlacement> output;  // one per input shard, same order
  bool operator==(const AppendedAffineLayerNorm&) const = default;
};

// Builds a schedule of resident input shards (shard k on tile k, all at data_base, tensor k) and
// appends the layer norm to it with the single arena [data_base, data_limit) for everything.
// Fails on an invalid configuration, more shards than tiles, or a shard that does not fit.
Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config);

// Appends the layer norm with the affine rows and the output both placed in
// [config.data_base, config.data_limit).
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(Schedule& schedule,
                                                             std::span<const RowShardPlacement> input,
                                                             const AppendAffineLayerNormConfig& config);

// Appends the layer norm with the affine rows resident in `affine_arenas` (in preference order)
// and the output in [config.data_base, config.data_limit).
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(Schedule& schedule,
                                                                       std::span<const RowShardPlacement> input,
                                                                       const AppendAffineLayerNormConfig& config,
                                                                       std::span<const MemoryArena> affine_arenas);

// Appends one exchange phase (the affine rows, staged once on every shard tile other than their
// owner's) and one compute phase (one "layer_norm_affine_f16" command per input shard). The affine
// rows go to the resident arenas of `memory` on the least loaded shard tile; each output shard goes
// to the transient arenas of its input's tile, reusing bytes dead by the compute phase. Existing
// phases and allocations are left unchanged; after an error the schedule may hold some of the new
// allocations and should be discarded. Does not check that the input shards cover the matrix.
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory);

std::string debug_string(const AffineLayerNormConfig& config);
std::string debug_string(const AffineLayerNormPlan& plan);
std::string debug_string(const AppendAffineLayerNormConfig& config);
std::string debug_string(const AppendedAffineLayerNorm& appended);

}  // namespace zar
