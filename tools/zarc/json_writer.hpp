#pragma once
// A streaming JSON writer: schedules and tile programs have millions of records, so output is
// written straight into one string instead of through a document tree. Containers opened at
// depth < `pretty_depth` put each element on its own indented line; deeper ones stay on one line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarc {

class JsonWriter {
 public:
  explicit JsonWriter(int pretty_depth = 2) : pretty_depth_(pretty_depth) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // Writes a member name; the next call writes its value.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(std::uint64_t number);
  JsonWriter& value(std::int64_t number);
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
    for (const auto& item : range) value(item);
    return end_array();
  }

  // Returns the document, ending with a newline.
  std::string finish();

 private:
  void before_value();
  void write_string(std::string_view text);
  void newline_indent(std::size_t depth);

  struct Level {
    bool first = true;
    bool pretty = false;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  int pretty_depth_;
};

}  // namespace zarc
