#include "zar/compiler/attention/row_sharded_attention.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zar/compiler/attention/attention_pack.hpp"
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

// The first allocation of `tensor` on `tile` of the given kind (0 Home, 1 HomeAlias, 2 staging).
const Allocation* find_allocation(const Schedule& s, TensorId tensor, std::uint16_t tile, std::size_t kind) {
  for (const Allocation& a : s.allocations)
    if (a.tensor == tensor && a.tile == tile && a.kind.index() == kind) return &a;
  return nullptr;
}

std::vector<Allocation> staging_of_phase(const Schedule& s, std::size_t phase) {
  std::vector<Allocation> staging;
  for (const Allocation& a : s.allocations)
    if (a.kind.staging_phase() == std::optional<std::size_t>(phase)) staging.push_back(a);
  return staging;
}

// 17 rows in shards of 6, 6 and 5: twelve tasks (task i: head i / 3, block i % 3, tile i) and
// twelve key/value blocks (head h, block k on tile 3h + k); 6 pack phases, then 5 x 3 + 1.
TEST(AppendFlashAttentionFromA16Qkv, ExamplePacksThenRunsThePlan) {
  Example ex;
  auto plan = ex.append();
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  EXPECT_EQ(plan->query_block_rows, 6);
  EXPECT_EQ(plan->key_block_rows, 6);
  ASSERT_EQ(plan->tasks.size(), 12u);
  ASSERT_EQ(plan->key_values.size(), 12u);
  EXPECT_TRUE(plan->schedule.phases.empty());
  EXPECT_TRUE(plan->schedule.allocations.empty());
  EXPECT_TRUE(plan->schedule.peak_sram.empty());

  const Schedule& s = ex.schedule;
  ASSERT_EQ(s.phases.size(), 6u + 16u);
  const char* pack_operations[] = {"attention_pack_query_f16", "attention_pack_key_f16", "attention_pack_value_f16"};
  for (std::size_t step = 0; step < 3; ++step) {
    EXPECT_TRUE(s.phases[2 * step].is_exchange());
    const auto* compute = s.phases[2 * step + 1].compute();
    ASSERT_NE(compute, nullptr);
    EXPECT_EQ(compute->op, OpId{2 * step + 1});
    ASSERT_EQ(compute->commands.size(), 12u);
    for (const KernelCommand& c : compute->commands) EXPECT_EQ(c.specialization.operation, pack_operations[step]);
  }
  for (std::size_t p = 6; p < s.phases.size(); ++p) {
    const bool exchange = (p - 6) % 5 == 0 && p + 1 != s.phases.size();
    ASSERT_EQ(s.phases[p].is_exchange(), exchange) << "phase " << p;
    if (!exchange) {
      EXPECT_EQ(s.phases[p].compute()->op, OpId{p});
    }
  }

  // The parent's ids end at 2: the plan's run from 3 (five per task, then key and value per block,
  // up to 86) and the 36 pack aliases follow from 87.
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(plan->tasks[i].query, TensorId{3 + 5 * i});
    EXPECT_EQ(plan->tasks[i].output, TensorId{7 + 5 * i});
    EXPECT_EQ(plan->key_values[i].key_tensor, TensorId{63 + 2 * i});
    EXPECT_EQ(plan->key_values[i].value_tensor, TensorId{64 + 2 * i});
  }
  std::vector<std::size_t> aliases;
  for (const Allocation& a : s.allocations)
    if (a.kind.is_alias()) aliases.push_back(a.tensor.value);
  ASSERT_EQ(aliases.size(), 36u);
  for (std::size_t i = 0; i < aliases.size(); ++i) EXPECT_EQ(aliases[i], 87 + i);

  // Buffers live from the plan's start begin at its first compute phase; outputs keep the
  // finalisation phase only. Every placement names the address of its Home allocation.
  auto expect_home = [&](TensorId tensor, std::uint16_t tile, std::uint32_t address, std::size_t from) {
    const Allocation* home = find_allocation(s, tensor, tile, 0);
    ASSERT_NE(home, nullptr) << tensor.value;
    EXPECT_EQ(home->address, address) << tensor.value;
    EXPECT_EQ(home->live_from, from) << tensor.value;
    EXPECT_EQ(home->live_until, 22u) << tensor.value;
  };
  for (const AttentionTaskPlacement& t : plan->tasks) {
    expect_home(t.query, t.tile, t.query_address, 7);
    expect_home(t.accumulator, t.tile, t.accumulator_address, 7);
    expect_home(t.scores, t.tile, t.scores_address, 7);
    expect_home(t.weights, t.tile, t.weights_address, 7);
    expect_home(t.output, t.tile, t.output_address, 21);
  }
  for (const AttentionKeyValuePlacement& b : plan->key_values) {
    expect_home(b.key_tensor, b.tile, b.key_address, 7);
    expect_home(b.value_tensor, b.tile, b.value_address, 7);
  }

  // Tile 0 holds task 0 and key block 0 of head 0: scores in the interleaved memory, the rest
  // packed from the arena base, largest first and key before value.
  //   0xa0000 key 1024 | 0xa0400 value 1024 | 0xa0800 accumulator 576 | 0xa0a40 query 384
  //   0xa0bc0 output 264 | 0xa0cc8 weights 240
  const AttentionTaskPlacement& t0 = plan->tasks[0];
  EXPECT_EQ(t0.scores_address, 0x80000u);
  EXPECT_EQ(plan->key_values[0].key_address, 0xa0000u);
  EXPECT_EQ(plan->key_values[0].value_address, 0xa0400u);
  EXPECT_EQ(t0.accumulator_address, 0xa0800u);
  EXPECT_EQ(t0.query_address, 0xa0a40u);
  EXPECT_EQ(t0.output_address, 0xa0bc0u);
  EXPECT_EQ(t0.weights_address, 0xa0cc8u);

  verify_and_lower(s);
}

// Every head of every query shard is read through its run of panels: the command's arguments are
// [rows, run width, offset], the alias names the run inside the shard, and only a run that lies
// on another tile than its task is sent and staged.
TEST(AppendFlashAttentionFromA16Qkv, HeadsAreReadThroughRunsOfPanels) {
  EXPECT_EQ(head_panel_run(6, 2, 22),
            (HeadPanelRun{.panel = 2, .offset = 12, .columns = 48, .byte_offset = 384, .bytes = 576}));
  Example ex;
  auto plan = ex.append();
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const Schedule& s = ex.schedule;

  struct Run {
    std::uint32_t offset, columns, byte_offset, bytes;
  };
  const Run six_rows[] = {{0, 32, 0, 384}, {6, 32, 192, 384}, {12, 48, 384, 576}, {2, 32, 768, 384}};
  const Run five_rows[] = {{0, 32, 0, 320}, {6, 32, 160, 320}, {12, 48, 320, 480}, {2, 32, 640, 320}};
  const std::uint16_t row_starts[] = {0, 6, 12};

  const auto& commands = s.phases[1].compute()->commands;
  const auto& transfers = s.phases[0].exchange()->transfers;
  std::size_t next_transfer = 0;
  for (std::uint16_t i = 0; i < 12; ++i) {
    const std::uint16_t head = i / 3;
    const std::uint16_t shard = i % 3;
    const std::uint16_t rows = shard == 2 ? 5 : 6;
    const Run& run = (rows == 6 ? six_rows : five_rows)[head];
    SCOPED_TRACE(testing::Message() << "head " << head << " shard " << shard);
    const AttentionTaskPlacement& task = plan->tasks[i];
    ASSERT_EQ(task.tile, i);
    const TensorId alias{87 + std::size_t{i}};

    KernelCommand expected;
    expected.tile = i;
    expected.output = task.query;
    expected.inputs = {alias, alias};
    expected.arguments = {rows, run.columns, run.offset};
    expected.specialization = {"attention_pack_query_f16",
                               {rows, 22},
                               6,
                               CowString(fmt::format("head-{}-rows-{}", head, row_starts[shard])),
                               8};
    expected.metadata.insert_or_assign("head", std::to_string(head));
    expected.metadata.insert_or_assign("row_start", std::to_string(row_starts[shard]));
    expected.metadata.insert_or_assign("rows", std::to_string(rows));
    EXPECT_EQ(commands[i], expected);

    const Allocation* view = find_allocation(s, alias, shard, 1);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(*view, (Allocation{alias, shard, 0x90000 + run.byte_offset, run.bytes, 0, 2,
                                 AllocationKind::HomeAlias{TensorId{shard}}}));
    const Allocation* staged = find_allocation(s, alias, i, 2);
    if (i == shard) {
      EXPECT_EQ(staged, nullptr);  // head 0 of each shard already runs on the shard's tile
    } else {
      ASSERT_NE(staged, nullptr);
      EXPECT_EQ(*staged, (Allocation{alias, i, 0x50000, run.bytes, 0, 1, AllocationKind::ExchangeStaging{0}}));
      ASSERT_LT(next_transfer, transfers.size());
      EXPECT_EQ(transfers[next_transfer++], (Transfer{shard, i, alias, run.bytes}));
    }
  }
  EXPECT_EQ(next_transfer, transfers.size());

  // The key and value steps fill the key/value owners' buffers.
  for (std::size_t j = 0; j < 12; ++j) {
    EXPECT_EQ(s.phases[3].compute()->commands[j].output, plan->key_values[j].key_tensor);
    EXPECT_EQ(s.phases[5].compute()->commands[j].output, plan->key_values[j].value_tensor);
  }
}

// One owner tile holding two key blocks whose shards lie on other tiles: the two runs are staged
// one after the other in its receive window, and each pack command reads its own copy.
TEST(AppendFlashAttentionFromA16Qkv, RemoteKeyShardsIntoOneOwnerGetDisjointStaging) {
  // Tasks on tiles 0 and 1; key blocks 0, 1, 2 owned by tiles 0, 1, 0; key shards on tiles 2 to 4.
  const auto query = row_shards({6, 6}, 16, {3, 4}, 0x90000, 0);
  const auto key = row_shards({6, 6, 6}, 16, {2, 3, 4}, 0x91000, 2);
  Schedule s = holding(5, {query, key});
  auto plan = append_flash_attention_from_a16_qkv(s, query, key, key, sharded_config(12, 18, 16, 1, 5));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  ASSERT_EQ(plan->key_values.size(), 3u);
  EXPECT_EQ(plan->key_values[0].tile, 0);
  EXPECT_EQ(plan->key_values[2].tile, 0);

  for (std::size_t exchange : {2uz, 4uz}) {
    SCOPED_TRACE(exchange);
    const std::vector<Allocation> staged = staging_of_phase(s, exchange);
    ASSERT_EQ(staged.size(), 3u);
    using Place = std::pair<std::uint16_t, std::uint32_t>;  // (tile, address)
    EXPECT_EQ(Place(staged[0].tile, staged[0].address), Place(0, 0x50000));
    EXPECT_EQ(Place(staged[1].tile, staged[1].address), Place(1, 0x50000));
    EXPECT_EQ(Place(staged[2].tile, staged[2].address), Place(0, 0x500c0));
    for (const Allocation& a : staged) EXPECT_EQ(a.size, 192u);
  }

  const auto programs = verify_and_lower(s);
  const auto* first = lowered_command(programs, 0, 3, plan->key_values[0].key_tensor);
  const auto* third = lowered_command(programs, 0, 3, plan->key_values[2].key_tensor);
  ASSERT_TRUE(first && third);
  EXPECT_EQ(first->input_addresses[0], 0x50000u);
  EXPECT_EQ(third->input_addresses[0], 0x500c0u);
}

// The limits of a pack source: one run must fit one exchange transfer (16,592 bytes), and the runs
// staged on one tile in one step must fit its 32 KiB receive window.
TEST(AppendFlashAttentionFromA16Qkv, TransferAndWindowLimits) {
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> query;
    std::vector<RowShardPlacement> key;
    FlashAttentionConfig config;
    std::optional<CompileError> expected;
  };
  // One 16-column head: a query shard of R rows is one run of R x 32 bytes, sent from tile 1 to
  // the task on tile 0.
  auto long_query = [](std::uint16_t rows) {
    return Case{"", row_shards({rows}, 16, {1}, 0x90000, 0), row_shards({6}, 16, {0}, 0x90000, 1),
                sharded_config(rows, 6, 16, 1, 2), std::nullopt};
  };
  // Five key blocks of R rows striped over tiles 0 and 1, all shards on tile 1: tile 0 stages the
  // runs of blocks 0, 2 and 4, R x 32 bytes each, in one step.
  auto striped_keys = [](std::uint16_t rows) {
    return Case{"", row_shards({6}, 16, {1}, 0x9f000, 0),
                row_shards({rows, rows, rows, rows, rows}, 16, {1, 1, 1, 1, 1}, 0x90000, 1, 0x3000),
                sharded_config(6, static_cast<std::uint16_t>(5 * rows), 16, 1, 2), std::nullopt};
  };
  std::vector<Case> cases;
  cases.push_back(long_query(518));
  cases.back().name = "a 16,576-byte run";
  cases.push_back(long_query(519));
  cases.back().name = "a 16,608-byte run";
  cases.back().expected =
      CompileError::graph("attention source shard is 16608 bytes, larger than one exchange transfer");
  cases.push_back(striped_keys(341));
  cases.back().name = "three 10,912-byte runs on one tile";
  cases.push_back(striped_keys(342));
  cases.back().name = "three 10,944-byte runs on one tile";
  cases.back().expected = CompileError::memory("attention pack staging exhausts tile 0 exchange window");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s = holding(2, {c.query, c.key});
    auto plan = append_flash_attention_from_a16_qkv(s, c.query, c.key, c.key, c.config);
    if (c.expected) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), *c.expected);
    } else {
      ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
      verify_and_lower(s);
    }
  }
}

// Layout and tile errors are found before anything changes; later errors pass through unchanged.
TEST(AppendFlashAttentionFromA16Qkv, Errors) {
  const auto shards = row_shards({6, 6, 5}, 88, {0, 1, 2}, 0x90000, 0);
  auto changed = [&](std::size_t index, auto change) {
    auto copy = shards;
    change(copy[index]);
    return copy;
  };
  const auto misordered = row_shards({5, 6, 6}, 88, {0, 1, 2}, 0x90000, 0);
  const auto short_of_rows = row_shards({6, 6, 4}, 88, {0, 1, 2}, 0x90000, 0);
  const std::vector<RowShardPlacement> two_shards(shards.begin(), shards.begin() + 2);
  const FlashAttentionConfig config = sharded_config(0, 17, 88, 4, 32);
  auto with_config = [&](auto change) {
    FlashAttentionConfig copy = config;
    change(copy);
    return copy;
  };
  const CompileError composition = CompileError::graph(
      "row-sharded FlashAttention composition currently requires one batch and matching K/V shards");
  const CompileError query_layout =
      CompileError::graph("row-sharded query layout does not match the attention configuration");
  const CompileError key_value_layout =
      CompileError::graph("row-sharded K/V layouts do not match the attention configuration");

  struct Case {
    const char* name;
    std::vector<RowShardPlacement> query, key, value;
    FlashAttentionConfig config;
    CompileError expected;
    bool leaves_schedule;
  } cases[] = {
      {"two batches", shards, shards, shards, with_config([](auto& c) { c.batch_size = 2; }), composition, true},
      {"no query shard", {}, shards, shards, config, composition, true},
      {"one value shard short", shards, shards, two_shards, config, composition, true},
      {"query rows short", short_of_rows, shards, shards, config, query_layout, true},
      {"key rows short", shards, short_of_rows, short_of_rows, config, query_layout, true},
      {"narrow query", changed(1, [](auto& s) { s.columns = 80; }), shards, shards, config, query_layout, true},
      {"value starts elsewhere", shards, shards, changed(2, [](auto& s) { s.row_start = 11; }), config,
       key_value_layout, true},
      {"narrow value", shards, shards, changed(0, [](auto& s) { s.columns = 80; }), config, key_value_layout, true},
      {"query tile beyond the schedule", changed(2, [](auto& s) { s.tile = 40; }), shards, shards, config,
       CompileError::graph("attention query shard on tile 40 is outside the schedule's 32 tiles"), true},
      {"value tile beyond the schedule", shards, shards, changed(0, [](auto& s) { s.tile = 32; }), config,
       CompileError::graph("attention value shard on tile 32 is outside the schedule's 32 tiles"), true},
      {"heads do not divide the width", shards, shards, shards, with_config([](auto& c) { c.attention_heads = 3; }),
       CompileError::graph("flash attention requires non-zero dimensions, integral heads, and aligned memory"), true},
      // The planner cuts 17 rows into 6, 6 and 5: a 5-row shard first matches no block.
      {"query shards out of order", misordered, shards, shards, config,
       CompileError::graph("attention query shard is missing"), false},
      {"key shards out of order", shards, misordered, misordered, config,
       CompileError::graph("attention key/value shard is missing"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s = holding(32, {shards});
    const Schedule before = s;
    auto plan = append_flash_attention_from_a16_qkv(s, c.query, c.key, c.value, c.config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.expected);
    if (c.leaves_schedule) {
      EXPECT_EQ(s, before);
    }
  }

  // No room left in the data arena of tile 0: the relocation's error, before anything changes.
  Schedule full = holding(32, {shards});
  full.allocations.push_back(Allocation{TensorId{3}, 0, 0xa0000, 0x48000, 0, kLiveForever, AllocationKind::Home{}});
  const Schedule before_full = full;
  auto no_room = append_flash_attention_from_a16_qkv(full, shards, shards, shards, config);
  ASSERT_FALSE(no_room.has_value());
  EXPECT_EQ(no_room.error(), CompileError::memory("no 1024-byte region in SRAM arena"));
  EXPECT_EQ(full, before_full);

  // A plan for more tiles than the schedule has (tasks up to tile 11 of 8) is refused when composed.
  Schedule small = holding(8, {shards});
  auto mismatch = append_flash_attention_from_a16_qkv(small, shards, shards, shards, config);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), CompileError::graph("composed schedules have different tile counts"));
}

// A parent allocation blocks the plan's bytes only while it is live at or after the parent's
// phase count; score buffers leave the interleaved memory only when it is full. The one task and
// key block are packed largest first, query before output at equal size:
//   key 512 | value 512 | accumulator 432 | weights 240 | query 192 | output 192
TEST(RelocateAppendedAttention, PlacesAroundWhatTheParentStillHolds) {
  FlashAttentionConfig config = sharded_config(0, 6, 16, 1, 1);
  auto planned = plan_flash_attention(config);
  ASSERT_TRUE(planned.has_value()) << planned.error().to_string();
  ASSERT_FALSE(planned->schedule.peak_sram.empty());

  struct Addresses {
    std::uint32_t scores, key, value, accumulator, query, output, weights;
  };
  struct Case {
    const char* name;
    Allocation blocker;
    std::optional<Addresses> expected;  // nullopt: no room at all
  } cases[] = {
      {"dead before the append",
       {TensorId{0}, 0, 0xa0000, 0x100, 0, 2, AllocationKind::Home{}},
       Addresses{0x80000, 0xa0000, 0xa0200, 0xa0400, 0xa06a0, 0xa0760, 0xa05b0}},
      {"live at the append",
       {TensorId{0}, 0, 0xa0000, 0x100, 0, 3, AllocationKind::Home{}},
       Addresses{0x80000, 0xa0100, 0xa0300, 0xa0500, 0xa07a0, 0xa0860, 0xa06b0}},
      {"interleaved memory full",
       {TensorId{0}, 0, 0x80000, 0x8000, 0, kLiveForever, AllocationKind::Home{}},
       Addresses{0xa0000, 0xa00c0, 0xa02c0, 0xa04c0, 0xa0760, 0xa0820, 0xa0670}},
      {"everything full", {TensorId{0}, 0, 0x80000, 0x68000, 0, kLiveForever, AllocationKind::Home{}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule parent;
    parent.tile_count = 1;
    parent.phases = {Phase::Exchange{}, Phase::Exchange{}};
    parent.allocations = {c.blocker};
    FlashAttentionPlan plan = *planned;
    auto relocated = relocate_appended_attention(parent, plan, 0xa0000, 0xe8000);
    if (!c.expected) {
      ASSERT_FALSE(relocated.has_value());
      EXPECT_EQ(relocated.error(), CompileError::memory("no arena can hold a 192-byte SRAM allocation"));
      EXPECT_EQ(plan, *planned);
      continue;
    }
    ASSERT_TRUE(relocated.has_value()) << relocated.error().to_string();
    const AttentionTaskPlacement& t = plan.tasks[0];
    const AttentionKeyValuePlacement& b = plan.key_values[0];
    const Addresses& e = *c.expected;
    EXPECT_EQ(t.scores_address, e.scores);
    EXPECT_EQ(b.key_address, e.key);
    EXPECT_EQ(b.value_address, e.value);
    EXPECT_EQ(t.accumulator_address, e.accumulator);
    EXPECT_EQ(t.query_address, e.query);
    EXPECT_EQ(t.output_address, e.output);
    EXPECT_EQ(t.weights_address, e.weights);
    // Home allocation k is the home of tensor k; ids and everything but addresses stay.
    const std::uint32_t homes[] = {e.query, e.accumulator, e.scores, e.weights, e.output, e.key, e.value};
    ASSERT_EQ(plan.schedule.allocations.size(), 7u);
    for (std::size_t k = 0; k < 7; ++k) {
      Allocation expected = planned->schedule.allocations[k];
      expected.address = homes[k];
      EXPECT_EQ(plan.schedule.allocations[k], expected);
    }
    EXPECT_EQ(plan.schedule.phases, planned->schedule.phases);
    EXPECT_TRUE(plan.schedule.peak_sram.empty());
  }
}

TEST(RemapAttentionTensors, ShiftsEveryIdOrNone) {
  FlashAttentionConfig config = sharded_config(0, 46, 16, 1, 2);
  config.query_sequence_length = 47;
  config.query_block_rows = 24;
  config.key_block_rows = 16;
  auto planned = plan_flash_attention(config);
  ASSERT_TRUE(planned.has_value()) << planned.error().to_string();
  const FlashAttentionPlan original = *planned;

  FlashAttentionPlan plan = original;
  auto overflow = remap_attention_tensors(plan, std::numeric_limits<std::size_t>::max());
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), CompileError::graph("attention tensor ID overflow"));
  EXPECT_EQ(plan, original);

  ASSERT_TRUE(remap_attention_tensors(plan, 100).has_value());
  auto up = [](TensorId id) { return TensorId{id.value + 100}; };
  EXPECT_EQ(plan.tasks[1].weights, up(original.tasks[1].weights));
  EXPECT_EQ(plan.key_values[2].value_tensor, up(original.key_values[2].value_tensor));
  ASSERT_EQ(plan.schedule.allocations.size(), original.schedule.allocations.size());
  for (std::size_t k = 0; k < plan.schedule.allocations.size(); ++k)
    EXPECT_EQ(plan.schedule.allocations[k].tensor, up(original.schedule.allocations[k].tensor));
  for (std::size_t p = 0; p < plan.schedule.phases.size(); ++p) {
    if (const auto* exchange = plan.schedule.phases[p].exchange()) {
      const auto& before = original.schedule.phases[p].exchange()->transfers;
      for (std::size_t i = 0; i < exchange->transfers.size(); ++i)
        EXPECT_EQ(exchange->transfers[i].tensor, up(before[i].tensor));
    } else {
      const auto& before = original.schedule.phases[p].compute()->commands;
      const auto& after = plan.schedule.phases[p].compute()->commands;
      for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].output, up(before[i].output));
        EXPECT_EQ(after[i].inputs, (CommandInputs{up(before[i].inputs[0]), up(before[i].inputs[1])}));
      }
    }
  }

  // Appended to a parent without allocations, the plan's ids start at 1.
  Example ex;
  ex.schedule.allocations.clear();
  auto appended = ex.append();
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  EXPECT_EQ(appended->tasks[0].query, TensorId{1});
}

}  // namespace
}  // namespace zar
