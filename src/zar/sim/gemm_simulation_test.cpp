#include "zar/sim/gemm_simulation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "zar/compiler/gemm/f8_weight_scales.hpp"
#include "zar/compiler/schedule/verify.hpp"

namespace zar::sim {
namespace {

BlockedGemmConfig gemm(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t block,
                       std::uint16_t inner_block, std::uint16_t row_block, std::uint16_t tiles, GemmDataType type) {
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = block,
                           .inner_block_dimension = inner_block,
                           .row_block_dimension = row_block,
                           .tile_count = tiles,
                           .data_base = 0x88000,
                           .data_limit = 0xE8000,
                           .data_type = type};
}

BlockedGemmPlan plan(const BlockedGemmConfig& config) {
  auto planned = plan_blocked_gemm(config);
  EXPECT_TRUE(planned.has_value()) << planned.error().to_string();
  EXPECT_TRUE(verify_schedule(planned->schedule).has_value());
  return std::move(*planned);
}

std::size_t commands_of(const Schedule& schedule) {
  std::size_t n = 0;
  for (const Phase& phase : schedule.phases) n += phase.compute() ? phase.compute()->commands.size() : 0;
  return n;
}

std::uint64_t transfer_bytes_of(const Schedule& schedule) {
  std::uint64_t n = 0;
  for (const Phase& phase : schedule.phases) {
    if (phase.exchange()) {
      for (const Transfer& t : phase.exchange()->transfers) n += t.bytes;
    }
  }
  return n;
}

// Every case runs several waves, and every row shard has output blocks on more than one tile.
TEST(GemmSimulation, ReproducesTheHostProduct) {
  struct Case {
    const char* name;
    BlockedGemmConfig config;
  } cases[] = {
      // Shards of 26, 26, 25 and 25 rows (large and small kernels), 8 output blocks in 3 waves.
      {"F16", gemm(102, 128, 128, 64, 64, 32, 3, GemmDataType::F16{})},
      // Shards of 65 rows: each accumulator leaves in two chunks (64 rows and 1); 3 inner blocks.
      {"F32", gemm(130, 96, 128, 64, 32, 65, 3, GemmDataType::F32{})},
      // 128-column blocks, weights stored as FP8 and widened with scale -2 before each product.
      {"F16 with FP8 weights", gemm(64, 128, 256, 128, 64, 20, 5, GemmDataType::F16F8Weights{-2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockedGemmPlan p = plan(c.config);
    auto report = simulate_gemm_plan(c.config, p);
    ASSERT_TRUE(report.has_value()) << report.error().to_string();
    EXPECT_TRUE(report->comparison.passed()) << report->comparison.describe();
    EXPECT_EQ(report->comparison.checked, std::size_t{c.config.rows} * c.config.columns);
    EXPECT_EQ(report->comparison.mismatches, 0u);
    if (report->comparison.f32) {
      EXPECT_EQ(report->comparison.largest_error, 0.0);
    } else {
      // The f16 accumulator rounds, within the stated bound.
      EXPECT_GT(report->comparison.largest_error, 0.0);
      EXPECT_LE(report->comparison.largest_error_ratio, 1.0);
    }
    EXPECT_EQ(report->execution.commands, commands_of(p.schedule));
    EXPECT_EQ(report->execution.bytes_moved, transfer_bytes_of(p.schedule));
    EXPECT_EQ(report->timing.epochs, report->execution.timing.epochs);
    EXPECT_GT(report->timing.epochs, 0u);
  }
}

// Scales set per block after planning reach the expansion commands; the loader quantises each
// block with the scale its command widens it with.
TEST(GemmSimulation, FP8BlocksKeepTheirOwnScales) {
  const BlockedGemmConfig config = gemm(48, 128, 128, 64, 64, 24, 3, GemmDataType::F16F8Weights{0});
  BlockedGemmPlan p = plan(config);
  std::vector<std::int8_t> scales;
  for (std::size_t b = 0; b < p.right.size(); ++b) scales.push_back(static_cast<std::int8_t>(b % 2 == 0 ? -4 : 3));
  ASSERT_TRUE(set_f8_weight_block_scales(p.schedule, p.right, scales).has_value());
  auto found = right_block_scales(config, p);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, scales);
  auto report = simulate_gemm_plan(config, p);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_TRUE(report->comparison.passed()) << report->comparison.describe();
}

// An address shifted in the schedule before lowering lowers fine and passes verify_schedule's
// lifetime rules in some cases, but the machine would compute something else: the model notices.
TEST(GemmSimulation, CatchesAPlanWithAShiftedAddress) {
  const BlockedGemmConfig config = gemm(102, 128, 128, 64, 64, 32, 3, GemmDataType::F16{});
  const std::uint32_t row_bytes = 64 * 2;
  struct Case {
    const char* name;
    std::function<void(std::vector<Allocation>&)> shift;
    std::optional<SimError::Kind> error;  // none: the run completes with a wrong product
  } cases[] = {
      {"right staging moved onto the left staging",
       [](std::vector<Allocation>& all) {
         for (Allocation& a : all) {
           if (a.kind.is_staging() && a.address > 0x50000 && a.address < 0x58000 && a.live_until == a.live_from + 1 &&
               a.size == 64 * 64 * 2) {
             a.address = 0x50000;
           }
         }
       },
       SimError::Kind::Timing},
      {"evacuation reads one row too far into the accumulator",
       [row_bytes](std::vector<Allocation>& all) {
         for (Allocation& a : all) {
           if (a.kind.is_home() && a.live_from == a.live_until && a.address >= 0x80000) {
             a.address += row_bytes;
             break;
           }
         }
       },
       SimError::Kind::Memory},
      // In the second wave the accumulator's old first row still holds the first wave's result,
      // so every byte read was written: only the product is wrong.
      {"second-wave accumulator one row high",
       [row_bytes](std::vector<Allocation>& all) {
         for (Allocation& a : all) {
           if (a.kind.is_home() && a.address == 0x80000 && a.live_from > 0 && a.live_until > a.live_from + 1) {
             a.address += row_bytes;
             break;
           }
         }
       },
       std::nullopt},
      {"output chunk stored 8 bytes high",
       [](std::vector<Allocation>& all) {
         for (Allocation& a : all) {
           if (a.kind.is_alias()) {
             a.address += 8;
             break;
           }
         }
       },
       SimError::Kind::Memory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockedGemmPlan p = plan(config);
    c.shift(p.schedule.allocations);
    auto report = simulate_gemm_plan(config, p);
    if (c.error) {
      ASSERT_FALSE(report.has_value()) << report->comparison.describe();
      EXPECT_EQ(report.error().kind(), *c.error) << report.error().to_string();
    } else {
      ASSERT_TRUE(report.has_value()) << report.error().to_string();
      EXPECT_FALSE(report->comparison.passed());
    }
  }
}

}  // namespace
}  // namespace zar::sim
