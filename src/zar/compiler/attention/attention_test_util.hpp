#pragma once
// Shared by the flash attention tests: configurations and the checks every plan must pass.

#include <gtest/gtest.h>

#include <cstdint>

#include "zar/compiler/attention/flash_attention.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/compiler/schedule/verify.hpp"
#include "zar/exchange/topology.hpp"

namespace zar::attention_test {

// A configuration on the whole V420 chip with its data in the high ordinary region.
inline FlashAttentionConfig chip_config(std::uint16_t batch, std::uint16_t query_length, std::uint16_t length,
                                        std::uint16_t hidden, std::uint16_t heads, std::uint16_t query_block_rows = 0,
                                        std::uint16_t key_block_rows = 0) {
  return FlashAttentionConfig{.batch_size = batch,
                              .query_sequence_length = query_length,
                              .sequence_length = length,
                              .hidden_size = hidden,
                              .attention_heads = heads,
                              .query_block_rows = query_block_rows,
                              .key_block_rows = key_block_rows,
                              .tile_count = 1472,
                              .data_base = 0x88000,
                              .data_limit = 0xE8000};
}

// The schedule passes verify_schedule and lowers to one program per tile on the V420 topology;
// its phases follow the five-per-key-block pattern with compute op ids equal to their index; and
// allocation k is the home of tensor k at the address its placement records.
inline void expect_sound(const FlashAttentionPlan& plan) {
  const Schedule& s = plan.schedule;
  auto expect_home = [&](TensorId tensor, std::uint16_t tile, std::uint32_t address) {
    ASSERT_LT(tensor.value, s.allocations.size());
    const Allocation& a = s.allocations[tensor.value];
    EXPECT_EQ(a.tensor, tensor);
    EXPECT_TRUE(a.kind.is_home());
    EXPECT_EQ(a.tile, tile);
    EXPECT_EQ(a.address, address);
  };
  for (const AttentionTaskPlacement& t : plan.tasks) {
    expect_home(t.query, t.tile, t.query_address);
    expect_home(t.accumulator, t.tile, t.accumulator_address);
    expect_home(t.scores, t.tile, t.scores_address);
    expect_home(t.weights, t.tile, t.weights_address);
    expect_home(t.output, t.tile, t.output_address);
  }
  for (const AttentionKeyValuePlacement& b : plan.key_values) {
    expect_home(b.key_tensor, b.tile, b.key_address);
    expect_home(b.value_tensor, b.tile, b.value_address);
  }
  auto verified = verify_schedule(s);
  EXPECT_TRUE(verified.has_value()) << verified.error().to_string();
  auto programs = s.lower_tile_programs(exchange::Topology::v420());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  EXPECT_EQ(programs->size(), s.tile_count);
  ASSERT_EQ(s.phases.size() % 5, 1u);
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    const bool exchange = p % 5 == 0 && p + 1 != s.phases.size();
    ASSERT_EQ(s.phases[p].is_exchange(), exchange) << "phase " << p;
    if (!exchange) {
      EXPECT_EQ(s.phases[p].compute()->op.value, p);
    }
  }
}

}  // namespace zar::attention_test
