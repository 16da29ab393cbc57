#pragma once
// Shared by the row-sharded attention tests: row shards held by a parent schedule, and the running
// example of 17 rows in shards of 6, 6 and 5 rows, 88 columns, 4 heads on 32 tiles.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zar/compiler/attention/flash_attention.hpp"
#include "zar/compiler/attention/row_sharded_attention.hpp"
#include "zar/compiler/core/ids.hpp"
#include "zar/compiler/rowwise/row_shard.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar::row_sharded_test {

// Consecutive row shards of the given heights and `columns`: shard i on tiles[i] at
// address + i x stride, tensor first_tensor + i.
inline std::vector<RowShardPlacement> row_shards(const std::vector<std::uint16_t>& rows, std::uint16_t columns,
                                                 const std::vector<std::uint16_t>& tiles, std::uint32_t address,
                                                 std::size_t first_tensor, std::uint32_t stride = 0) {
  std::vector<RowShardPlacement> shards;
  std::uint16_t row_start = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    shards.push_back(RowShardPlacement{tiles[i], row_start, rows[i], columns, TensorId{first_tensor + i},
                                       address + static_cast<std::uint32_t>(i) * stride});
    row_start = static_cast<std::uint16_t>(row_start + rows[i]);
  }
  return shards;
}

// A schedule of `tile_count` tiles holding every distinct shard resident, over whole 16-column
// panels (a head's run of panels may reach into the last, partial one).
inline Schedule holding(std::uint16_t tile_count, const std::vector<std::vector<RowShardPlacement>>& lists) {
  Schedule s;
  s.tile_count = tile_count;
  for (const auto& list : lists) {
    for (const RowShardPlacement& shard : list) {
      const bool known = std::any_of(s.allocations.begin(), s.allocations.end(),
                                     [&](const Allocation& a) { return a.tensor == shard.tensor; });
      if (known) continue;
      const std::uint32_t panel_columns = (shard.columns + 15u) / 16u * 16u;
      s.allocations.push_back(Allocation{shard.tensor, shard.tile, shard.address, shard.rows * panel_columns * 2u, 0,
                                         kLiveForever, AllocationKind::Home{}});
    }
  }
  return s;
}

// One batch with both block heights left to the shards, data in [0xa0000, 0xe8000).
inline FlashAttentionConfig sharded_config(std::uint16_t query_length, std::uint16_t length, std::uint16_t hidden,
                                           std::uint16_t heads, std::uint16_t tile_count) {
  return FlashAttentionConfig{.batch_size = 1,
                              .query_sequence_length = query_length,
                              .sequence_length = length,
                              .hidden_size = hidden,
                              .attention_heads = heads,
                              .query_block_rows = 0,
                              .key_block_rows = 0,
                              .tile_count = tile_count,
                              .data_base = 0xa0000,
                              .data_limit = 0xe8000};
}

// Shards of 6, 6 and 5 rows, 88 columns, on tiles 0, 1 and 2, all at 0x90000 (tensors 0 to 2),
// used as query, key and value alike.
struct Example {
  std::vector<RowShardPlacement> shards = row_shards({6, 6, 5}, 88, {0, 1, 2}, 0x90000, 0);
  Schedule schedule = holding(32, {shards});
  FlashAttentionConfig config = sharded_config(0, 17, 88, 4, 32);

  Result<FlashAttentionPlan> append() {
    return append_flash_attention_from_a16_qkv(schedule, shards, shards, shards, config);
  }
};

}  // namespace zar::row_sharded_test
