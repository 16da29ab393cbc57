// Gathering attention outputs into row shards.
//
// A 6-row query block of 4 heads of 22 columns gathered on tile 0 (head_bytes = 6 x 22 x 2 = 264):
//
//   receive window  0x50000 [head 0 unused] 0x50108 [head 1] 0x50210 [head 2] 0x50318 [head 3]
//   destination     [head 0 | head 1 | head 2 | head 3] 1,056 bytes, columns 0, 22, 44, 66
//
// A head whose task ran on the destination tile is read in place and leaves its slot of the
// window unused, so the slots of the other heads do not depend on which heads are local.
//
// The task outputs are read by the exchange and compute phases appended here, but the plan ends
// their lifetimes with its finalisation phase. They are raised to end after the gather's compute
// phase before any destination shard is placed, so that the allocator sees them as occupied.

#include "zar/compiler/attention/attention_gather.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/memory/occupancy.hpp"
#include "zar/compiler/rowwise/append_support.hpp"

namespace zar {
namespace {

constexpr std::uint32_t kAlignment = 8;
constexpr std::uint8_t kWorkerCount = 6;

class AttentionGather {
 public:
  AttentionGather(Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base, std::uint32_t data_limit)
      : schedule_(schedule),
        plan_(plan),
        arena_{data_base, data_limit, kAlignment, MemoryPlacement::Low},
        next_tensor_(next_tensor_id(schedule)),
        exchange_phase_(schedule.phases.size()),
        compute_phase_(exchange_phase_ + 1) {}

  Result<std::vector<RowShardPlacement>> run() {
    const auto& tasks = plan_.tasks;
    if (tasks.empty() || arena_.base % kAlignment != 0 || arena_.base >= arena_.limit) {
      return graph_error("attention output gather requires tasks and an aligned SRAM arena");
    }
    if (std::any_of(tasks.begin(), tasks.end(), [](const AttentionTaskPlacement& t) { return t.batch != 0; })) {
      return graph_error("row-sharded attention output currently requires one batch");
    }
    std::size_t head_count = 0;
    for (const AttentionTaskPlacement& t : tasks)
      head_count = std::max<std::size_t>(head_count, t.head + std::size_t{1});
    const std::optional<std::uint16_t> hidden_size =
        checked_narrow<std::uint16_t>(std::uint64_t{head_count} * plan_.head_dimension);
    if (!hidden_size) return graph_error("attention hidden size overflow");
    hidden_size_ = *hidden_size;

    const std::vector<std::uint32_t> order = task_order();
    std::vector<RowShardPlacement> shards;
    std::size_t destination_index = 0;
    for (std::size_t first = 0; first < order.size(); ++destination_index) {
      const AttentionTaskPlacement& leader = tasks[order[first]];
      std::size_t last = first;
      while (last < order.size() && tasks[order[last]].query_row_start == leader.query_row_start &&
             tasks[order[last]].query_rows == leader.query_rows) {
        ++last;
      }
      ZAR_TRY_ASSIGN(RowShardPlacement shard,
                     gather_group(std::span(order).subspan(first, last - first), head_count, destination_index));
      shards.push_back(shard);
      first = last;
    }
    schedule_.phases.push_back(Phase::Exchange{std::move(transfers_)});
    schedule_.phases.push_back(Phase::Compute{OpId{compute_phase_}, std::move(commands_)});
    return shards;
  }

 private:
  // Task positions grouped by query block, blocks by (row_start, rows), heads ascending inside a
  // block and task order among equal heads.
  std::vector<std::uint32_t> task_order() const {
    std::vector<std::uint32_t> order(plan_.tasks.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
      const AttentionTaskPlacement& a = plan_.tasks[x];
      const AttentionTaskPlacement& b = plan_.tasks[y];
      return std::tie(a.query_row_start, a.query_rows, a.head) < std::tie(b.query_row_start, b.query_rows, b.head);
    });
    return order;
  }

  Result<RowShardPlacement> gather_group(std::span<const std::uint32_t> group, std::size_t head_count,
                                         std::size_t destination_index) {
    if (group.size() != head_count) return graph_error("attention output has incomplete head coverage");
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (plan_.tasks[group[i]].head != i) return graph_error("attention output has incomplete head coverage");
    }
    const std::optional<std::uint16_t> destination_tile = checked_narrow<std::uint16_t>(destination_index);
    if (!destination_tile) return graph_error("attention destination tile overflow");
    if (*destination_tile >= schedule_.tile_count) {
      return graph_error("attention output needs more row-shard destination tiles");
    }
    const AttentionTaskPlacement& leader = plan_.tasks[group.front()];
    const std::uint16_t row_start = leader.query_row_start;
    const std::uint16_t rows = leader.query_rows;
    const std::uint64_t activation_bytes = std::uint64_t{rows} * hidden_size_ * 2;
    if (activation_bytes > detail::kExchangeReceiveWindow.limit - detail::kExchangeReceiveWindow.base) {
      return graph_error(
          fmt::format("attention row shard is {} bytes, larger than the exchange window", activation_bytes));
    }
    const auto shard_bytes = static_cast<std::uint32_t>(activation_bytes);
    ZAR_TRY_ASSIGN(const std::uint32_t address, place_destination(*destination_tile, shard_bytes));

    const TensorId destination_tensor = fresh_tensor();
    schedule_.allocations.push_back(Allocation{destination_tensor, *destination_tile, address, shard_bytes,
                                               compute_phase_, kLiveForever, AllocationKind::Home{}});
    // The pieces of a block sum to the shard, which fits the window, so none of these overflows.
    const std::uint32_t head_bytes = std::uint32_t{rows} * plan_.head_dimension * 2;
    for (const std::uint32_t position : group) {
      const AttentionTaskPlacement& task = plan_.tasks[position];
      if (task.tile != *destination_tile) {
        const std::uint32_t staging = detail::kExchangeReceiveWindow.base + std::uint32_t{task.head} * head_bytes;
        transfers_.push_back(Transfer{task.tile, *destination_tile, task.output, head_bytes});
        schedule_.allocations.push_back(Allocation{task.output, *destination_tile, staging, head_bytes, exchange_phase_,
                                                   compute_phase_, AllocationKind::ExchangeStaging{exchange_phase_}});
      }
      // Each command gets its own output name for the shard; the empty lifetime claims no bytes.
      const TensorId output_alias = fresh_tensor();
      schedule_.allocations.push_back(Allocation{output_alias, *destination_tile, address, shard_bytes, compute_phase_,
                                                 compute_phase_, AllocationKind::Home{}});
      commands_.push_back(unpack_command(task, *destination_tile, output_alias, row_start, rows));
    }
    return RowShardPlacement{*destination_tile, row_start, rows, hidden_size_, destination_tensor, address};
  }

  // The lowest free bytes of the arena on `tile` from the compute phase to the end of the program.
  Result<std::uint32_t> place_destination(std::uint16_t tile, std::uint32_t bytes) {
    if (!occupied_) {
      keep_outputs_through_gather();
      // One pass over the allocations for all destinations instead of one per destination. Nothing
      // this gather adds before a placement is live from the compute phase on except the shards
      // themselves, which the occupied lists record as they are placed.
      occupied_ = occupied_intervals_by_tile(schedule_.allocations, schedule_.tile_count, compute_phase_, kLiveForever,
                                             arena_.base, arena_.limit);
    }
    if (bytes != 0) {
      if (auto address = allocate_from_occupied((*occupied_)[tile], bytes, arena_)) return *address;
    }
    // Finds no room either, and reports it with the tile's occupancy.
    return find_free_region(schedule_.allocations, tile, bytes, compute_phase_, kLiveForever, arena_);
  }

  // Raises the end of every task output's Home allocation to after the gather's compute phase.
  void keep_outputs_through_gather() {
    absl::flat_hash_set<TensorId> outputs;
    outputs.reserve(plan_.tasks.size());
    for (const AttentionTaskPlacement& t : plan_.tasks) outputs.insert(t.output);
    for (Allocation& a : schedule_.allocations) {
      if (a.kind.is_home() && outputs.contains(a.tensor)) a.live_until = std::max(a.live_until, compute_phase_ + 1);
    }
  }

  KernelCommand unpack_command(const AttentionTaskPlacement& task, std::uint16_t destination_tile,
                               TensorId output_alias, std::uint16_t row_start, std::uint16_t rows) const {
    KernelCommand c;
    c.tile = destination_tile;
    c.output = output_alias;
    c.inputs = {task.output, task.output};
    c.arguments = {rows, std::uint32_t{task.head} * plan_.head_dimension};
    c.specialization = SpecializationKey{.operation = "attention_unpack_head_f16",
                                         .shape = {rows, plan_.head_dimension},
                                         .worker_count = kWorkerCount,
                                         .role = fmt::format("head-{}-rows-{}", task.head, row_start),
                                         .alignment = kAlignment};
    c.metadata.reserve(4);
    c.metadata.insert_or_assign("head", fmt::format_int(task.head).str());
    c.metadata.insert_or_assign("label", "gather attention heads");
    c.metadata.insert_or_assign("row_start", fmt::format_int(row_start).str());
    c.metadata.insert_or_assign("rows", fmt::format_int(rows).str());
    return c;
  }

  TensorId fresh_tensor() { return TensorId{next_tensor_++}; }

  Schedule& schedule_;
  const FlashAttentionPlan& plan_;
  MemoryConstraint arena_;
  std::size_t next_tensor_;
  std::size_t exchange_phase_;
  std::size_t compute_phase_;
  std::uint16_t hidden_size_ = 0;
  std::optional<std::vector<OccupiedList>> occupied_;  // from the compute phase on, built at the first placement
  std::vector<Transfer> transfers_;
  std::vector<KernelCommand> commands_;
};

}  // namespace

Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(Schedule& schedule,
                                                                                const FlashAttentionPlan& plan,
                                                                                std::uint32_t data_base,
                                                                                std::uint32_t data_limit) {
  return AttentionGather(schedule, plan, data_base, data_limit).run();
}

}  // namespace zar
