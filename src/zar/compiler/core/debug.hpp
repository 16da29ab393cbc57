/*
 * Builds debug text by appending to one string: append_debug picks a rendering per type at compile
 * time and recurses into the elements of optionals, maps and sequences, while DebugStruct strings
 * named fields together into the record form. The formatter at the end lets fmt print any type
 * with a debug_string overload, leaving TensorId and OpId to their own formatters.
 */
#pragma once
// Building blocks for debug texts: `Name { field: value, ... }` with strings quoted, sequences
// in brackets, optionals as Some(..)/None and maps as {key: value, ...}. Records provide a
// `debug_string(const X&)` found by argument-dependent lookup; `fmt::format("{}", record)` uses it.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/core/ids.hpp"

namespace zar {

template <typename T>
concept HasDebugString = requires(const T& t) {
  { debug_string(t) } -> std::convertible_to<std::string>;
};

template <typename T>
void append_debug(std::string& out, const T& value);

// Anything iterable with a size counts as a sequence, except string-like types, which must print
// quoted rather than as a bracketed list of characters.
template <typename T>
concept DebugSequence = requires(const T& t) {
  t.begin();
  t.end();
  t.size();
}
&&!std::is_convertible_v<const T&, std::string_view>;

// Branches are tried in order: bool is caught before the integral case so it prints true or false,
// strings are quoted before the sequence case could list their characters, and a type's own
// debug_string wins over the optional, map and sequence forms.
template <typename T>
void append_debug(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else if constexpr (std::is_floating_point_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += debug_quote(std::string_view(value));
  } else if constexpr (HasDebugString<T>) {
    out += debug_string(value);
  } else if constexpr (requires {
                         value.has_value();
                         *value;
                       }) {
    if (value.has_value()) {
      out += "Some(";
      append_debug(out, *value);
      out += ')';
    } else {
      out += "None";
    }
  } else if constexpr (requires {
                         typename T::key_type;
                         typename T::mapped_type;
                       }) {
    // Maps are tested before sequences because a map also has begin, end and size; each entry
    // prints as key: value.
    out += '{';
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, k);
      out += ": ";
      append_debug(out, v);
    }
    out += '}';
  } else if constexpr (DebugSequence<T>) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, item);
    }
    out += ']';
  } else {
    // The condition depends on T, so the assertion fires only when this branch is instantiated for
    // a type no branch above handles.
    static_assert(sizeof(T) == 0, "no debug text for this type");
  }
}

// Builds `Name { a: 1, b: "x" }`; a struct without fields prints as `Name`.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  template <typename T>
  DebugStruct& field(std::string_view name, const T& value) {
    // fields_ counts the fields appended so far, so only the first one opens the brace and every
    // later one is preceded by a comma.
    out_ += fields_ == 0 ? " { " : ", ";
    ++fields_;
    out_ += name;
    out_ += ": ";
    append_debug(out_, value);
    return *this;
  }
  std::string finish() {
    if (fields_ > 0) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  int fields_ = 0;
};

}  // namespace zar

// fmt support for every record with a debug_string overload.
template <typename T>
requires zar::HasDebugString<T> &&
    (!std::is_same_v<T, zar::TensorId>)&&(!std::is_same_v<T, zar::OpId>)struct fmt::formatter<T>
    : fmt::formatter<std::string_view> {
  // debug_string is found by argument-dependent lookup for the record's type, and its text is then
  // formatted as a plain string view, so width and fill apply to the whole text.
  auto format(const T& value, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(debug_string(value), ctx);
  }
};
