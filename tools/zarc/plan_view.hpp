#pragma once
// What every view of a plan reads: a schedule of any planner, with the names of its tensors and its
// lowered exchanges where the job has them.

#include <cstdint>
#include <span>
#include <string_view>

#include "tensor_names.hpp"
#include "zar/compiler/lowering/lowered_exchange.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zarc {

struct PlanView {
  std::string_view title;  // e.g. "blocked GEMM 1024 x 1024 x 1024 f16 ... on 1472 tiles"
  const zar::Schedule& schedule;
  const TensorNames& names;  // may be empty: tensors then show as "t{id}"
  // The schedule's lowered exchange phases, in phase order; empty when it was not lowered.
  std::span<const zar::LoweredExchangePhase> exchanges = {};
};

// An inclusive range of tiles [first, last] a view is limited to.
struct TileRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0xFFFF;
  bool contains(std::uint16_t tile) const { return first <= tile && tile <= last; }
};

}  // namespace zarc
