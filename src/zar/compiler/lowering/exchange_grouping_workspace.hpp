#pragma once
// The buffers behind ExchangeGroupingWorkspace, shared by the grouping and the colouring. Private
// to those two files.

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zar/compiler/lowering/exchange_grouping.hpp"

namespace zar {

struct ExchangeGroupingWorkspace::Buffers {
  // A group's key, apart from its destinations, in 16 bytes so that key searches stay in cache.
  struct GroupKey {
    TensorId tensor;
    std::uint32_t bytes;
    std::uint16_t source;
  };
  // The static part of the colouring choice, packed so that comparing two keys is two integer
  // comparisons and, on a full tie, the group.
  struct RankKey {
    std::uint64_t degree_and_source;  // degree, then the inverted source
    std::uint64_t inverted_tensor;
    std::uint32_t group;
  };

  // group_transfers. Per source tile, its latest group and the group its last transfer joined;
  // both kNone outside a call.
  struct SourceGroups {
    std::uint32_t latest = kNoGroup;
    std::uint32_t last_joined = kNoGroup;
  };
  static constexpr std::uint32_t kNoGroup = static_cast<std::uint32_t>(-1);
  std::vector<SourceGroups> sources;
  std::vector<std::uint32_t> earlier_of_source;
  std::vector<GroupKey> keys;
  std::vector<std::uint32_t> group_of_transfer;
  std::vector<std::uint32_t> destination_end;
  std::vector<std::int32_t> last_destination;
  std::vector<std::uint16_t> destinations;

  // color_exchange_groups.
  std::vector<std::uint32_t> tile_begin;
  std::vector<std::uint32_t> tile_groups;
  std::vector<std::uint32_t> stamp;
  std::vector<std::size_t> neighbour_begin;
  std::vector<std::uint32_t> neighbours;
  std::vector<RankKey> order;
  std::vector<std::uint64_t> packed_order;
  std::vector<std::uint64_t> tile_bits;  // all zeros outside a call
  std::vector<std::uint64_t> neighbour_bits;
  std::vector<std::uint32_t> degree;
  std::vector<std::uint64_t> priority;
  std::vector<std::size_t> word_begin;
  std::vector<std::uint64_t> words;
  absl::flat_hash_set<std::uint64_t> large_colors;
  std::vector<std::uint32_t> heap;
  std::vector<std::uint32_t> position;
  std::vector<std::uint32_t> color;
};

namespace exchange_grouping_detail {

inline constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);

}  // namespace exchange_grouping_detail
}  // namespace zar
