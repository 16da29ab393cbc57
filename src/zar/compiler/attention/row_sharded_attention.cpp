// Flash attention over row-sharded query, key and value.
//
// Phases appended to a parent of P phases, with K key blocks:
//
//   P, P + 1      query shards -> task query buffers        (exchange, "attention_pack_query_f16")
//   P + 2, P + 3  key shards   -> key/value owner buffers   (exchange, "attention_pack_key_f16")
//   P + 4, P + 5  value shards -> key/value owner buffers   (exchange, "attention_pack_value_f16")
//   P + 6 ..      the plan's 5 K + 1 phases
//
// The plan is built as if it ran alone, so its buffers are first moved around everything the parent
// still holds from phase P on. The plan's Home allocations then start at its first compute phase
// (P + 7), but the pack steps already write the query, key and value buffers from P + 1: the
// relocation has kept those bytes clear of the parent for every phase from P on.

#include "zar/compiler/attention/row_sharded_attention.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/memory/memory_region.hpp"
#include "zar/compiler/memory/occupancy.hpp"
#include "zar/compiler/rowwise/append_support.hpp"
#include "zar/compiler/schedule/compose.hpp"

namespace zar {
namespace {

constexpr std::uint32_t kAlignment = 8;

std::uint64_t total_rows(std::span<const RowShardPlacement> shards) {
  std::uint64_t rows = 0;
  for (const RowShardPlacement& shard : shards) rows += shard.rows;
  return rows;
}

std::uint16_t largest_rows(std::span<const RowShardPlacement> shards) {
  std::uint16_t rows = 0;
  for (const RowShardPlacement& shard : shards) rows = std::max(rows, shard.rows);
  return rows;
}

Result<void> check_shard_layout(std::span<const RowShardPlacement> query, std::span<const RowShardPlacement> key,
                                std::span<const RowShardPlacement> value, const FlashAttentionConfig& config) {
  const std::uint16_t query_length =
      config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
  if (config.batch_size != 1 || query.empty() || key.empty() || key.size() != value.size()) {
    return graph_error("row-sharded FlashAttention composition currently requires one batch and matching K/V shards");
  }
  const bool query_width_matches = std::all_of(
      query.begin(), query.end(), [&](const RowShardPlacement& shard) { return shard.columns == config.hidden_size; });
  if (total_rows(query) != query_length || total_rows(key) != config.sequence_length || !query_width_matches) {
    return graph_error("row-sharded query layout does not match the attention configuration");
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i].row_start != value[i].row_start || key[i].rows != value[i].rows ||
        key[i].columns != config.hidden_size || value[i].columns != config.hidden_size) {
      return graph_error("row-sharded K/V layouts do not match the attention configuration");
    }
  }
  return {};
}

Result<void> check_shard_tiles(std::span<const RowShardPlacement> shards, std::string_view role,
                               std::uint16_t tile_count) {
  for (const RowShardPlacement& shard : shards) {
    if (shard.tile >= tile_count) {
      return graph_error(fmt::format("attention {} shard on tile {} is outside the schedule's {} tiles", role,
                                     shard.tile, tile_count));
    }
  }
  return {};
}

std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// One plan buffer being moved: its tile, size and, once placed, where its address is recorded.
struct Region {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t size = 0;
  std::uint32_t* address_field = nullptr;  // in plan.tasks or plan.key_values
  std::uint32_t address = 0;
};

// The largest tensor id the plan names, or nullopt when it names none.
std::optional<std::size_t> largest_tensor(const FlashAttentionPlan& plan) {
  std::optional<std::size_t> largest;
  auto see = [&](TensorId id) { largest = std::max(largest.value_or(0), id.value); };
  for (const AttentionTaskPlacement& t : plan.tasks) {
    for (TensorId id : {t.query, t.accumulator, t.scores, t.weights, t.output}) see(id);
  }
  for (const AttentionKeyValuePlacement& b : plan.key_values) {
    see(b.key_tensor);
    see(b.value_tensor);
  }
  for (const Allocation& a : plan.schedule.allocations) {
    see(a.tensor);
    if (auto source = a.kind.alias_source()) see(*source);
  }
  for (const Phase& phase : plan.schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      for (const Transfer& t : exchange->transfers) see(t.tensor);
    } else {
      for (const KernelCommand& c : phase.compute()->commands) {
        see(c.output);
        for (TensorId id : c.inputs) see(id);
      }
    }
  }
  return largest;
}

}  // namespace

Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan, std::uint32_t data_base,
                                         std::uint32_t data_limit) {
  std::vector<OccupiedList> occupied =
      occupied_intervals_by_tile(parent.allocations, parent.tile_count, parent.phases.size(), kLiveForever,
                                 ZAR21_INTERLEAVED_MEMORY_BASE, data_limit);
  // A plan for more tiles than the parent has is refused when it is composed; until then its extra
  // tiles are simply empty.
  auto occupied_on = [&](std::uint16_t tile) -> OccupiedList& {
    if (tile >= occupied.size()) occupied.resize(std::size_t{tile} + 1);
    return occupied[tile];
  };
  const MemoryConstraint data{data_base, data_limit, kAlignment, MemoryPlacement::Low};
  const std::array<MemoryArena, 2> score_arenas = {
      MemoryArena{ZAR21_INTERLEAVED_MEMORY_BASE, ZAR21_INTERLEAVED_MEMORY_LIMIT}, MemoryArena{data_base, data_limit}};

  std::vector<Region> scores;
  std::vector<Region> regions;
  scores.reserve(plan.tasks.size());
  regions.reserve(4 * plan.tasks.size() + 2 * plan.key_values.size());
  const std::uint64_t padded = plan.padded_head_dimension;
  const std::uint64_t head_dimension = plan.head_dimension;
  const std::uint64_t key_columns = plan.key_block_columns;
  for (AttentionTaskPlacement& t : plan.tasks) {
    const std::uint64_t rows = t.query_rows;
    scores.push_back({t.scores, t.tile,
                      attention_scratch_bytes(t.query_rows, plan.key_block_columns, plan.padded_head_dimension),
                      &t.scores_address});
    regions.push_back({t.query, t.tile, saturate_u32(rows * padded * 2), &t.query_address});
    regions.push_back({t.accumulator, t.tile, saturate_u32(rows * (head_dimension * 4 + 8)), &t.accumulator_address});
    regions.push_back({t.weights, t.tile, saturate_u32(rows * (key_columns * 2 + 8)), &t.weights_address});
    regions.push_back({t.output, t.tile, saturate_u32(rows * head_dimension * 2), &t.output_address});
  }
  for (AttentionKeyValuePlacement& b : plan.key_values) {
    regions.push_back({b.key_tensor, b.tile, b.matrix_size, &b.key_address});
    regions.push_back({b.value_tensor, b.tile, b.matrix_size, &b.value_address});
  }
  // Largest first packs the arena tightly; a stable sort keeps equal sizes in plan order, so the
  // placement does not depend on the sort implementation.
  std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.size > b.size; });

  for (Region& r : scores) {
    ZAR_TRY_ASSIGN(r.address, allocate_from_occupied_arenas(occupied_on(r.tile), r.size, score_arenas, kAlignment,
                                                            MemoryPlacement::Low));
  }
  for (Region& r : regions) {
    ZAR_TRY_ASSIGN(r.address, allocate_from_occupied(occupied_on(r.tile), r.size, data));
  }

  absl::flat_hash_map<TensorId, std::uint32_t> relocated;
  relocated.reserve(scores.size() + regions.size());
  for (const std::vector<Region>* placed : {&scores, &regions}) {
    for (const Region& r : *placed) {
      *r.address_field = r.address;
      relocated.insert_or_assign(r.tensor, r.address);
    }
  }
  for (Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home()) continue;
    if (auto it = relocated.find(a.tensor); it != relocated.end()) a.address = it->second;
  }
  plan.schedule.peak_sram.clear();
  return {};
}

Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base) {
  // Checking the largest id first makes the renumbering all or nothing.
  const std::optional<std::size_t> largest = largest_tensor(plan);
  if (largest && !checked_add(*largest, base)) return graph_error("attention tensor ID overflow");
  auto shift = [base](TensorId& id) { id.value += base; };
  for (AttentionTaskPlacement& t : plan.tasks) {
    for (TensorId* id : {&t.query, &t.accumulator, &t.scores, &t.weights, &t.output}) shift(*id);
  }
  for (AttentionKeyValuePlacement& b : plan.key_values) {
    shift(b.key_tensor);
    shift(b.value_tensor);
  }
  for (Allocation& a : plan.schedule.allocations) {
    shift(a.tensor);
    if (auto* alias = std::get_if<AllocationKind::HomeAlias>(&a.kind.value)) shift(alias->source);
  }
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      for (Transfer& t : exchange->transfers) shift(t.tensor);
    } else {
      for (KernelCommand& c : phase.compute()->commands) {
        shift(c.output);
        for (TensorId& id : c.inputs) shift(id);
      }
    }
  }
  return {};
}

Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(Schedule& schedule,
                                                               std::span<const RowShardPlacement> query,
                                                               std::span<const RowShardPlacement> key,
                                                               std::span<const RowShardPlacement> value,
                                                               const FlashAttentionConfig& config) {
  ZAR_TRY(check_shard_layout(query, key, value, config));
  ZAR_TRY(check_shard_tiles(query, "query", schedule.tile_count));
  ZAR_TRY(check_shard_tiles(key, "key", schedule.tile_count));
  ZAR_TRY(check_shard_tiles(value, "value", schedule.tile_count));

  // One block per shard: the planner's balanced split reproduces shards that follow it.
  FlashAttentionConfig shard_blocks = config;
  shard_blocks.query_block_rows = largest_rows(query);
  shard_blocks.key_block_rows = largest_rows(key);
  ZAR_TRY_ASSIGN(FlashAttentionPlan plan, plan_flash_attention(shard_blocks));

  ZAR_TRY(relocate_appended_attention(schedule, plan, config.data_base, config.data_limit));
  ZAR_TRY(remap_attention_tensors(plan, next_tensor_id(schedule)));
  std::size_t next_tensor = std::max(next_tensor_id(schedule), next_tensor_id(plan.schedule));
  ZAR_TRY(append_attention_pack_phase(schedule, next_tensor, query, plan, AttentionPackKind::Query));
  ZAR_TRY(append_attention_pack_phase(schedule, next_tensor, key, plan, AttentionPackKind::Key));
  ZAR_TRY(append_attention_pack_phase(schedule, next_tensor, value, plan, AttentionPackKind::Value));

  // Buffers live from the plan's start now begin at its first compute phase; the outputs (live
  // only from the finalisation) and the staging keep their lifetimes.
  for (Allocation& a : plan.schedule.allocations) {
    if (a.kind.is_home() && a.live_from == 0) a.live_from = 1;
  }
  ZAR_TRY(append_child_schedule(schedule, plan.schedule));
  return plan;
}

}  // namespace zar
