#pragma once
// Identifier types shared by graphs and schedules, and the "live to the end" lifetime bound.

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace zar {

// A `live_until` of this value means live to the end of the program; the lifetime
// [0, kLiveForever) marks storage resident for the whole program.
inline constexpr std::size_t kLiveForever = std::numeric_limits<std::size_t>::max();

// In a graph, the position of a tensor; in planner-built schedules, an identifier numbered by role.
struct TensorId {
  std::size_t value = 0;
  auto operator<=>(const TensorId&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, TensorId id) {
    return H::combine(std::move(h), id.value);
  }
};

// In a graph, the position of an operation; in planner-built schedules, the compute phase's index.
struct OpId {
  std::size_t value = 0;
  auto operator<=>(const OpId&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, OpId id) {
    return H::combine(std::move(h), id.value);
  }
};

inline std::string debug_string(TensorId id) { return fmt::format("TensorId({})", id.value); }
inline std::string debug_string(OpId id) { return fmt::format("OpId({})", id.value); }

}  // namespace zar

template <>
struct fmt::formatter<zar::TensorId> : fmt::formatter<std::string_view> {
  auto format(zar::TensorId id, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zar::debug_string(id), ctx);
  }
};
template <>
struct fmt::formatter<zar::OpId> : fmt::formatter<std::string_view> {
  auto format(zar::OpId id, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zar::debug_string(id), ctx);
  }
};
