#pragma once
// Packing row shards into attention buffers: every head's columns are cut out of the FP16 row
// shards of a query, key or value matrix and written, in the layout the attention kernels read,
// into the query buffer of each task or the key and value buffers of each key/value block.
//
// A shard stores its columns in panels of 16, so a head's columns are reached as a run of whole
// panels. When the matrix width is not a multiple of 16 the last head's run reaches into the last,
// partial panel and names up to rows x 30 bytes past the shard's rows x columns x 2: shards of such
// widths need storage that covers whole panels.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "zar/compiler/attention/flash_attention.hpp"
#include "zar/compiler/core/error.hpp"
#include "zar/compiler/rowwise/row_shard.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// Which plan buffers a pack step fills, and which kernel it names.
enum class AttentionPackKind : std::uint8_t { Query = 0, Key = 1, Value = 2 };

// The run of whole 16-column panels of a row shard that covers one head's columns.
struct HeadPanelRun {
  std::uint32_t panel = 0;        // first panel of the run
  std::uint32_t offset = 0;       // the head's first column inside that panel
  std::uint32_t columns = 0;      // width of the run, a multiple of 16
  std::uint64_t byte_offset = 0;  // from the shard's address: panel x rows x 32
  std::uint64_t bytes = 0;        // rows x columns x 2
  bool operator==(const HeadPanelRun&) const = default;
};

// Returns the run of panels that holds columns [head x head_dimension, (head + 1) x head_dimension)
// of a shard of `rows` rows.
HeadPanelRun head_panel_run(std::uint16_t rows, std::uint16_t head, std::uint16_t head_dimension);

// Appends one exchange and one compute phase that pack `source` into the plan's query buffers
// (one command per task) or key or value buffers (one per key/value block). Each command reads its
// head's run of panels through a fresh HomeAlias of the shard (ids taken from `next_tensor`); a run
// on another tile is sent there and staged in the receive window, stacked per destination tile at
// 32-byte boundaries. Fails when a block has no shard of exactly its rows, a run exceeds one
// transfer, or a tile's staged runs outgrow the window; the schedule then holds part of the step.
Result<void> append_attention_pack_phase(Schedule& schedule, std::size_t& next_tensor,
                                         std::span<const RowShardPlacement> source, const FlashAttentionPlan& plan,
                                         AttentionPackKind kind);

std::string debug_string(AttentionPackKind kind);
std::string debug_string(const HeadPanelRun& run);

}  // namespace zar
