#pragma once
// Helpers shared by the row-wise planner tests: the checks every planned schedule must pass, and
// small builders for the allocations the planners start from.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/compiler/schedule/schedule.hpp"
#include "zar/compiler/schedule/verify.hpp"
#include "zar/exchange/topology.hpp"

namespace zar::rowwise_test {

inline const exchange::Topology& v420() {
  static const exchange::Topology topology = exchange::Topology::v420();
  return topology;
}

// Verifies the schedule and lowers it for the V420 topology; returns the tile programs (empty
// after a failure, which is reported).
inline std::vector<LoweredTileProgram> verify_and_lower(const Schedule& schedule) {
  auto verified = verify_schedule(schedule);
  EXPECT_TRUE(verified.has_value()) << verified.error().to_string();
  auto programs = schedule.lower_tile_programs(v420());
  EXPECT_TRUE(programs.has_value()) << programs.error().to_string();
  if (!programs) return {};
  EXPECT_EQ(programs->size(), schedule.tile_count);
  return std::move(*programs);
}

// The lowered command of `tile` in compute phase `phase` producing `output`, or nullptr.
inline const LoweredComputeCommand* lowered_command(const std::vector<LoweredTileProgram>& programs, std::uint16_t tile,
                                                    std::size_t phase, TensorId output) {
  if (tile >= programs.size()) return nullptr;
  for (const LoweredTileStep& step : programs[tile].steps) {
    const auto* compute = step.compute();
    if (compute && compute->command->phase == phase && compute->command->output == output) {
      return compute->command.get();
    }
  }
  return nullptr;
}

inline Allocation resident_home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return Allocation{TensorId{tensor}, tile, address, size, 0, kLiveForever, AllocationKind::Home{}};
}

inline std::uint32_t f32_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

}  // namespace zar::rowwise_test
