#pragma once
// Quoting text that came from outside (input files, arguments, library messages that repeat them)
// inside a one-line error: control characters are escaped and the length is bounded, with a marker
// saying how much was cut, so no input can break a message over lines or make it unbounded.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace zarc {

// Bytes of input text an error quotes before cutting it.
inline constexpr std::size_t kEchoLimit = 64;
// Bytes of a whole error message before it is cut.
inline constexpr std::size_t kMessageLimit = 2048;

// Returns `text` in double quotes with quotes, backslashes and control characters escaped as in a
// JSON string (a newline as \n, a bell as \u0007), cut after `limit` bytes of `text` with the
// marker ...(N more bytes) behind the closing quote.
std::string quote(std::string_view text, std::size_t limit = kEchoLimit);

// Returns a one-line preview of a JSON value as JSON text, cut after about `limit` bytes with the
// marker "...". Containers are walked with an explicit stack and only as far as the preview
// reaches, so any depth and size is safe.
std::string preview(const nlohmann::json& value, std::size_t limit = kEchoLimit);

// Ends a preview built past `limit` bytes: cut at the limit, never inside a UTF-8 sequence, and
// marked "...".
std::string end_preview(std::string out, std::size_t limit);

// Returns `text` with control characters escaped (quotes left as they are), cut after `limit`
// bytes with the marker ...(N more bytes). The last guard before anything reaches standard error.
std::string one_line(std::string_view text, std::size_t limit = kMessageLimit);

// Appends the path step of an object member to a JSON path: .name for a plain identifier,
// ["quoted"] for any other key.
std::string member_path(std::string_view path, std::string_view key);

}  // namespace zarc
