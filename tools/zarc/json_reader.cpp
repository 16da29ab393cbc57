#include "json_reader.hpp"

#include <fmt/format.h>

namespace zarc {

namespace {
std::string_view type_name(const json& v) { return v.type_name(); }
}  // namespace

const JsonNode& JsonNode::require_object() const {
  if (!value_->is_object()) fail(fmt::format("expected an object, found {}", type_name(*value_)));
  return *this;
}

JsonNode JsonNode::at(std::string_view key) const {
  require_object();
  auto it = value_->find(key);
  if (it == value_->end()) fail(fmt::format("missing field \"{}\"", key));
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
  for (std::size_t i = 0; i < value_->size(); ++i) out.emplace_back((*value_)[i], fmt::format("{}[{}]", path_, i));
  return out;
}

std::size_t JsonNode::array_size() const {
  if (!value_->is_array()) fail(fmt::format("expected an array, found {}", type_name(*value_)));
  return value_->size();
}

std::string JsonNode::as_string() const {
  if (!value_->is_string()) fail(fmt::format("expected a string, found {}", type_name(*value_)));
  return value_->get<std::string>();
}

std::uint64_t JsonNode::as_uint(std::uint64_t max) const {
  std::uint64_t v = 0;
  if (value_->is_number_unsigned()) {
    v = value_->get<std::uint64_t>();
  } else if (value_->is_number_integer() && value_->get<std::int64_t>() >= 0) {
    v = static_cast<std::uint64_t>(value_->get<std::int64_t>());
  } else {
    fail(fmt::format("expected an unsigned integer, found {}", value_->dump()));
  }
  if (v > max) fail(fmt::format("{} is out of range (at most {})", v, max));
  return v;
}

double JsonNode::as_number() const {
  if (!value_->is_number()) fail(fmt::format("expected a number, found {}", type_name(*value_)));
  return value_->get<double>();
}

bool JsonNode::as_bool() const {
  if (!value_->is_boolean()) fail(fmt::format("expected true or false, found {}", type_name(*value_)));
  return value_->get<bool>();
}

json parse_json(std::string_view text, const std::string& source) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    throw InputError(source, fmt::format("invalid JSON at byte {}", e.byte));
  }
}

void require_format(const JsonNode& root, std::string_view format, std::uint64_t version) {
  root.require_object();
  std::string found = root.at("format").as_string();
  if (found != format) root.at("format").fail(fmt::format("expected \"{}\", found \"{}\"", format, found));
  std::uint64_t v = root.at("version").as_uint();
  if (v != version) root.at("version").fail(fmt::format("unsupported version {} (this zarc reads {})", v, version));
}

}  // namespace zarc
