// Packing row shards into attention buffers.
//
// A 6-row shard of 88 columns (4 heads of 22) stores panels of 6 x 32 = 192 bytes, the last one
// (columns 80..87) partial. Each head is read through the run of panels that covers it:
//
//   head  columns   first panel  offset  run width  from the shard  bytes
//   0     [0, 22)   0            0       32         +0              384
//   1     [22, 44)  1            6       32         +192            384
//   2     [44, 66)  2            12      48         +384            576
//   3     [66, 88)  4            2       32         +768            384   (ends in the partial panel)
//
// The kernel gets the run's rows, width and the head's first column inside it, and copies the
// head's columns out of the run into the padded layout of the destination buffer.
//
// Remote runs are staged on their destination tile from the bottom of the receive window upward,
// each at a 32-byte boundary: a key/value owner tile can hold several blocks whose shards all lie
// elsewhere, and their runs must not land on one another.

#include "zar/compiler/attention/attention_pack.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

#include "zar/compiler/core/debug.hpp"
#include "zar/compiler/rowwise/append_support.hpp"
#include "zar/exchange/error.hpp"

namespace zar {
namespace {

constexpr std::uint32_t kPanelColumns = 16;
constexpr std::uint64_t kTransferBytes = std::uint64_t{exchange::MAX_TRANSFER_WORDS} * 4;
constexpr std::uint32_t kStagingAlignment = 32;
constexpr std::uint8_t kWorkerCount = 6;
constexpr std::uint32_t kCommandAlignment = 8;

CowString pack_operation(AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query: return "attention_pack_query_f16";
    case AttentionPackKind::Key: return "attention_pack_key_f16";
    case AttentionPackKind::Value: break;
  }
  return "attention_pack_value_f16";
}

using RowRange = std::pair<std::uint16_t, std::uint16_t>;  // (row_start, rows)

// Position of the first shard of each row range.
absl::flat_hash_map<RowRange, std::size_t> index_by_row_range(std::span<const RowShardPlacement> source) {
  absl::flat_hash_map<RowRange, std::size_t> index;
  index.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) index.try_emplace(RowRange(source[i].row_start, source[i].rows), i);
  return index;
}

// Emits the transfers, staging, aliases and commands of one pack step.
class AttentionPacker {
 public:
  AttentionPacker(Schedule& schedule, std::size_t& next_tensor, std::uint16_t head_dimension, AttentionPackKind kind)
      : schedule_(schedule),
        next_tensor_(next_tensor),
        head_dimension_(head_dimension),
        operation_(pack_operation(kind)),
        exchange_phase_(schedule.phases.size()),
        compute_phase_(exchange_phase_ + 1),
        staging_cursor_(schedule.tile_count, detail::kExchangeReceiveWindow.base) {}

  void reserve(std::size_t commands) { commands_.reserve(commands); }

  // Packs `head` of `shard` into `output` on `destination_tile`.
  Result<void> pack(const RowShardPlacement& shard, std::uint16_t head, std::uint16_t destination_tile,
                    TensorId output) {
    const HeadPanelRun run = head_panel_run(shard.rows, head, head_dimension_);
    if (run.bytes > kTransferBytes) {
      return graph_error(
          fmt::format("attention source shard is {} bytes, larger than one exchange transfer", run.bytes));
    }
    const auto bytes = static_cast<std::uint32_t>(run.bytes);
    const TensorId alias{next_tensor_++};
    const std::uint64_t source_address = shard.address + run.byte_offset;
    if (source_address > std::numeric_limits<std::uint32_t>::max()) {
      return memory_error("attention source address overflow");
    }
    // The alias names the run inside the shard for the exchange and, when nothing moves, the command.
    schedule_.allocations.push_back(Allocation{alias, shard.tile, static_cast<std::uint32_t>(source_address), bytes,
                                               exchange_phase_, compute_phase_ + 1,
                                               AllocationKind::HomeAlias{shard.tensor}});
    if (shard.tile != destination_tile) {
      ZAR_TRY_ASSIGN(const std::uint32_t staging_address, stage(destination_tile, bytes));
      transfers_.push_back(Transfer{shard.tile, destination_tile, alias, bytes});
      schedule_.allocations.push_back(Allocation{alias, destination_tile, staging_address, bytes, exchange_phase_,
                                                 compute_phase_, AllocationKind::ExchangeStaging{exchange_phase_}});
    }
    commands_.push_back(command(shard, head, destination_tile, output, alias, run));
    return {};
  }

  void finish() {
    schedule_.phases.push_back(Phase::Exchange{std::move(transfers_)});
    schedule_.phases.push_back(Phase::Compute{OpId{compute_phase_}, std::move(commands_)});
  }

 private:
  // Returns the next staging address of `tile`'s receive window and moves its cursor past `bytes`.
  Result<std::uint32_t> stage(std::uint16_t tile, std::uint32_t bytes) {
    // A plan for more tiles than the schedule has is refused when it is composed; until then its
    // tiles still get a cursor.
    if (tile >= staging_cursor_.size())
      staging_cursor_.resize(std::size_t{tile} + 1, detail::kExchangeReceiveWindow.base);
    std::uint32_t& cursor = staging_cursor_[tile];
    const std::uint64_t end =
        std::uint64_t{cursor} + (std::uint64_t{bytes} + kStagingAlignment - 1) / kStagingAlignment * kStagingAlignment;
    if (end > detail::kExchangeReceiveWindow.limit) {
      return memory_error(fmt::format("attention pack staging exhausts tile {} exchange window", tile));
    }
    const std::uint32_t address = cursor;
    cursor = static_cast<std::uint32_t>(end);
    return address;
  }

  KernelCommand command(const RowShardPlacement& shard, std::uint16_t head, std::uint16_t destination_tile,
                        TensorId output, TensorId alias, const HeadPanelRun& run) const {
    KernelCommand c;
    c.tile = destination_tile;
    c.output = output;
    c.inputs = {alias, alias};
    c.arguments = {shard.rows, run.columns, run.offset};
    c.specialization = SpecializationKey{.operation = operation_,
                                         .shape = {shard.rows, head_dimension_},
                                         .worker_count = kWorkerCount,
                                         .role = fmt::format("head-{}-rows-{}", head, shard.row_start),
                                         .alignment = kCommandAlignment};
    c.metadata.reserve(3);
    c.metadata.insert_or_assign("head", fmt::format_int(head).str());
    c.metadata.insert_or_assign("row_start", fmt::format_int(shard.row_start).str());
    c.metadata.insert_or_assign("rows", fmt::format_int(shard.rows).str());
    return c;
  }

  Schedule& schedule_;
  std::size_t& next_tensor_;
  std::uint16_t head_dimension_;
  CowString operation_;
  std::size_t exchange_phase_;
  std::size_t compute_phase_;
  std::vector<std::uint32_t> staging_cursor_;  // next free staging byte of every tile in this phase
  std::vector<Transfer> transfers_;
  std::vector<KernelCommand> commands_;
};

}  // namespace

HeadPanelRun head_panel_run(std::uint16_t rows, std::uint16_t head, std::uint16_t head_dimension) {
  const std::uint32_t first_column = std::uint32_t{head} * head_dimension;
  HeadPanelRun run;
  run.panel = first_column / kPanelColumns;
  run.offset = first_column % kPanelColumns;
  run.columns = (run.offset + head_dimension + kPanelColumns - 1) / kPanelColumns * kPanelColumns;
  run.byte_offset = std::uint64_t{run.panel} * rows * kPanelColumns * 2;
  run.bytes = std::uint64_t{rows} * run.columns * 2;
  return run;
}

Result<void> append_attention_pack_phase(Schedule& schedule, std::size_t& next_tensor,
                                         std::span<const RowShardPlacement> source, const FlashAttentionPlan& plan,
                                         AttentionPackKind kind) {
  const auto shard_by_rows = index_by_row_range(source);
  AttentionPacker packer(schedule, next_tensor, plan.head_dimension, kind);
  if (kind == AttentionPackKind::Query) {
    packer.reserve(plan.tasks.size());
    for (const AttentionTaskPlacement& task : plan.tasks) {
      const auto found = shard_by_rows.find(RowRange(task.query_row_start, task.query_rows));
      if (found == shard_by_rows.end()) return graph_error("attention query shard is missing");
      ZAR_TRY(packer.pack(source[found->second], task.head, task.tile, task.query));
    }
  } else {
    packer.reserve(plan.key_values.size());
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
      const auto found = shard_by_rows.find(RowRange(block.key_row_start, block.key_rows));
      if (found == shard_by_rows.end()) return graph_error("attention key/value shard is missing");
      const TensorId output = kind == AttentionPackKind::Key ? block.key_tensor : block.value_tensor;
      ZAR_TRY(packer.pack(source[found->second], block.head, block.tile, output));
    }
  }
  packer.finish();
  return {};
}

std::string debug_string(AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query: return "Query";
    case AttentionPackKind::Key: return "Key";
    case AttentionPackKind::Value: break;
  }
  return "Value";
}

std::string debug_string(const HeadPanelRun& run) {
  return DebugStruct("HeadPanelRun")
      .field("panel", run.panel)
      .field("offset", run.offset)
      .field("columns", run.columns)
      .field("byte_offset", run.byte_offset)
      .field("bytes", run.bytes)
      .finish();
}

}  // namespace zar
