/*
 * Runs a Chain of appending planners on one zar::Schedule that keeps growing. Inputs are placed
 * first as resident allocations, with tensor ids counted from 0 in input order. Then each step's
 * planner is looked up in turn and dispatched to an `apply` overload. That overload fetches the
 * named placement sets it consumes, calls one append planner and returns the sets it produces, in
 * the same order produced_sets lists them. A named step stores those sets as "STEP.SET".
 * name_chain_tensors later walks every stored set through for_each_tensor to give tensors readable
 * names.
 */
#include "chain.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "echo.hpp"
#include "job.hpp"
#include "json_reader.hpp"
#include "zar/compiler/attention/attention_gather.hpp"
#include "zar/compiler/attention/row_sharded_attention.hpp"
#include "zar/compiler/gemm/appended_gemm.hpp"
#include "zar/compiler/gemm/bias_add.hpp"
#include "zar/compiler/rowwise/gelu_blocks.hpp"
#include "zar/compiler/rowwise/lifetime_adjusters.hpp"
#include "zar/compiler/rowwise/residual_add.hpp"

namespace zarc {

// This cast only holds because the variant's alternatives (RowShards, Blocks, FlashAttentionPlan)
// are declared in the same order as the enumerators.
PlacementKind kind_of(const Placements& placements) { return static_cast<PlacementKind>(placements.index()); }

std::string_view describe(PlacementKind kind) {
  switch (kind) {
    case PlacementKind::RowShards: return "row shards";
    case PlacementKind::Blocks: return "blocks";
    case PlacementKind::Attention: return "an attention plan";
  }
  // Only reached for a value outside the enumerators, for example one produced by a cast.
  return "?";
}

namespace {

// C++20 aggregate deduction lets Overloaded{...} be built from lambdas without a deduction guide,
// and each lambda's call operator becomes one overload.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Calls f(tensor, role, index...) for every tensor a set holds: "" and the shard index for row
// shards, "" and (block_row, block_column) for blocks, the buffer's role and (batch, head, first
// row) for an attention plan.
template <typename F>
void for_each_tensor(const Placements& placements, F&& f) {
  // The number of index arguments depends on the kind: one for row shards, two for blocks, three
  // for an attention plan. Callers therefore take them as a pack.
  std::visit(Overloaded{
                 [&](const RowShards& shards) {
                   for (std::size_t k = 0; k < shards.size(); ++k) f(shards[k].tensor, "", k);
                 },
                 [&](const Blocks& blocks) {
                   for (const auto& b : blocks) f(b.tensor, "", b.block_row, b.block_column);
                 },
                 [&](const zar::FlashAttentionPlan& plan) {
                   for (const auto& t : plan.tasks) {
                     for (auto [role, tensor] : {std::pair{"query", t.query}, std::pair{"accumulator", t.accumulator},
                                                 std::pair{"scores", t.scores}, std::pair{"weights", t.weights},
                                                 std::pair{"output", t.output}})
                       f(tensor, role, t.batch, t.head, t.query_row_start);
                   }
                   for (const auto& kv : plan.key_values) {
                     f(kv.key_tensor, "key", kv.batch, kv.head, kv.key_row_start);
                     f(kv.value_tensor, "value", kv.batch, kv.head, kv.key_row_start);
                   }
                 },
             },
             placements);
}

}  // namespace

// LifetimeStep is the one alternative that maps to two names, chosen by `retain`.
std::string_view planner_name(const ChainPlanner& planner) {
  return std::visit(Overloaded{
                        [](const LayerNormStep&) { return std::string_view("layer_norm"); },
                        [](const ResidualAddStep&) { return std::string_view("residual_add"); },
                        [](const BiasAddStep&) { return std::string_view("bias_add"); },
                        [](const GeluStep&) { return std::string_view("gelu"); },
                        [](const GemmStep&) { return std::string_view("gemm"); },
                        [](const AttentionStep&) { return std::string_view("attention"); },
                        [](const AttentionOutputStep&) { return std::string_view("attention_output"); },
                        [](const LifetimeStep& s) { return std::string_view(s.retain ? "retain" : "end_lifetimes"); },
                    },
                    planner);
}

// Static storage keeps the returned span valid for the whole program.
std::span<const std::string_view> chain_planner_names() {
  static constexpr std::string_view kNames[] = {"layer_norm", "residual_add",     "bias_add",      "gelu",  "gemm",
                                                "attention",  "attention_output", "end_lifetimes", "retain"};
  return kNames;
}

// ChainRunner::run pairs these entries by position with what `apply` returns. For example, the
// layer norm `apply` returns {output, affine}, so the order here must match it.
std::vector<ProducedSet> produced_sets(const ChainPlanner& planner) {
  using enum PlacementKind;
  return std::visit(Overloaded{
                        [](const LayerNormStep&) {
                          return std::vector<ProducedSet>{{"output", RowShards}, {"affine", RowShards}};
                        },
                        [](const ResidualAddStep&) {
                          return std::vector<ProducedSet>{{"output", RowShards}};
                        },
                        [](const BiasAddStep&) {
                          return std::vector<ProducedSet>{{"output", Blocks}, {"bias", Blocks}};
                        },
                        [](const GeluStep&) {
                          return std::vector<ProducedSet>{{"output", Blocks}};
                        },
                        [](const GemmStep&) {
                          return std::vector<ProducedSet>{{"output", Blocks}, {"right", Blocks}};
                        },
                        [](const AttentionStep&) {
                          return std::vector<ProducedSet>{{"plan", Attention}};
                        },
                        [](const AttentionOutputStep&) {
                          return std::vector<ProducedSet>{{"output", RowShards}};
                        },
                        [](const LifetimeStep&) { return std::vector<ProducedSet>{}; },
                    },
                    planner);
}

namespace {

// Runs the steps of one chain on one growing schedule.
class ChainRunner {
 public:
  // Only references are stored, so `chain` and `source` must outlive the runner; run_chain keeps
  // both alive within a single expression.
  ChainRunner(const Chain& chain, std::string_view source) : chain_(chain), source_(source) {}

  ChainResult run() {
    result_.schedule.tile_count = chain_.tile_count;
    place_inputs();
    // step_ is set before the step's `apply` runs, so lookup and stage can name the current step
    // in their errors.
    for (const ChainStep& step : chain_.steps) {
      step_ = &step;
      std::vector<Placements> produced = std::visit([&](const auto& planner) { return apply(planner); }, step.planner);
      // An unnamed step has still appended to the schedule; only its placement sets are dropped.
      if (step.name.empty()) continue;
      const std::vector<ProducedSet> sets = produced_sets(step.planner);
      // A produced set with no matching entry in `produced` would index out of range; that is why
      // the order in produced_sets matters.
      for (std::size_t i = 0; i < sets.size(); ++i)
        define(fmt::format("{}.{}", step.name, sets[i].set), std::move(produced[i]));
    }
    // The result is moved out, so run is meant to be called once per runner.
    return std::move(result_);
  }

 private:
  // Every input placement becomes a tensor of its own, resident for the whole program.
  void place_inputs() {
    // Ids start at 0 and follow input order, one id per shard or block.
    std::size_t next_tensor = 0;
    auto place = [&](auto& placement, std::uint64_t bytes) {
      placement.tensor = zar::TensorId{next_tensor++};
      // Each Home allocation is live from 0 to kLiveForever. Its size is narrowed to 32 bits.
      result_.schedule.allocations.push_back(zar::Allocation{placement.tensor, placement.tile, placement.address,
                                                             static_cast<std::uint32_t>(bytes), 0, zar::kLiveForever,
                                                             zar::AllocationKind::Home{}});
    };
    for (const ChainInput& input : chain_.inputs) {
      // The chain is const, so the placements are copied before tensor ids are written into them.
      Placements placements = input.placements;
      if (auto* shards = std::get_if<RowShards>(&placements)) {
        for (auto& shard : *shards) place(shard, zar::row_shard_bytes(shard));
      } else {
        // Two bytes per element; for example, a 64 x 128 block takes 16384 bytes.
        for (auto& block : std::get<Blocks>(placements)) place(block, std::uint64_t{block.rows} * block.columns * 2);
      }
      define(input.name, std::move(placements));
    }
  }

  // A name defined again replaces the stored set but is also added to `defined` a second time.
  void define(std::string name, Placements placements) {
    result_.placements.insert_or_assign(name, std::move(placements));
    result_.defined.push_back(std::move(name));
  }

  // This can fail two ways: the name is missing, or it holds another kind. In the second case the
  // expected kind is found by building an empty Placements of T. That gives messages such as "x
  // holds blocks; gemm takes row shards".
  template <typename T>
  const T& lookup(const PlacementRef& ref) const {
    auto it = result_.placements.find(ref.name);
    if (it == result_.placements.end())
      throw InputError(ref.path, fmt::format("no placements named {}", quote(ref.name)));
    if (const T* found = std::get_if<T>(&it->second)) return *found;
    throw InputError(ref.path,
                     fmt::format("{} holds {}; {} takes {}", quote(ref.name), describe(kind_of(it->second)),
                                 planner_name(step_->planner), describe(kind_of(Placements(std::in_place_type<T>)))));
  }

  // The text a planner's refusal is reported under: the file, the step's path, name and planner.
  std::string stage() const {
    if (step_->name.empty()) return fmt::format("{}: {} ({})", source_, step_->path, planner_name(step_->planner));
    return fmt::format("{}: {} step {} ({})", source_, step_->path, quote(step_->name), planner_name(step_->planner));
  }

  // With no affine arenas, the plain planner places the affine rows itself; otherwise they go into
  // the given arenas.
  std::vector<Placements> apply(const LayerNormStep& s) {
    const RowShards& input = lookup<RowShards>(s.input);
    auto appended =
        require(s.affine_arenas.empty()
                    ? zar::append_affine_layer_norm_f16(result_.schedule, input, s.config)
                    : zar::append_affine_layer_norm_f16_in_arenas(result_.schedule, input, s.config, s.affine_arenas),
                stage());
    return {std::move(appended.output), std::move(appended.affine)};
  }

  std::vector<Placements> apply(const ResidualAddStep& s) {
    const RowShards& destination = lookup<RowShards>(s.destination);
    const RowShards& source = lookup<RowShards>(s.source);
    return {require(zar::append_add_f16_row_shards_in_place(result_.schedule, destination, source), stage())};
  }

  // `output` refers into result_.placements. std::map keeps it valid, and here it is copied into
  // the returned vector.
  std::vector<Placements> apply(const BiasAddStep& s) {
    const Blocks& output = lookup<Blocks>(s.input);
    Blocks bias = require(zar::append_bias_f16_c16_in_arenas(result_.schedule, output, s.arenas), stage());
    // The add works in place, so the step's output is its input, now with the bias added.
    return {output, std::move(bias)};
  }

  std::vector<Placements> apply(const GeluStep& s) {
    const Blocks& input = lookup<Blocks>(s.input);
    return {
        require(zar::append_c16_to_a16_blocks_gelu_f16(result_.schedule, input, s.data_base, s.data_limit), stage())};
  }

  std::vector<Placements> apply(const GemmStep& s) {
    const Blocks& input = lookup<Blocks>(s.input);
    zar::BlockedGemmConfig config = s.config;
    // Unset shape fields follow the input blocks: the GEMM's left blocks must match them exactly,
    // and its balanced row shards put the tallest shard first.
    // An extent past 65535 is cut to it; the planner then misses a block and says which.
    auto extent = [&](auto end_of) {
      // Each extent is the largest end over all blocks. For example, row starts 0 and 64 with 64
      // rows each give 128 rows.
      std::uint32_t end = 0;
      for (const auto& b : input) end = std::max(end, end_of(b));
      return static_cast<std::uint16_t>(std::min<std::uint32_t>(end, 0xFFFF));
    };
    if (config.rows == 0) config.rows = extent([](const auto& b) { return std::uint32_t{b.row_start} + b.rows; });
    if (config.inner_dimension == 0)
      config.inner_dimension = extent([](const auto& b) { return std::uint32_t{b.column_start} + b.columns; });
    // With no input blocks, the block dimensions stay 0 and it is left to the planner to judge
    // them.
    if (!input.empty()) {
      if (config.inner_block_dimension == 0) config.inner_block_dimension = input.front().columns;
      if (config.row_block_dimension == 0) config.row_block_dimension = input.front().rows;
    }
    auto appended = require(s.resident_arenas.empty()
                                ? zar::append_blocked_gemm_f16_with_a16_blocks(result_.schedule, input, config)
                                : zar::append_blocked_gemm_f16_with_a16_blocks_in_arenas(result_.schedule, input,
                                                                                         config, s.resident_arenas),
                            stage());
    return {std::move(appended.output), std::move(appended.right)};
  }

  std::vector<Placements> apply(const AttentionStep& s) {
    const RowShards& query = lookup<RowShards>(s.query);
    const RowShards& key = lookup<RowShards>(s.key);
    const RowShards& value = lookup<RowShards>(s.value);
    zar::FlashAttentionConfig config = s.config;
    // The rows of every shard are summed and capped at 65535. For example, shards of 100, 100 and
    // 56 rows give a length of 256.
    auto total_rows = [](const RowShards& shards) {
      std::uint32_t rows = 0;
      for (const auto& shard : shards) rows += shard.rows;
      return static_cast<std::uint16_t>(std::min<std::uint32_t>(rows, 0xFFFF));
    };
    // Unset lengths and width follow the shards, which the planner checks against them anyway.
    if (config.query_sequence_length == 0) config.query_sequence_length = total_rows(query);
    if (config.sequence_length == 0) config.sequence_length = total_rows(key);
    if (config.hidden_size == 0 && !query.empty()) config.hidden_size = query.front().columns;
    return {require(zar::append_flash_attention_from_a16_qkv(result_.schedule, query, key, value, config), stage())};
  }

  // Takes an attention plan that an earlier attention step produced and returns row shards.
  std::vector<Placements> apply(const AttentionOutputStep& s) {
    const zar::FlashAttentionPlan& plan = lookup<zar::FlashAttentionPlan>(s.attention);
    return {require(zar::append_flash_attention_to_a16_row_shards(result_.schedule, plan, s.data_base, s.data_limit),
                    stage())};
  }

  // Goes through result_.placements directly rather than lookup, because a set of any kind is
  // accepted here. The tensors of every named set are gathered into one list.
  std::vector<Placements> apply(const LifetimeStep& s) {
    std::vector<zar::TensorId> tensors;
    for (const PlacementRef& ref : s.tensors) {
      auto it = result_.placements.find(ref.name);
      if (it == result_.placements.end())
        throw InputError(ref.path, fmt::format("no placements named {}", quote(ref.name)));
      for_each_tensor(it->second, [&](zar::TensorId tensor, auto&&...) { tensors.push_back(tensor); });
    }
    require(s.retain ? zar::make_tensors_resident(result_.schedule, std::span<const zar::TensorId>(tensors))
                     : zar::end_tensor_lifetimes(result_.schedule, std::span<const zar::TensorId>(tensors)),
            stage());
    // This matches the empty list that produced_sets gives for LifetimeStep, so run defines
    // nothing even for a named step.
    return {};
  }

  const Chain& chain_;
  std::string_view source_;
  // Null until run's loop starts. place_inputs calls only define, which never reads step_.
  const ChainStep* step_ = nullptr;
  ChainResult result_;
};

}  // namespace

ChainResult run_chain(const Chain& chain, std::string_view source) { return ChainRunner(chain, source).run(); }

void name_chain_tensors(const ChainResult& result, TensorNames& names) {
  // Latest first, so that the earliest set naming a tensor has the last word.
  for (auto name = result.defined.rbegin(); name != result.defined.rend(); ++name) {
    // The index pack is converted to size_t and joined with commas, and the role, when there is
    // one, is added after a dot. For example, the names are "ffn1.right[0,3]" for blocks and
    // "x[2]" for row shards.
    for_each_tensor(result.placements.at(*name), [&](zar::TensorId tensor, std::string_view role, auto... index) {
      names.set(tensor, fmt::format("{}{}{}[{}]", *name, role.empty() ? "" : ".", role,
                                    fmt::join(std::initializer_list<std::size_t>{std::size_t(index)...}, ",")));
    });
  }
}

}  // namespace zarc
