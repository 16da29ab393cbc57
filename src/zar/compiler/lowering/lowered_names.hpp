/*
 * Converts ExchangeAddressing and the kind of a LoweredTileStep to names and back, through the
 * shared enum_name and parse_enum_name helpers over name arrays. The step kind is read straight
 * from the step's variant index, so the name array, the enum and the variant's alternatives must
 * stay in one order.
 */
#pragma once
// The names of the lowered records' kinds in texts and documents, and their parsing.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "zar/compiler/core/enum_names.hpp"
#include "zar/compiler/lowering/lowered_exchange.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"

namespace zar {

// Indexed by enum value: Relative is 0, Absolute is 1.
inline constexpr std::array<std::string_view, 2> kExchangeAddressingNames = {"Relative", "Absolute"};
constexpr std::string_view exchange_addressing_name(ExchangeAddressing addressing) {
  return enum_name(kExchangeAddressingNames, addressing);
}
constexpr std::optional<ExchangeAddressing> parse_exchange_addressing(std::string_view text) {
  return parse_enum_name<ExchangeAddressing>(kExchangeAddressingNames, text);
}

// Which alternative a LoweredTileStep holds.
enum class LoweredStepKind : std::uint8_t { Exchange = 0, Compute = 1, IdleCompute = 2 };
inline constexpr std::array<std::string_view, 3> kLoweredStepKindNames = {"Exchange", "Compute", "IdleCompute"};
// Catches a variant alternative added without a name; it checks the count only, not the order.
static_assert(kLoweredStepKindNames.size() == std::variant_size_v<decltype(LoweredTileStep::value)>);

inline LoweredStepKind lowered_step_kind(const LoweredTileStep& step) {
  // The cast takes the enum values to be the variant's alternative indexes, so reordering the
  // variant silently changes every kind.
  return static_cast<LoweredStepKind>(step.value.index());
}
constexpr std::string_view lowered_step_kind_name(LoweredStepKind kind) {
  return enum_name(kLoweredStepKindNames, kind);
}
constexpr std::optional<LoweredStepKind> parse_lowered_step_kind(std::string_view text) {
  return parse_enum_name<LoweredStepKind>(kLoweredStepKindNames, text);
}

}  // namespace zar
