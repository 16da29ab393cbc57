// Flash attention, second half: the phases that stream every key block past the tasks of its head.
//
// Key block k owns phases 5k .. 5k + 4:
//
//   5k      exchange  key and value of block k to every task tile that does not own it
//   5k + 1  QK        scores  = query x key^T               (reads the staged key)
//   5k + 2  softmax   weights = block softmax of the scores (weights keep the per-row block state)
//   5k + 3  PV        scores  = weights x value             (reads the staged value)
//   5k + 4  merge     accumulator += the block's product, rescaled by the running softmax state
//
// and phase 5 x key_blocks converts every accumulator into the task's FP16 output.
//
// A compute phase c reads a staging buffer live over [from, until) when from < c <= until, so the
// staged key lives [5k, 5k + 1) for the QK phase and the staged value [5k, 5k + 3) for the PV
// phase; both are dead before the next block's exchange reuses the receive window.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zar/compiler/attention/flash_attention_geometry.hpp"
#include "zar/compiler/core/check.hpp"

namespace zar::detail {
namespace {

constexpr std::uint8_t kWorkerCount = 6;
constexpr std::array<std::string_view, 2> kBlockSizeNames = {"small", "large"};

std::string decimal(std::uint64_t value) { return fmt::format_int(value).str(); }

// Which merge a key block asks for: the first, a middle or the last of several, or the only one.
std::string_view merge_role(std::uint16_t key_block, std::uint16_t key_blocks) {
  const bool first = key_block == 0;
  const bool last = key_block + 1 == key_blocks;
  if (first && last) return "single";
  if (first) return "initial";
  if (last) return "final";
  return "middle";
}

KernelCommand attention_command(std::uint16_t tile, TensorId output, CommandInputs inputs, CowString operation,
                                std::vector<std::size_t> shape, CowString role) {
  KernelCommand command;
  command.tile = tile;
  command.output = output;
  command.inputs = std::move(inputs);
  command.specialization = SpecializationKey{.operation = std::move(operation),
                                             .shape = std::move(shape),
                                             .worker_count = kWorkerCount,
                                             .role = std::move(role),
                                             .alignment = kAttentionAlignmentBytes};
  return command;
}

class AttentionPhaseEmitter {
 public:
  AttentionPhaseEmitter(const FlashAttentionConfig& config, const FlashAttentionGeometry& geometry,
                        FlashAttentionPlan& plan)
      : c_(config), g_(geometry), plan_(plan), phases_(plan.schedule.phases), allocations_(plan.schedule.allocations) {}

  void run() {
    phases_.reserve(g_.final_phase);
    // Staging is counted as if every task fetched every block, a small overestimate.
    allocations_.reserve(allocations_.size() + 2 * plan_.tasks.size() * g_.key_blocks);
    name_kernels();
    for (std::uint16_t key_block = 0; key_block < g_.key_blocks; ++key_block) emit_key_block(key_block);
    emit_finalisation();
  }

 private:
  // The kernel names depend only on the block sizes and the merge role: format each variant once
  // per plan and let the commands share the owned strings.
  void name_kernels() {
    for (std::size_t query = 0; query < 2; ++query) {
      qk_operation_[query] = CowString(fmt::format("attention_qk_init_{}_rows", kBlockSizeNames[query]));
      pv_operation_[query] = CowString(fmt::format("attention_pv_init_{}_rows", kBlockSizeNames[query]));
      for (std::size_t key = 0; key < 2; ++key) {
        softmax_operation_[query][key] = CowString(
            fmt::format("attention_softmax_{}_query_{}_key_f16", kBlockSizeNames[query], kBlockSizeNames[key]));
      }
    }
  }

  bool large_query(const AttentionTaskPlacement& task) const { return task.query_rows == g_.query_block_rows; }

  // The one block of the task's head whose rows start at `key_row_start`: blocks are created in
  // (batch, head, key block) order and each key block has its own start row.
  const AttentionKeyValuePlacement& block_of(const AttentionTaskPlacement& task, std::uint16_t key_block,
                                             std::uint16_t key_row_start) const {
    const std::size_t global_head = std::size_t{task.batch} * c_.attention_heads + task.head;
    const AttentionKeyValuePlacement& block = plan_.key_values[global_head * g_.key_blocks + key_block];
    ZAR_CHECK(block.batch == task.batch && block.head == task.head && block.key_row_start == key_row_start,
              "each head has every key block");
    return block;
  }

  void emit_key_block(std::uint16_t key_block) {
    const std::size_t exchange_phase = phases_.size();
    const std::size_t qk_phase = exchange_phase + 1;
    const std::size_t softmax_phase = exchange_phase + 2;
    const std::size_t pv_phase = exchange_phase + 3;
    const std::size_t merge_phase = exchange_phase + 4;
    const std::string_view role = merge_role(key_block, g_.key_blocks);
    const std::array<CowString, 2> merge_operation = {
        CowString(fmt::format("attention_merge_{}_query_{}_block_f16", kBlockSizeNames[0], role)),
        CowString(fmt::format("attention_merge_{}_query_{}_block_f16", kBlockSizeNames[1], role)),
    };
    const std::uint16_t key_row_start = balanced_partition(c_.sequence_length, g_.key_blocks, key_block).start;

    const std::size_t tasks = plan_.tasks.size();
    Phase::Exchange exchange;
    Phase::Compute qk{OpId{qk_phase}, {}};
    Phase::Compute softmax{OpId{softmax_phase}, {}};
    Phase::Compute pv{OpId{pv_phase}, {}};
    Phase::Compute merge{OpId{merge_phase}, {}};
    exchange.transfers.reserve(2 * tasks);
    qk.commands.reserve(tasks);
    softmax.commands.reserve(tasks);
    pv.commands.reserve(tasks);
    merge.commands.reserve(tasks);

    for (const AttentionTaskPlacement& task : plan_.tasks) {
      const AttentionKeyValuePlacement& block = block_of(task, key_block, key_row_start);
      if (block.tile != task.tile) stage_block(exchange, exchange_phase, task, block);
      const std::size_t query_size = large_query(task) ? 1 : 0;
      const std::size_t key_size = block.key_rows == g_.key_block_rows ? 1 : 0;
      const std::uint32_t q0 = task.query_row_start;
      const std::uint32_t q1 = q0 + task.query_rows;
      const std::uint32_t k0 = block.key_row_start;
      const std::uint32_t k1 = k0 + block.key_rows;

      KernelCommand& qk_command = qk.commands.emplace_back(
          attention_command(task.tile, task.scores, {task.query, block.key_tensor}, qk_operation_[query_size],
                            {task.query_rows, g_.padded_head_dimension, g_.key_block_columns},
                            fmt::format("attention-qk-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", task.batch, task.head,
                                        q0, q1, k0, k1)));
      Metadata& m = qk_command.metadata;
      m.reserve(5);
      m.insert_or_assign("batch", decimal(task.batch));
      m.insert_or_assign("head", decimal(task.head));
      m.insert_or_assign("key_rows", decimal(block.key_rows));
      m.insert_or_assign("label", "FlashAttention QK AMP");
      m.insert_or_assign("query_rows", decimal(task.query_rows));

      softmax.commands
          .emplace_back(attention_command(task.tile, task.weights, {task.scores, task.scores},
                                          softmax_operation_[query_size][key_size], {task.query_rows, block.key_rows},
                                          fmt::format("attention-softmax-batch-{}-head-{}-queries-{}-{}-keys-{}-{}",
                                                      task.batch, task.head, q0, q1, k0, k1)))
          .metadata = task_metadata(task, block, c_, g_.head_dimension, "FlashAttention block softmax");

      pv.commands
          .emplace_back(attention_command(task.tile, task.scores, {task.weights, block.value_tensor},
                                          pv_operation_[query_size],
                                          {task.query_rows, g_.key_block_columns, g_.padded_head_dimension},
                                          fmt::format("attention-pv-batch-{}-head-{}", task.batch, task.head)))
          .metadata = task_metadata(task, block, c_, g_.head_dimension, "FlashAttention PV AMP");

      merge.commands
          .emplace_back(attention_command(task.tile, task.accumulator, {task.scores, task.weights},
                                          merge_operation[query_size], {task.query_rows, g_.head_dimension},
                                          fmt::format("attention-merge-batch-{}-head-{}", task.batch, task.head)))
          .metadata = task_metadata(task, block, c_, g_.head_dimension, "FlashAttention FP32 block merge");
    }

    phases_.push_back(std::move(exchange));
    phases_.push_back(std::move(qk));
    phases_.push_back(std::move(softmax));
    phases_.push_back(std::move(pv));
    phases_.push_back(std::move(merge));
  }

  // Brings the block's key and value to the task's tile: the key first, at the start of the
  // receive window, then the value right after it.
  void stage_block(Phase::Exchange& exchange, std::size_t exchange_phase, const AttentionTaskPlacement& task,
                   const AttentionKeyValuePlacement& block) {
    const std::uint32_t bytes = block.matrix_size;
    exchange.transfers.push_back(Transfer{block.tile, task.tile, block.key_tensor, bytes});
    exchange.transfers.push_back(Transfer{block.tile, task.tile, block.value_tensor, bytes});
    const AllocationKind staging = AllocationKind::ExchangeStaging{exchange_phase};
    allocations_.push_back(Allocation{block.key_tensor, task.tile, kAttentionStagingBase, bytes, exchange_phase,
                                      exchange_phase + 1, staging});
    allocations_.push_back(Allocation{block.value_tensor, task.tile, kAttentionStagingBase + bytes, bytes,
                                      exchange_phase, exchange_phase + 3, staging});
  }

  void emit_finalisation() {
    const std::size_t phase = phases_.size();
    Phase::Compute finalisation{OpId{phase}, {}};
    finalisation.commands.reserve(plan_.tasks.size());
    for (const AttentionTaskPlacement& task : plan_.tasks) {
      const std::uint32_t q0 = task.query_row_start;
      const std::uint32_t q1 = q0 + task.query_rows;
      KernelCommand& command = finalisation.commands.emplace_back(
          attention_command(task.tile, task.output, {task.accumulator, task.query}, "attention_f32_to_f16",
                            {task.query_rows, g_.head_dimension},
                            fmt::format("batch-{}-head-{}-queries-{}-{}", task.batch, task.head, q0, q1)));
      // 32-bit words of the FP16 output; the head dimension is even, so the halving is exact.
      command.arguments = {std::uint32_t{task.query_rows} * g_.head_dimension / 2};
      Metadata& m = command.metadata;
      m.reserve(5);
      m.insert_or_assign("batch", decimal(task.batch));
      m.insert_or_assign("head", decimal(task.head));
      m.insert_or_assign("label", "Attention FP16 output");
      m.insert_or_assign("query_row_start", decimal(task.query_row_start));
      m.insert_or_assign("query_rows", decimal(task.query_rows));
    }
    phases_.push_back(std::move(finalisation));
  }

  const FlashAttentionConfig& c_;
  const FlashAttentionGeometry& g_;
  FlashAttentionPlan& plan_;
  std::vector<Phase>& phases_;
  std::vector<Allocation>& allocations_;
  // Indexed [query size][key size], "small" 0 and "large" 1.
  std::array<CowString, 2> qk_operation_;
  std::array<CowString, 2> pv_operation_;
  std::array<std::array<CowString, 2>, 2> softmax_operation_;
};

}  // namespace

Metadata task_metadata(const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& block,
                       const FlashAttentionConfig& config, std::uint16_t head_dimension, std::string_view label) {
  // Inserted in key order, so every insertion appends.
  Metadata m;
  m.reserve(10);
  m.insert_or_assign("batch", decimal(task.batch));
  m.insert_or_assign("causal", "false");
  m.insert_or_assign("head", decimal(task.head));
  m.insert_or_assign("head_dimension", decimal(head_dimension));
  m.insert_or_assign("key_row_start", decimal(block.key_row_start));
  m.insert_or_assign("key_rows", decimal(block.key_rows));
  m.insert_or_assign("label", std::string(label));
  m.insert_or_assign("query_row_start", decimal(task.query_row_start));
  m.insert_or_assign("query_rows", decimal(task.query_rows));
  m.insert_or_assign("sequence_length", decimal(config.sequence_length));
  return m;
}

void append_flash_attention_phases(const FlashAttentionConfig& config, const FlashAttentionGeometry& geometry,
                                   FlashAttentionPlan& plan) {
  AttentionPhaseEmitter(config, geometry, plan).run();
}

}  // namespace zar::detail
