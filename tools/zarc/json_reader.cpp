/*
 * Parses JSON text into an nlohmann tree through the library's SAX interface, driven by
 * TreeBuilder. Numbers out of range, integers beyond 64 bits and too deep nesting become messages
 * naming the JSON path, and syntax errors become a byte offset. JsonNode then reads the tree
 * strictly: each accessor checks type or range and, on failure, throws an InputError naming its
 * path and what it found. require_format checks a document's format and version members through
 * the same accessors.
 */
#include "json_reader.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "echo.hpp"

namespace zarc {

namespace {

// Builds the document tree from the parser's events while keeping the path of the value being
// read, so that a number out of range or a too deep nesting is reported where it occurs; the
// library's own tree builder only reports a byte offset for those.
class TreeBuilder {
 public:
  bool null() { return insert(json(nullptr)); }
  bool boolean(bool value) { return insert(json(value)); }
  bool number_integer(json::number_integer_t value) { return insert(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return insert(json(value)); }
  // Any literal with a fraction or exponent, e.g. 2.5e3, stays a double; a plain digit run such as
  // -99999999999999999999 is only passed here because it overflowed 64 bits.
  bool number_float(json::number_float_t value, const std::string& token) {
    // An integer literal too large for 64 bits arrives as a float; rounding it would silently
    // change an id or an address.
    if (token.find_first_of(".eE") == std::string::npos)
      return refuse(fmt::format("integer {} does not fit 64 bits", one_line(token, kEchoLimit)));
    return insert(json(value));
  }
  bool string(std::string& value) { return insert(json(std::move(value))); }
  bool binary(json::binary_t& value) { return insert(json(json::binary_t(std::move(value)))); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  // The key waits in the innermost frame until its value arrives, and place() then stores the
  // value under it.
  bool key(std::string& name) {
    stack_.back().key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }
  // Returning false stops the parse: a number token the library cannot represent (error id 406) is
  // reported with its path, any other error by byte offset.
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    if (error.id == 406) return refuse(fmt::format("number {} is out of range", one_line(token, kEchoLimit)));
    message_ = fmt::format("invalid JSON at byte {}", position);
    return false;
  }

  json& root() { return root_; }
  const std::string& message() const { return message_; }

 private:
  // Pointers stay valid because only the innermost open container grows; every container above it
  // is left untouched until the inner ones close.
  struct Frame {
    json* value;
    std::string key;  // objects: the member being read
  };

  bool insert(json&& value) {
    place(std::move(value));
    return true;
  }
  // Puts the value in the innermost open container, or makes it the root when none is open, and
  // returns where it now lives, so open() can push it as a frame.
  json* place(json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[stack_.back().key];  // a repeated key keeps its last value
    slot = std::move(value);
    return &slot;
  }
  bool open(json::value_t type) {
    // Depth is checked before the push, so 128 nested containers are accepted and the 129th is
    // refused.
    if (stack_.size() >= kMaxJsonDepth) return refuse(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
    stack_.push_back({place(json(type)), {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  // Prefixes the reason with the current path; parse_json adds the source in front.
  bool refuse(std::string what) {
    message_ = fmt::format("{}: {}", current_path(), what);
    return false;
  }
  // The path of the value being read: the last element of each enclosing array, or the element
  // about to be added to the innermost one.
  std::string current_path() const {
    std::string path = "$";
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      const json& container = *stack_[i].value;
      if (container.is_array()) {
        // An enclosing array already holds the open child as its last element (index size-1),
        // while the innermost has not yet received the value (index size). E.g. in [1, [2, 1e400]]
        // the path is $[1][1].
        const std::size_t index = container.size() - (i + 1 < stack_.size() ? 1 : 0);
        fmt::format_to(std::back_inserter(path), "[{}]", index);
      } else {
        path = member_path(path, stack_[i].key);
      }
    }
    return bounded_path(std::move(path));
  }

  json root_;
  std::vector<Frame> stack_;
  std::string message_;
};

// Container errors name only the type, e.g. "found array", not a preview of the contents.
std::string type_name(const json& v) { return v.type_name(); }

}  // namespace

// Returns *this so that a check can chain into a read.
const JsonNode& JsonNode::require_object() const {
  if (!value_->is_object()) fail(fmt::format("expected an object, found {}", type_name(*value_)));
  return *this;
}

JsonNode JsonNode::at(std::string_view key) const {
  require_object();
  auto it = value_->find(key);
  if (it == value_->end()) fail(fmt::format("missing field \"{}\"", key));
  // The child's path appends the key after a dot, e.g. $ becomes $.phases.
  return JsonNode(*it, fmt::format("{}.{}", path_, key));
}

bool JsonNode::has(std::string_view key) const {
  require_object();
  return value_->contains(key);
}

std::vector<JsonNode> JsonNode::elements() const {
  if (!value_->is_array()) fail(fmt::format("expected an array, found {}", type_name(*value_)));
  std::vector<JsonNode> out;
  out.reserve(value_->size());
  // Each node points into the tree, so the tree must outlive the returned nodes.
  for (std::size_t i = 0; i < value_->size(); ++i) out.emplace_back((*value_)[i], fmt::format("{}[{}]", path_, i));
  return out;
}

std::size_t JsonNode::array_size() const {
  if (!value_->is_array()) fail(fmt::format("expected an array, found {}", type_name(*value_)));
  return value_->size();
}

std::string JsonNode::as_string() const {
  if (!value_->is_string()) fail(fmt::format("expected a string, found {}", preview(*value_)));
  return value_->get<std::string>();
}

// Only integers stored signed or unsigned pass, never a float, even 1.0. The sign is tested before
// the range, so -1 is a type error and 70000 against 65535 a range error.
std::uint64_t JsonNode::as_uint(std::uint64_t max) const {
  std::uint64_t v = 0;
  if (value_->is_number_unsigned()) {
    v = value_->get<std::uint64_t>();
  } else if (value_->is_number_integer() && value_->get<std::int64_t>() >= 0) {
    v = static_cast<std::uint64_t>(value_->get<std::int64_t>());
  } else {
    fail(fmt::format("expected an unsigned integer, found {}", preview(*value_)));
  }
  if (v > max) fail(fmt::format("{} is out of range (at most {})", v, max));
  return v;
}

float JsonNode::as_float() const {
  if (!value_->is_number()) fail(fmt::format("expected a number, found {}", preview(*value_)));
  const double v = value_->get<double>();
  // Narrowing first and testing the float catches both failures: 1e39 becomes infinity, and 1e-50
  // becomes 0 though the double was not.
  const auto f = static_cast<float>(v);
  // The parser already refuses what a double cannot hold; a float holds less.
  if (!std::isfinite(f) || (f == 0.0f && v != 0.0))
    fail(fmt::format("{} does not fit a 32-bit float", preview(*value_)));
  return f;
}

bool JsonNode::as_bool() const {
  if (!value_->is_boolean()) fail(fmt::format("expected true or false, found {}", preview(*value_)));
  return value_->get<bool>();
}

std::string bounded_path(std::string path) {
  if (path.size() <= kPathLimit) return path;
  // Keeps the first 60 and last 90 bytes, 153 with "...", under the 160 limit. Each cut moves off
  // UTF-8 continuation bytes, head back and tail forward, so no character is split.
  std::size_t head = 60, tail = path.size() - 90;
  while (head > 0 && (static_cast<unsigned char>(path[head]) & 0xC0) == 0x80) --head;
  while (tail < path.size() && (static_cast<unsigned char>(path[tail]) & 0xC0) == 0x80) ++tail;
  return path.substr(0, head) + "..." + path.substr(tail);
}

json parse_json(std::string_view text, const std::string& source) {
  TreeBuilder builder;
  // The builder's message already holds the path or byte offset; InputError puts the source in
  // front of it.
  if (!json::sax_parse(text.data(), text.data() + text.size(), &builder)) throw InputError(source, builder.message());
  return std::move(builder.root());
}

// Format is checked before version, so a document of another format is reported as such even if
// its version is also wrong.
void require_format(const JsonNode& root, std::string_view format, std::uint64_t version) {
  root.require_object();
  std::string found = root.at("format").as_string();
  if (found != format) root.at("format").fail(fmt::format("expected \"{}\", found {}", format, quote(found)));
  std::uint64_t v = root.at("version").as_uint();
  if (v != version) root.at("version").fail(fmt::format("unsupported version {} (this zarc reads {})", v, version));
}

}  // namespace zarc
