#include "json_writer.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <charconv>
#include <stdexcept>

namespace zarc {

void JsonWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.first) out_.push_back(',');
  if (level.pretty) newline_indent(stack_.size());
  level.first = false;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true, static_cast<int>(stack_.size()) < pretty_depth_});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  Level level = stack_.back();
  stack_.pop_back();
  if (level.pretty && !level.first) newline_indent(stack_.size());
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({true, static_cast<int>(stack_.size()) < pretty_depth_});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  Level level = stack_.back();
  stack_.pop_back();
  if (level.pretty && !level.first) newline_indent(stack_.size());
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  write_string(name);
  out_.push_back(':');
  if (stack_.back().pretty) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  before_value();
  write_string(text);
  return *this;
}

void JsonWriter::write_string(std::string_view text) {
  out_.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out_), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out_.push_back(c);
        }
    }
  }
  out_.push_back('"');
}

JsonWriter& JsonWriter::value(std::uint64_t number) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", number);
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", number);
  return *this;
}

namespace {

void require_finite(double number) {
  if (!std::isfinite(number)) throw std::domain_error(fmt::format("{} has no JSON form", number));
}

// A number text always shows it is not an integer, so a reader never takes 1.0 for an id.
void append_number(std::string& out, std::string text) {
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  out += text;
}

// The shortest text that gives back `number` when read the way zarc reads it: as a double, then
// rounded to a float. fmt's shortest form is exact when read as a float directly; reading through a
// double could round twice, so the text is checked and, in that rare case, given more digits (17
// digits always read back as the exact double, which is the float itself).
bool reads_back_as(const std::string& text, float number) {
  double read = 0;
  std::from_chars(text.data(), text.data() + text.size(), read);
  return std::bit_cast<std::uint32_t>(static_cast<float>(read)) == std::bit_cast<std::uint32_t>(number);
}

std::string float_text(float number) {
  std::string text = fmt::format("{}", number);
  for (int digits = 9; !reads_back_as(text, number); ++digits)
    text = fmt::format("{:.{}g}", static_cast<double>(number), digits);
  return text;
}

}  // namespace

JsonWriter& JsonWriter::value(double number) {
  require_finite(number);
  before_value();
  // fmt's default float format is the shortest round-trip representation.
  append_number(out_, fmt::format("{}", number));
  return *this;
}

JsonWriter& JsonWriter::value(float number) {
  require_finite(number);
  before_value();
  append_number(out_, float_text(number));
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  before_value();
  out_ += flag ? "true" : "false";
  return *this;
}

std::string JsonWriter::finish() {
  out_.push_back('\n');
  return std::move(out_);
}

}  // namespace zarc
