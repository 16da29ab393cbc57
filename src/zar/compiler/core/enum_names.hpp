#pragma once
// Text names of enumerations, kept in a table indexed by the enumerator's value: the one place a
// name is spelled, shared by the name function and the parser that reads it back.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace zar {

// The name of `value` in `names`, a table in enumerator order starting at 0.
template <typename E, std::size_t N>
constexpr std::string_view enum_name(const std::array<std::string_view, N>& names, E value) {
  return names[static_cast<std::size_t>(value)];
}

// The enumerator named `text` in `names` (exact, case-sensitive), or nullopt.
template <typename E, std::size_t N>
constexpr std::optional<E> parse_enum_name(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace zar
