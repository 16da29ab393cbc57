#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zar/compiler/attention/attention_test_util.hpp"
#include "zar/compiler/attention/flash_attention.hpp"

namespace zar {
namespace {

using attention_test::chip_config;
using attention_test::expect_sound;

std::map<std::string, std::string> as_map(const Metadata& metadata) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : metadata) out.emplace(key.str(), value);
  return out;
}

const std::vector<KernelCommand>& commands(const FlashAttentionPlan& plan, std::size_t phase) {
  return plan.schedule.phases.at(phase).compute()->commands;
}

// One key block that lives on the only task's tile: six phases, nothing exchanged.
TEST(FlashAttentionPhases, OneKeyBlockGivesSixPhases) {
  FlashAttentionConfig config = chip_config(1, 0, 16, 16, 1);
  config.tile_count = 1;
  auto plan = plan_flash_attention(config);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const Schedule& s = plan->schedule;
  ASSERT_EQ(s.phases.size(), 6u);
  EXPECT_TRUE(s.phases[0].exchange()->transfers.empty());  // present although empty
  const char* operations[] = {"attention_qk_init_large_rows", "attention_softmax_large_query_large_key_f16",
                              "attention_pv_init_large_rows", "attention_merge_large_query_single_block_f16",
                              "attention_f32_to_f16"};
  for (std::size_t p = 1; p < 6; ++p) {
    ASSERT_EQ(commands(*plan, p).size(), 1u);
    EXPECT_EQ(commands(*plan, p)[0].specialization.operation.view(), operations[p - 1]);
  }
  for (const Allocation& a : s.allocations) EXPECT_FALSE(a.kind.is_staging());
  expect_sound(*plan);
}

// Two tasks (24 and 23 query rows) on tiles 0 and 1 against 46 key rows in three blocks of 16,
// 15 and 15 rows, owned by tiles 0, 1 and 0. Tensor ids: task 0 is 0-4, task 1 is 5-9 (query,
// accumulator, scores, weights, output); block k holds key 10 + 2k and value 11 + 2k.
class ThreeKeyBlocks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FlashAttentionConfig config = chip_config(1, 47, 46, 16, 1, 24, 16);
    config.tile_count = 2;
    auto planned = plan_flash_attention(config);
    ASSERT_TRUE(planned.has_value()) << planned.error().to_string();
    plan_ = new FlashAttentionPlan(std::move(*planned));
  }
  static void TearDownTestSuite() {
    delete plan_;
    plan_ = nullptr;
  }
  static FlashAttentionPlan* plan_;
};
FlashAttentionPlan* ThreeKeyBlocks::plan_ = nullptr;

TEST_F(ThreeKeyBlocks, PhasesTransfersAndStaging) {
  const Schedule& s = plan_->schedule;
  ASSERT_EQ(s.phases.size(), 16u);
  expect_sound(*plan_);

  // Each remote block moves key before value from its owner to the task tile that lacks it.
  EXPECT_EQ(s.phases[0].exchange()->transfers,
            (std::vector<Transfer>{{0, 1, TensorId{10}, 512}, {0, 1, TensorId{11}, 512}}));
  EXPECT_EQ(s.phases[5].exchange()->transfers,
            (std::vector<Transfer>{{1, 0, TensorId{12}, 512}, {1, 0, TensorId{13}, 512}}));
  EXPECT_EQ(s.phases[10].exchange()->transfers,
            (std::vector<Transfer>{{0, 1, TensorId{14}, 512}, {0, 1, TensorId{15}, 512}}));

  // After the 16 homes, the staging buffers: the value right after the key in the receive window,
  // live two phases longer so that the PV phase still reads it.
  ASSERT_EQ(s.allocations.size(), 16u + 6);
  auto staged = [](std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::size_t phase,
                   std::size_t until) {
    return Allocation{TensorId{tensor}, tile, address, 512, phase, until, AllocationKind::ExchangeStaging{phase}};
  };
  const std::vector<Allocation> staging(s.allocations.begin() + 16, s.allocations.end());
  EXPECT_EQ(staging, (std::vector<Allocation>{
                         staged(10, 1, 0x50000, 0, 1),
                         staged(11, 1, 0x50200, 0, 3),
                         staged(12, 0, 0x50000, 5, 6),
                         staged(13, 0, 0x50200, 5, 8),
                         staged(14, 1, 0x50000, 10, 11),
                         staged(15, 1, 0x50200, 10, 13),
                     }));

  // Merge roles follow the key blocks; the finalisation is phase 15.
  EXPECT_EQ(commands(*plan_, 4)[0].specialization.operation.view(), "attention_merge_large_query_initial_block_f16");
  EXPECT_EQ(commands(*plan_, 9)[0].specialization.operation.view(), "attention_merge_large_query_middle_block_f16");
  EXPECT_EQ(commands(*plan_, 14)[1].specialization.operation.view(), "attention_merge_small_query_final_block_f16");
  EXPECT_EQ(commands(*plan_, 15)[0].specialization.operation.view(), "attention_f32_to_f16");
  // Only the 16-row block is "large"; task 0's 24 rows match the query block height.
  EXPECT_EQ(commands(*plan_, 12)[0].specialization.operation.view(), "attention_softmax_large_query_small_key_f16");
}

// Every command of task 1 (23 rows, "small") against key block 0 (16 rows, "large"), staged.
TEST_F(ThreeKeyBlocks, CommandsOfOneTaskAndBlock) {
  const std::map<std::string, std::string> shared = {
      {"batch", "0"},
      {"causal", "false"},
      {"head", "0"},
      {"head_dimension", "16"},
      {"key_row_start", "0"},
      {"key_rows", "16"},
      {"query_row_start", "24"},
      {"query_rows", "23"},
      {"sequence_length", "46"},
  };
  auto with_label = [&](const char* label) {
    auto m = shared;
    m.emplace("label", label);
    return m;
  };
  struct Expected {
    std::size_t phase;
    std::size_t output;
    CommandInputs inputs;
    const char* operation;
    std::vector<std::size_t> shape;
    const char* role;
    std::map<std::string, std::string> metadata;
  };
  const Expected expected[] = {
      {1,
       7,
       {TensorId{5}, TensorId{10}},
       "attention_qk_init_small_rows",
       {23, 16, 16},
       "attention-qk-batch-0-head-0-queries-24-47-keys-0-16",
       {{"batch", "0"}, {"head", "0"}, {"key_rows", "16"}, {"label", "FlashAttention QK AMP"}, {"query_rows", "23"}}},
      {2,
       8,
       {TensorId{7}, TensorId{7}},
       "attention_softmax_small_query_large_key_f16",
       {23, 16},
       "attention-softmax-batch-0-head-0-queries-24-47-keys-0-16",
       with_label("FlashAttention block softmax")},
      {3,
       7,
       {TensorId{8}, TensorId{11}},
       "attention_pv_init_small_rows",
       {23, 16, 16},
       "attention-pv-batch-0-head-0",
       with_label("FlashAttention PV AMP")},
      {4,
       6,
       {TensorId{7}, TensorId{8}},
       "attention_merge_small_query_initial_block_f16",
       {23, 16},
       "attention-merge-batch-0-head-0",
       with_label("FlashAttention FP32 block merge")},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(::testing::Message() << "phase " << e.phase);
    ASSERT_EQ(commands(*plan_, e.phase).size(), 2u);
    const KernelCommand& command = commands(*plan_, e.phase)[1];
    EXPECT_EQ(command.tile, 1);
    EXPECT_EQ(command.output, TensorId{e.output});
    EXPECT_EQ(command.inputs, e.inputs);
    EXPECT_TRUE(command.arguments.empty());
    EXPECT_EQ(command.specialization.operation.view(), e.operation);
    EXPECT_EQ(command.specialization.shape, e.shape);
    EXPECT_EQ(command.specialization.worker_count, 6);
    EXPECT_EQ(command.specialization.role.view(), e.role);
    EXPECT_EQ(command.specialization.alignment, 8u);
    EXPECT_EQ(as_map(command.metadata), e.metadata);
  }

  const KernelCommand& finalisation = commands(*plan_, 15)[1];
  EXPECT_EQ(finalisation.tile, 1);
  EXPECT_EQ(finalisation.output, TensorId{9});
  EXPECT_EQ(finalisation.inputs, (CommandInputs{TensorId{6}, TensorId{5}}));
  EXPECT_EQ(finalisation.arguments, (CommandArguments{23 * 16 / 2}));
  EXPECT_EQ(finalisation.specialization.operation.view(), "attention_f32_to_f16");
  EXPECT_EQ(finalisation.specialization.shape, (std::vector<std::size_t>{23, 16}));
  EXPECT_EQ(finalisation.specialization.role.view(), "batch-0-head-0-queries-24-47");
  EXPECT_EQ(finalisation.specialization.worker_count, 6);
  EXPECT_EQ(finalisation.specialization.alignment, 8u);
  EXPECT_EQ(as_map(finalisation.metadata), (std::map<std::string, std::string>{{"batch", "0"},
                                                                               {"head", "0"},
                                                                               {"label", "Attention FP16 output"},
                                                                               {"query_row_start", "24"},
                                                                               {"query_rows", "23"}}));
}

// 729 key rows in blocks of 13: the first 45 blocks have 13 rows ("large"), the last 12 have 12
// ("small"); the 12-row query blocks match their height and are "large".
TEST(FlashAttentionPhases, UnevenKeyBlocksAndFinalisation) {
  auto plan = plan_flash_attention(chip_config(1, 12, 729, 1152, 16, 12, 13));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  ASSERT_EQ(plan->schedule.phases.size(), 57u * 5 + 1);
  for (std::size_t block = 0; block < 57; ++block) {
    const std::string expected =
        block < 45 ? "attention_softmax_large_query_large_key_f16" : "attention_softmax_large_query_small_key_f16";
    for (const KernelCommand& command : commands(*plan, 5 * block + 2)) {
      ASSERT_EQ(command.specialization.operation.view(), expected) << "block " << block;
    }
  }
  for (const KernelCommand& command : commands(*plan, 57 * 5)) {
    EXPECT_EQ(command.arguments, (CommandArguments{432}));  // 12 x 72 / 2 words
  }
  // A task that owns its head's block reads it at home: head 0's block 0 sits on tile 0.
  for (const Transfer& t : plan->schedule.phases[0].exchange()->transfers) EXPECT_NE(t.destination_tile, 0);
  EXPECT_EQ(plan->schedule.phases[0].exchange()->transfers.size(), 2u * 15);
  for (std::size_t p = 1; p < plan->schedule.phases.size(); ++p) {
    if (const auto* compute = plan->schedule.phases[p].compute()) {
      for (const KernelCommand& command : compute->commands) {
        ASSERT_EQ(command.specialization.worker_count, 6);
        ASSERT_EQ(command.specialization.alignment, 8u);
        ASSERT_EQ(command.arguments.empty(), p + 1 != plan->schedule.phases.size());
      }
    }
  }
  expect_sound(*plan);
}

}  // namespace
}  // namespace zar
