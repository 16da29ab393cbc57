#pragma once
// Overflow-checked integer arithmetic. Each helper returns nullopt when the exact result does
// not fit the result type; callers report the overflow with their own text.

#include <cstdint>
#include <optional>
#include <type_traits>

#include "zar/compiler/core/check.hpp"

namespace zar {

template <typename T>
requires std::is_integral_v<T>
constexpr std::optional<T> checked_add(T a, T b) {
  T out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <typename T>
requires std::is_integral_v<T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T out;
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <typename T>
requires std::is_integral_v<T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Converts `value` to `To` when it is representable there.
template <typename To, typename From>
requires std::is_integral_v<To> && std::is_integral_v<From>
constexpr std::optional<To> checked_narrow(From value) {
  To out;
  if (__builtin_add_overflow(value, From{0}, &out)) return std::nullopt;
  return out;
}

// Returns value / divisor rounded up. REQUIRES: divisor != 0 and value + divisor - 1 fits T.
template <typename T>
requires std::is_unsigned_v<T>
constexpr T ceil_div(T value, T divisor) { return static_cast<T>((value + divisor - 1) / divisor); }

// Returns `value` rounded up to a multiple of `alignment`, or nullopt when `alignment` is 0 or the
// result does not fit 32 bits.
constexpr std::optional<std::uint32_t> checked_align_u32(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0) return std::nullopt;
  const std::uint64_t rounded = (static_cast<std::uint64_t>(value) + alignment - 1) / alignment * alignment;
  if (rounded > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(rounded);
}

// Returns `value` rounded up to a multiple of `alignment`.
// REQUIRES: alignment != 0 and the result fits 32 bits (use checked_align_u32 otherwise).
constexpr std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) {
  const auto aligned = checked_align_u32(value, alignment);
  ZAR_CHECK(aligned.has_value(), "align_u32 needs a non-zero alignment and a result within 32 bits");
  return *aligned;
}

}  // namespace zar
