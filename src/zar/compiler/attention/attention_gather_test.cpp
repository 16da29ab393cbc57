#include "zar/compiler/attention/attention_gather.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zar/compiler/attention/row_sharded_test_util.hpp"
#include "zar/compiler/rowwise/rowwise_test_util.hpp"

namespace zar {
namespace {

using row_sharded_test::Example;
using row_sharded_test::holding;
using row_sharded_test::row_shards;
using row_sharded_test::sharded_config;
using rowwise_test::lowered_command;
using rowwise_test::verify_and_lower;

// The running example after its attention was appended (22 phases, tensor ids up to 122); task i
// runs head i / 3 of query block i % 3 on tile i.
class GatherExample : public ::testing::Test {
 protected:
  void SetUp() override {
    auto appended = example_.append();
    ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    plan_ = std::move(*appended);
  }
  Schedule& schedule() { return example_.schedule; }

  Example example_;
  FlashAttentionPlan plan_;
};

TEST_F(GatherExample, ThreeShardsOnTilesZeroToTwo) {
  Schedule& s = schedule();
  auto shards = append_flash_attention_to_a16_row_shards(s, plan_, 0xc0000, 0xe8000);
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  EXPECT_EQ(*shards, (std::vector<RowShardPlacement>{{0, 0, 6, 88, TensorId{123}, 0xc0000},
                                                     {1, 6, 6, 88, TensorId{128}, 0xc0000},
                                                     {2, 12, 5, 88, TensorId{133}, 0xc0000}}));

  // The two new phases are the last two.
  ASSERT_EQ(s.phases.size(), 24u);
  const auto& transfers = s.phases[22].exchange()->transfers;
  const auto* compute = s.phases[23].compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->op, OpId{23});
  ASSERT_EQ(compute->commands.size(), 12u);

  // Block b gathers on tile b, where head 0 ran: heads 1 to 3 come from tiles 3h + b and land side
  // by side in the receive window; head 0 is read in place. A 6-row head piece is 264 bytes, a
  // 5-row one 220.
  std::vector<Transfer> expected_transfers;
  std::vector<Allocation> expected_staging;
  for (std::uint16_t block = 0; block < 3; ++block) {
    const std::uint16_t rows = block == 2 ? 5 : 6;
    const std::uint16_t row_start = static_cast<std::uint16_t>(6 * block);
    const std::uint32_t head_bytes = rows * 22u * 2u;
    const RowShardPlacement& shard = (*shards)[block];
    EXPECT_EQ(*std::find_if(s.allocations.begin(), s.allocations.end(),
                            [&](const Allocation& a) { return a.tensor == shard.tensor; }),
              (Allocation{shard.tensor, block, 0xc0000, rows * 88u * 2u, 23, kLiveForever, AllocationKind::Home{}}));
    for (std::uint16_t head = 0; head < 4; ++head) {
      SCOPED_TRACE(testing::Message() << "block " << block << " head " << head);
      const AttentionTaskPlacement& task = plan_.tasks[3u * head + block];
      if (head != 0) {
        expected_transfers.push_back(Transfer{task.tile, block, task.output, head_bytes});
        expected_staging.push_back(Allocation{task.output, block, 0x50000 + head * head_bytes, head_bytes, 22, 23,
                                              AllocationKind::ExchangeStaging{22}});
      }
      const TensorId alias{shard.tensor.value + 1 + head};
      KernelCommand expected;
      expected.tile = block;
      expected.output = alias;
      expected.inputs = {task.output, task.output};
      expected.arguments = {rows, head * 22u};
      expected.specialization = {
          "attention_unpack_head_f16", {rows, 22}, 6, CowString(fmt::format("head-{}-rows-{}", head, row_start)), 8};
      expected.metadata.insert_or_assign("head", std::to_string(head));
      expected.metadata.insert_or_assign("label", "gather attention heads");
      expected.metadata.insert_or_assign("row_start", std::to_string(row_start));
      expected.metadata.insert_or_assign("rows", std::to_string(rows));
      EXPECT_EQ(compute->commands[4u * block + head], expected);
      // The output names claim no bytes.
      EXPECT_EQ(*std::find_if(s.allocations.begin(), s.allocations.end(),
                              [&](const Allocation& a) { return a.tensor == alias; }),
                (Allocation{alias, block, 0xc0000, rows * 88u * 2u, 23, 23, AllocationKind::Home{}}));
    }
  }
  EXPECT_EQ(transfers, expected_transfers);
  std::vector<Allocation> staging;
  for (const Allocation& a : s.allocations)
    if (a.kind.staging_phase() == std::optional<std::size_t>(22)) staging.push_back(a);
  EXPECT_EQ(staging, expected_staging);
  // The 6-row block's pieces sit at offsets 0, 264, 528 and 792 of the 1,056-byte shard.
  EXPECT_EQ(expected_staging[0].address, 0x50000u + 264);
  EXPECT_EQ(expected_staging[2].address, 0x50000u + 792);

  // Every task output now stays until after the gather's compute phase.
  for (const AttentionTaskPlacement& t : plan_.tasks) {
    for (const Allocation& a : s.allocations) {
      if (a.tensor == t.output && a.kind.is_home()) {
        EXPECT_EQ(a.live_from, 21u);
        EXPECT_EQ(a.live_until, 24u);
      }
    }
  }

  const auto programs = verify_and_lower(s);
  const auto* in_place = lowered_command(programs, 0, 23, TensorId{124});
  const auto* staged = lowered_command(programs, 0, 23, TensorId{125});
  ASSERT_TRUE(in_place && staged);
  EXPECT_EQ(in_place->input_addresses[0], plan_.tasks[0].output_address);
  EXPECT_EQ(staged->input_addresses[0], 0x50108u);
}

// An arena starting at task 0's output (0xa0bc0, 264 bytes, on tile 0): the shard may not land on
// that output, which the gather still reads, but may reuse the weights above it (0xa0cc8), dead
// since the plan's last phase.
TEST_F(GatherExample, ShardAvoidsOutputsStillRead) {
  Schedule& s = schedule();
  ASSERT_EQ(plan_.tasks[0].output_address, 0xa0bc0u);
  ASSERT_EQ(plan_.tasks[0].weights_address, 0xa0cc8u);
  auto shards = append_flash_attention_to_a16_row_shards(s, plan_, 0xa0bc0, 0xe8000);
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  EXPECT_EQ((*shards)[0].address, 0xa0cc8u);
  verify_and_lower(s);
}

TEST_F(GatherExample, Errors) {
  FlashAttentionPlan missing_task = plan_;
  missing_task.tasks.erase(missing_task.tasks.begin() + 4);  // head 1 of block 1
  FlashAttentionPlan repeated_head = plan_;
  repeated_head.tasks[3].head = 0;  // block 0 holds head 0 twice and no head 1
  FlashAttentionPlan wide;          // 3 heads of 30,000 columns
  wide.head_dimension = 30000;
  for (std::uint16_t head = 0; head < 3; ++head) wide.tasks.push_back({.head = head, .query_rows = 1, .tile = head});
  FlashAttentionConfig two_batch_config = sharded_config(0, 6, 16, 1, 2);
  two_batch_config.batch_size = 2;
  auto two_batches = plan_flash_attention(two_batch_config);
  ASSERT_TRUE(two_batches.has_value()) << two_batches.error().to_string();
  const FlashAttentionPlan empty;
  Schedule two_tiles;
  two_tiles.tile_count = 2;

  const CompileError no_arena = CompileError::graph("attention output gather requires tasks and an aligned SRAM arena");
  const CompileError incomplete = CompileError::graph("attention output has incomplete head coverage");
  struct Case {
    const char* name;
    const FlashAttentionPlan* plan;
    Schedule schedule;
    std::uint32_t data_base, data_limit;
    CompileError expected;
  } cases[] = {
      {"no tasks", &empty, schedule(), 0xc0000, 0xe8000, no_arena},
      {"unaligned arena", &plan_, schedule(), 0xc0004, 0xe8000, no_arena},
      {"empty arena", &plan_, schedule(), 0xe8000, 0xe8000, no_arena},
      {"hidden size beyond 16 bits", &wide, schedule(), 0xc0000, 0xe8000,
       CompileError::graph("attention hidden size overflow")},
      {"two batches", &*two_batches, schedule(), 0xc0000, 0xe8000,
       CompileError::graph("row-sharded attention output currently requires one batch")},
      {"a task removed", &missing_task, schedule(), 0xc0000, 0xe8000, incomplete},
      {"a head repeated", &repeated_head, schedule(), 0xc0000, 0xe8000, incomplete},
      {"three blocks on two tiles", &plan_, two_tiles, 0xc0000, 0xe8000,
       CompileError::graph("attention output needs more row-shard destination tiles")},
      // Tile 0's query shard fills 1,152 bytes (six whole panels) of the 2 KiB arena.
      {"no room", &plan_, schedule(), 0x90000, 0x90800,
       CompileError::memory("no 1056-byte region for tile 0 in 0x90000..0x90800: 1152 live bytes, 896-byte largest "
                            "gap")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t phases = c.schedule.phases.size();
    auto shards = append_flash_attention_to_a16_row_shards(c.schedule, *c.plan, c.data_base, c.data_limit);
    ASSERT_FALSE(shards.has_value());
    EXPECT_EQ(shards.error(), c.expected);
    EXPECT_EQ(c.schedule.phases.size(), phases);
  }
}

// A destination shard fills at most the 32 KiB receive window: 16 rows of 1,024 columns (16 heads
// of 64) fit exactly, with fifteen remote pieces of 2,048 bytes; 17 rows do not.
TEST(AppendFlashAttentionToA16RowShards, ShardFitsTheReceiveWindow) {
  for (std::uint16_t rows : std::initializer_list<std::uint16_t>{16, 17}) {
    SCOPED_TRACE(rows);
    const auto shards = row_shards({rows}, 1024, {0}, 0x90000, 0);
    Schedule s = holding(16, {shards});
    auto plan =
        append_flash_attention_from_a16_qkv(s, shards, shards, shards, sharded_config(rows, rows, 1024, 16, 16));
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    const std::size_t phases = s.phases.size();
    auto gathered = append_flash_attention_to_a16_row_shards(s, *plan, 0xc0000, 0xe8000);
    if (rows == 16) {
      ASSERT_TRUE(gathered.has_value()) << gathered.error().to_string();
      EXPECT_EQ(gathered->size(), 1u);
      EXPECT_EQ(s.phases[phases].exchange()->transfers.size(), 15u);
      verify_and_lower(s);
    } else {
      ASSERT_FALSE(gathered.has_value());
      EXPECT_EQ(gathered.error(),
                CompileError::graph("attention row shard is 34816 bytes, larger than the exchange window"));
      EXPECT_EQ(s.phases.size(), phases);
    }
  }
}

}  // namespace
}  // namespace zar
