#pragma once
// A streaming JSON writer: schedules and tile programs have millions of records, so output is
// formatted straight into a buffer instead of through a document tree. Given a sink, the writer
// hands the buffer to it whenever it fills (about 1 MiB), so a document of any size costs only
// the buffer; without one it collects the document for finish(). Containers opened at depth
// < `pretty_depth` put each element on its own indented line; deeper ones stay on one line.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "byte_sink.hpp"

namespace zarc {

class JsonWriter {
 public:
  // Bytes buffered before they are handed to a sink.
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

  // Collects the document; finish() returns it.
  explicit JsonWriter(int pretty_depth = 2);
  // Streams the document into `sink`, which must outlive the writer; end_document() flushes it.
  explicit JsonWriter(ByteSink& sink, int pretty_depth = 2);

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // Writes a member name; the next call writes its value.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(std::uint64_t number) {
    before_value();
    put_integer(number);
    return *this;
  }
  JsonWriter& value(std::int64_t number) {
    before_value();
    put_integer(number);
    return *this;
  }
  JsonWriter& value(std::uint32_t number) { return value(static_cast<std::uint64_t>(number)); }
  JsonWriter& value(std::uint16_t number) { return value(static_cast<std::uint64_t>(number)); }
  JsonWriter& value(std::uint8_t number) { return value(static_cast<std::uint64_t>(number)); }
  JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
  // Writes the shortest text that reads back as the same double.
  // REQUIRES: `number` is finite (throws std::domain_error otherwise: JSON has no such number).
  JsonWriter& value(double number);
  // Writes the shortest text that reads back, through a double, as the same 32-bit float.
  // REQUIRES: `number` is finite (throws std::domain_error otherwise).
  JsonWriter& value(float number);
  JsonWriter& value(bool flag);

  template <typename T>
  JsonWriter& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }
  template <typename Range>
  JsonWriter& array(const Range& range) {
    begin_array();
    using Item = std::remove_cvref_t<decltype(*std::begin(range))>;
    if constexpr (std::is_integral_v<Item> && !std::is_same_v<Item, bool>) {
      // Rows of instruction words are most of a lowered document: a one-line array of integers
      // is written without the per-element bookkeeping of value().
      if (!stack_.back().pretty) {
        bool first = true;
        for (const Item item : range) {
          if (!first) put(',');
          first = false;
          put_integer(item);
        }
        stack_.back().first = first;
        return end_array();
      }
    }
    for (const auto& item : range) value(item);
    return end_array();
  }

  // Ends the document with a newline and hands every buffered byte to the sink.
  // REQUIRES: the writer was given a sink.
  void end_document();
  // Returns the document, ending with a newline. REQUIRES: the writer was given no sink.
  std::string finish();

 private:
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!stack_.empty()) separate();
  }
  // Writes the comma and line break before an element of the innermost container.
  void separate();
  void write_string(std::string_view text);
  void newline_indent(std::size_t depth);

  // Makes room for `bytes` more: flushes into the sink, or grows the buffer when there is none.
  void make_room(std::size_t bytes);
  void flush();
  void put(char c) {
    if (used_ == capacity_) make_room(1);
    buffer_[used_++] = c;
  }
  void put(std::string_view text);
  template <typename Integer>
  void put_integer(Integer number) {
    constexpr std::size_t kDigits = 20;  // 18446744073709551615, -9223372036854775808
    if (capacity_ - used_ < kDigits) make_room(kDigits);
    used_ = static_cast<std::size_t>(std::to_chars(buffer_.get() + used_, buffer_.get() + used_ + kDigits, number).ptr -
                                     buffer_.get());
  }

  struct Level {
    bool first = true;
    bool pretty = false;
  };
  ByteSink* sink_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::vector<Level> stack_;
  bool after_key_ = false;
  int pretty_depth_;
};

}  // namespace zarc
