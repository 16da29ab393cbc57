#pragma once
// Strict reading of JSON documents: every accessor names the JSON path of what it rejects, so a
// user sees exactly which element of a file is wrong. Text taken from the file is quoted escaped
// and bounded (echo.hpp), so every message stays one line.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarc {

using nlohmann::json;

// Containers nested deeper than this are refused while parsing: the formats need fewer than ten
// levels, and a bound keeps every later walk over the document shallow.
inline constexpr std::size_t kMaxJsonDepth = 128;

// A rejected input: `where` is the JSON path (or file), `what` the reason.
class InputError : public std::runtime_error {
 public:
  InputError(const std::string& where, const std::string& what) : std::runtime_error(where + ": " + what) {}
};

// A JSON value together with its path from the document root, e.g. $.phases[3].transfers[0].
class JsonNode {
 public:
  JsonNode(const json& value, std::string path) : value_(&value), path_(std::move(path)) {}

  const json& value() const { return *value_; }
  const std::string& path() const { return path_; }

  // Fails unless the value is an object.
  const JsonNode& require_object() const;
  // The member `key`, which must exist.
  JsonNode at(std::string_view key) const;
  // Whether the object has `key`.
  bool has(std::string_view key) const;
  // The elements of an array value, each with its indexed path.
  std::vector<JsonNode> elements() const;
  std::size_t array_size() const;

  std::string as_string() const;
  // An unsigned integer no larger than `max`.
  std::uint64_t as_uint(std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
  template <typename T>
  T as() const {
    return static_cast<T>(as_uint(std::numeric_limits<T>::max()));
  }
  // A number that a 32-bit float holds: finite, not above the largest float, and not a non-zero
  // value that would round to zero.
  float as_float() const;
  bool as_bool() const;

  [[noreturn]] void fail(const std::string& what) const { throw InputError(path_, what); }

 private:
  const json* value_;
  std::string path_;
};

// JSON paths in parse errors stay readable: a path longer than kPathLimit keeps its start and end
// around "...".
inline constexpr std::size_t kPathLimit = 160;
std::string bounded_path(std::string path);

// Parses text as JSON. A syntax error names `source` and the byte offset; a number beyond the
// range of a double (1e400) or an integer beyond 64 bits, and nesting deeper than kMaxJsonDepth,
// name `source` and the JSON path where they occur.
json parse_json(std::string_view text, const std::string& source);

// Checks the "format" and "version" members of a document.
void require_format(const JsonNode& root, std::string_view format, std::uint64_t version);

}  // namespace zarc
