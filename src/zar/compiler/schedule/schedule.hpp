#pragma once
// The schedule: the one intermediate form every planner produces and the lowering consumes.
// Time is the phase index; allocations live during half-open phase spans [live_from, live_until).

#include <absl/container/inlined_vector.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zar/compiler/core/cow_string.hpp"
#include "zar/compiler/core/enum_names.hpp"
#include "zar/compiler/core/error.hpp"
#include "zar/compiler/core/ids.hpp"
#include "zar/compiler/schedule/metadata.hpp"

namespace zar {
namespace exchange {
struct Topology;
}

// Results of lowering, defined in zar/compiler/lowering/.
class AllocationIndex;
struct LoweredExchangePhase;
struct LoweredTileProgram;

enum class Sharding : std::uint8_t { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

// The names of shardings in texts and documents ("Replicated", ...), and their parsing.
inline constexpr std::array<std::string_view, 4> kShardingNames = {"Replicated", "Rows", "Columns", "Heads"};
constexpr std::string_view sharding_name(Sharding sharding) { return enum_name(kShardingNames, sharding); }
constexpr std::optional<Sharding> parse_sharding(std::string_view text) {
  return parse_enum_name<Sharding>(kShardingNames, text);
}

// Which alternative a Phase holds.
enum class PhaseKind : std::uint8_t { Exchange = 0, Compute = 1 };
inline constexpr std::array<std::string_view, 2> kPhaseKindNames = {"Exchange", "Compute"};
constexpr std::string_view phase_kind_name(PhaseKind kind) { return enum_name(kPhaseKindNames, kind); }
constexpr std::optional<PhaseKind> parse_phase_kind(std::string_view text) {
  return parse_enum_name<PhaseKind>(kPhaseKindNames, text);
}

// Which alternative an AllocationKind holds, without its payload (a reader parses the name, then
// reads the payload of that kind).
enum class AllocationKindTag : std::uint8_t { Home = 0, HomeAlias = 1, ExchangeStaging = 2 };
inline constexpr std::array<std::string_view, 3> kAllocationKindNames = {"Home", "HomeAlias", "ExchangeStaging"};
constexpr std::string_view allocation_kind_name(AllocationKindTag tag) { return enum_name(kAllocationKindNames, tag); }
constexpr std::optional<AllocationKindTag> parse_allocation_kind(std::string_view text) {
  return parse_enum_name<AllocationKindTag>(kAllocationKindNames, text);
}

struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;  // in shard order
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;
  bool operator==(const Layout&) const = default;
};

// Identifies the compiled kernel variant a command needs.
struct SpecializationKey {
  CowString operation;
  std::vector<std::size_t> shape;
  std::uint8_t worker_count = 1;
  CowString role;
  std::uint32_t alignment = 0;
  bool operator==(const SpecializationKey&) const = default;
};

using CommandInputs = absl::InlinedVector<TensorId, 2>;
using CommandArguments = absl::InlinedVector<std::uint32_t, 4>;

// One kernel invocation on one tile.
struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  CommandInputs inputs;
  CommandArguments arguments;
  SpecializationKey specialization;
  Metadata metadata;
  bool operator==(const KernelCommand&) const = default;
};

// One point-to-point movement of one tensor's bytes in an exchange phase.
struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  bool operator==(const Transfer&) const = default;
};

struct Phase {
  struct Exchange {
    std::vector<Transfer> transfers;
    bool operator==(const Exchange&) const = default;
  };
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
    bool operator==(const Compute&) const = default;
  };

  std::variant<Exchange, Compute> value;

  Phase(Exchange e) : value(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Phase(Compute c) : value(std::move(c)) {}   // NOLINT(google-explicit-constructor)

  PhaseKind kind() const { return static_cast<PhaseKind>(value.index()); }
  bool is_exchange() const { return value.index() == 0; }
  bool is_compute() const { return value.index() == 1; }
  const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
  Exchange* exchange() { return std::get_if<Exchange>(&value); }
  const Compute* compute() const { return std::get_if<Compute>(&value); }
  Compute* compute() { return std::get_if<Compute>(&value); }
  bool operator==(const Phase&) const = default;
};

struct AllocationKind {
  struct Home {
    bool operator==(const Home&) const = default;
  };
  struct HomeAlias {
    TensorId source;
    bool operator==(const HomeAlias&) const = default;
  };
  struct ExchangeStaging {
    std::size_t phase = 0;
    bool operator==(const ExchangeStaging&) const = default;
  };

  std::variant<Home, HomeAlias, ExchangeStaging> value;

  AllocationKind() = default;
  AllocationKind(Home h) : value(h) {}             // NOLINT(google-explicit-constructor)
  AllocationKind(HomeAlias a) : value(a) {}        // NOLINT(google-explicit-constructor)
  AllocationKind(ExchangeStaging s) : value(s) {}  // NOLINT(google-explicit-constructor)

  // Variant position: Home 0, HomeAlias 1, ExchangeStaging 2.
  std::size_t index() const { return value.index(); }
  AllocationKindTag tag() const { return static_cast<AllocationKindTag>(value.index()); }
  // True for Home and HomeAlias: the tensor's own storage rather than a receive buffer.
  bool has_home_address() const { return value.index() != 2; }
  bool is_home() const { return value.index() == 0; }
  bool is_alias() const { return value.index() == 1; }
  bool is_staging() const { return value.index() == 2; }
  // The source tensor of a HomeAlias.
  std::optional<TensorId> alias_source() const {
    if (auto* a = std::get_if<HomeAlias>(&value)) return a->source;
    return std::nullopt;
  }
  // The writing exchange phase of an ExchangeStaging.
  std::optional<std::size_t> staging_phase() const {
    if (auto* s = std::get_if<ExchangeStaging>(&value)) return s->phase;
    return std::nullopt;
  }
  bool operator==(const AllocationKind&) const = default;
};

static_assert(kPhaseKindNames.size() == std::variant_size_v<decltype(Phase::value)>);
static_assert(kAllocationKindNames.size() == std::variant_size_v<decltype(AllocationKind::value)>);

struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  AllocationKind kind;
  bool operator==(const Allocation&) const = default;
};

struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;  // order matters: the first match of a lookup wins
  std::uint16_t tile_count = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram;

  // Lowers every exchange phase, in phase order, into one timed epoch of per-tile exchange programs
  // (none for a phase without transfers). Include zar/compiler/lowering/exchange_lowering.hpp.
  Result<std::vector<LoweredExchangePhase>> lower_exchanges(const exchange::Topology& topology) const;
  // As lower_exchanges, with an index the caller built. REQUIRES: built over this->allocations.
  Result<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(const exchange::Topology& topology,
                                                                       const AllocationIndex& allocation_index) const;
  // Lowers the whole schedule into one program per tile 0 .. tile_count - 1: exchange rows and
  // compute commands with every operand address resolved. Include zar/compiler/lowering/tile_programs.hpp.
  Result<std::vector<LoweredTileProgram>> lower_tile_programs(const exchange::Topology& topology) const;

  bool operator==(const Schedule&) const = default;
};

// A half-open address range [base, limit) of one tile's SRAM; usable only when base < limit.
struct MemoryArena {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  bool operator==(const MemoryArena&) const = default;
};

// Where one rectangular block of a matrix lives.
struct BlockPlacement {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t block_row = 0;
  std::uint16_t block_column = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;
  bool operator==(const BlockPlacement&) const = default;
};

std::string debug_string(Sharding sharding);
std::string debug_string(const Layout& layout);
std::string debug_string(const SpecializationKey& key);
std::string debug_string(const KernelCommand& command);
std::string debug_string(const Transfer& transfer);
std::string debug_string(const Phase& phase);
std::string debug_string(const AllocationKind& kind);
std::string debug_string(const Allocation& allocation);
std::string debug_string(const Schedule& schedule);
std::string debug_string(const MemoryArena& arena);
std::string debug_string(const BlockPlacement& placement);

}  // namespace zar
