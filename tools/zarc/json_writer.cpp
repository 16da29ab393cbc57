#include "json_writer.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "zar/compiler/core/check.hpp"

namespace zarc {

namespace {

// A collected document starts small: most are a few lines (exchange rows, decoded words).
constexpr std::size_t kInitialCollectBytes = 4096;

// Longest text written by the one-step path of write_string.
constexpr std::size_t kShortText = 256;

// The characters a JSON string must escape, as a table: one load per character on the scan that
// every string goes through.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

bool needs_escape(char c) { return kNeedsEscape[static_cast<unsigned char>(c)]; }

bool has_escape(std::string_view text) {
  for (const char c : text)
    if (needs_escape(c)) return true;
  return false;
}

}  // namespace

JsonWriter::JsonWriter(int pretty_depth)
    : buffer_(new char[kInitialCollectBytes]), capacity_(kInitialCollectBytes), pretty_depth_(pretty_depth) {}

JsonWriter::JsonWriter(ByteSink& sink, int pretty_depth)
    : sink_(&sink), buffer_(new char[kBufferBytes]), capacity_(kBufferBytes), pretty_depth_(pretty_depth) {}

void JsonWriter::flush() {
  if (used_ == 0) return;
  // Emptied first: a sink that throws leaves no bytes to hand over twice.
  const std::size_t used = used_;
  used_ = 0;
  sink_->write(std::string_view(buffer_.get(), used));
}

void JsonWriter::make_room(std::size_t bytes) {
  if (sink_ != nullptr) {
    flush();
    ZAR_CHECK(bytes <= capacity_, "a buffered piece is larger than the buffer");
    return;
  }
  std::size_t capacity = capacity_ * 2;
  while (capacity - used_ < bytes) capacity *= 2;
  auto grown = std::make_unique<char[]>(capacity);
  std::memcpy(grown.get(), buffer_.get(), used_);
  buffer_ = std::move(grown);
  capacity_ = capacity;
}

void JsonWriter::put(std::string_view text) {
  if (text.empty()) return;  // its data() may be null, which memcpy must not be given
  if (capacity_ - used_ < text.size()) {
    // A text longer than the whole buffer goes to the sink as it is, after what precedes it.
    if (sink_ != nullptr && text.size() > capacity_) {
      flush();
      sink_->write(text);
      return;
    }
    make_room(text.size());
  }
  std::memcpy(buffer_.get() + used_, text.data(), text.size());
  used_ += text.size();
}

void JsonWriter::newline_indent(std::size_t depth) {
  const std::size_t bytes = 1 + 2 * depth;
  if (capacity_ - used_ < bytes) make_room(bytes);
  buffer_[used_] = '\n';
  std::memset(buffer_.get() + used_ + 1, ' ', 2 * depth);
  used_ += bytes;
}

void JsonWriter::separate() {
  Level& level = stack_.back();
  if (!level.first) put(',');
  if (level.pretty) newline_indent(stack_.size());
  level.first = false;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  put('{');
  stack_.push_back({true, static_cast<int>(stack_.size()) < pretty_depth_});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  Level level = stack_.back();
  stack_.pop_back();
  if (level.pretty && !level.first) newline_indent(stack_.size());
  put('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  put('[');
  stack_.push_back({true, static_cast<int>(stack_.size()) < pretty_depth_});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  Level level = stack_.back();
  stack_.pop_back();
  if (level.pretty && !level.first) newline_indent(stack_.size());
  put(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  write_string(name);
  if (capacity_ - used_ < 2) make_room(2);
  buffer_[used_++] = ':';
  if (stack_.back().pretty) buffer_[used_++] = ' ';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  before_value();
  write_string(text);
  return *this;
}

void JsonWriter::write_string(std::string_view text) {
  // A short text without a character to escape (member names, kinds, labels: nearly every
  // string) goes in with its quotes in one step.
  if (text.size() <= kShortText && !has_escape(text)) {
    if (capacity_ - used_ < text.size() + 2) make_room(text.size() + 2);
    char* out = buffer_.get() + used_;
    *out = '"';
    if (!text.empty()) std::memcpy(out + 1, text.data(), text.size());
    out[text.size() + 1] = '"';
    used_ += text.size() + 2;
    return;
  }
  put('"');
  // Runs without a character to escape (names, labels: nearly every string) are copied whole.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!needs_escape(c)) continue;
    put(text.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case '\n': put("\\n"); break;
      case '\r': put("\\r"); break;
      case '\t': put("\\t"); break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const auto code = static_cast<unsigned char>(c);
        const char escaped[] = {'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 0xF]};
        put(std::string_view(escaped, sizeof escaped));
      }
    }
  }
  put(text.substr(start));
  put('"');
}

namespace {

void require_finite(double number) {
  if (!std::isfinite(number)) throw std::domain_error(fmt::format("{} has no JSON form", number));
}

// A number text always shows it is not an integer, so a reader never takes 1.0 for an id.
std::string number_text(std::string text) {
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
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
  put(number_text(fmt::format("{}", number)));
  return *this;
}

JsonWriter& JsonWriter::value(float number) {
  require_finite(number);
  before_value();
  put(number_text(float_text(number)));
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  before_value();
  put(flag ? std::string_view("true") : std::string_view("false"));
  return *this;
}

void JsonWriter::end_document() {
  ZAR_CHECK(sink_ != nullptr, "end_document needs a sink; finish() returns a collected document");
  put('\n');
  flush();
}

std::string JsonWriter::finish() {
  ZAR_CHECK(sink_ == nullptr, "finish() collects a document; a streamed one ends with end_document");
  put('\n');
  std::string document(buffer_.get(), used_);
  used_ = 0;
  return document;
}

}  // namespace zarc
