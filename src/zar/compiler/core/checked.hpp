#pragma once
// Overflow-checked integer arithmetic. Each helper returns nullopt when the exact result does
// not fit the result type; callers report the overflow with their own text.

#include <optional>
#include <type_traits>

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

}  // namespace zar
