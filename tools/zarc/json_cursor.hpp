#pragma once
// A streaming pull reader of JSON. Readers walk a document in recursive descent (begin an object,
// take its members one by one, read a typed scalar) straight into their records, so a document is
// never held as a tree. The input is read in chunks (about 1 MiB) from a file or standard input,
// or taken from a string. The path of the value being read is kept as a stack of keys and indices
// and formatted only when an error is reported.
//
// It accepts and refuses exactly what parse_json does, with the same messages: a syntax error
// names the source and the byte offset; numbers beyond a double or integers beyond 64 bits, and
// nesting deeper than kMaxJsonDepth, name the source and the JSON path (JsonParseError). A value
// of the wrong type, or one a reader refuses, is an InputError naming the path; text from the
// input is quoted escaped and bounded as in echo.hpp. Such an error is thrown only once the value
// is consumed, so a caller can note it and read on (see read_members), and a syntax error further
// on still takes precedence, as it does when the whole document is parsed first.

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.hpp"

namespace zarc {

// A syntax error, a number out of range or too deep a nesting: the document is not JSON the
// readers accept, whatever its content. Never deferred behind an error of content.
class JsonParseError : public InputError {
 public:
  using InputError::InputError;
};

class JsonCursor {
 public:
  enum class Kind : std::uint8_t { Object, Array, String, Number, Boolean, Null };

  // Reads `text`, which must outlive the cursor; `source` names it in syntax errors.
  JsonCursor(std::string_view text, std::string source);
  // Reads the file at `path` ("-": standard input) in chunks of `chunk_bytes`. Throws IoError
  // naming the file as read_file does (cannot open, cannot read, a directory).
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
  static std::unique_ptr<JsonCursor> open_file(const std::string& path, std::string source,
                                               std::size_t chunk_bytes = kChunkBytes);
  ~JsonCursor();
  JsonCursor(const JsonCursor&) = delete;
  JsonCursor& operator=(const JsonCursor&) = delete;

  // The kind of the next value, without consuming it.
  Kind peek();

  // Enters the object or array that comes next; an InputError (after skipping the value) if the
  // value is of another kind.
  void begin_object();
  void begin_array();
  // Moves to the next member of the innermost object: true with its name in key(), or false once
  // the object is closed (the path then names the object again).
  bool next_member();
  const std::string& key() const { return frames_[depth_ - 1].key; }
  // Moves to the next element of the innermost array, or closes it and returns false.
  bool next_element();
  // Skips the rest of the innermost array after an error in one of its elements.
  void skip_rest_of_array();

  // Typed scalars, with the messages of JsonNode: an unsigned integer no larger than `max`; a
  // number a 32-bit float holds (read through a double, as parse_json does); a string; a boolean.
  std::uint64_t read_uint(std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  template <typename T>
  T read() {
    return static_cast<T>(read_uint(std::numeric_limits<T>::max()));
  }
  float read_float();
  std::string read_string();
  bool read_bool();
  // Consumes the next value, whatever it is, checking its syntax.
  void skip_value();

  // Checks that nothing but white space follows the document.
  void finish();

  // The path of the value being read, or of the value just read, e.g. $.phases[3].transfers[0].
  std::string path() const;
  // Throws an InputError naming path() followed by `member` (e.g. ".tile"), if given.
  [[noreturn]] void fail(std::string_view what, std::string_view member = {}) const;
  const std::string& source() const { return source_; }

 private:
  struct Frame {
    bool array = false;
    bool first = true;
    std::uint64_t index = 0;
    std::string key;
  };
  // A number as parse_json stores it.
  struct Number {
    enum class Type : std::uint8_t { Unsigned, Negative, Float } type = Type::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
  };
  class Input;

  JsonCursor(std::unique_ptr<Input> input, std::string source);

  int peek_byte() {
    if (next_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(*next_);
  }
  bool refill();
  std::uint64_t offset() const { return base_ + static_cast<std::uint64_t>(next_ - begin_); }
  void skip_whitespace() {
    // Most tokens follow one another directly, or after one line break and an indentation.
    if (next_ != end_ && static_cast<unsigned char>(*next_) > ' ') return;
    skip_whitespace_slow();
  }
  void skip_whitespace_slow();
  void skip_byte_order_mark();
  int value_start();
  void open(bool array);

  void lex_string(std::string* out);
  void lex_escape(std::string* out);
  void lex_utf8(int lead, std::string* out);
  unsigned lex_hex4();
  void lex_literal(std::string_view literal);
  void lex_number(std::string& text);
  Number convert_number(const std::string& text) const;
  void skip_scalar(int first);
  std::string consume_preview();
  std::string number_preview(const Number& n) const;

  [[noreturn]] void syntax_error(std::uint64_t position) const;
  [[noreturn]] void unexpected_token();
  [[noreturn]] void parse_error(std::string_view what) const;

  friend std::string preview_json_text(std::string_view raw, std::size_t limit);

  std::unique_ptr<Input> input_;
  std::string source_;
  const char* begin_ = nullptr;
  const char* next_ = nullptr;
  const char* end_ = nullptr;
  std::uint64_t base_ = 0;     // bytes before begin_
  std::vector<Frame> frames_;  // the first depth_ are open; the rest are kept for reuse
  std::size_t depth_ = 0;
  std::string token_;  // number text
  // While a value is captured for a preview: its bytes before the current chunk, and where it
  // starts in the chunk.
  bool capturing_ = false;
  std::string captured_;
  const char* capture_from_ = nullptr;
};

// The preview (see echo.hpp) of the JSON value `raw`, which must be well-formed, computed from its
// text: objects show their members sorted by name, a repeated name keeping its last value, as a
// parsed document would.
std::string preview_json_text(std::string_view raw, std::size_t limit);

// The result of read_members: which members were present and the error each one's reader threw.
template <std::size_t N>
class ObjectMembers {
 public:
  bool has(std::size_t i) const { return (seen_ >> i) & 1U; }
  // Throws the error the reader of member `i` threw, or "missing field" naming the object, in the
  // order the caller checks its members (the order a tree-walking reader would have read them in).
  void require(const JsonCursor& in, std::size_t i, std::string_view key) const {
    if (errors_[i]) throw *errors_[i];
    if (!has(i)) in.fail("missing field \"" + std::string(key) + "\"");
  }

 private:
  template <std::size_t M, typename Read>
  friend ObjectMembers<M> read_members(JsonCursor&, const std::array<std::string_view, M>&, Read&&);
  std::uint32_t seen_ = 0;
  std::array<std::optional<InputError>, N> errors_;
};

// Reads the object that comes next, in any member order, calling read(i) for a member named
// keys[i] (a repeated member is read again and replaces the first) and skipping unknown members.
// An InputError a reader throws is kept for require(); syntax errors pass through at once.
template <std::size_t N, typename Read>
ObjectMembers<N> read_members(JsonCursor& in, const std::array<std::string_view, N>& keys, Read&& read) {
  static_assert(N <= 32);
  ObjectMembers<N> members;
  in.begin_object();
  std::size_t expected = 0;  // writers emit members in order: try the one after the last first
  while (in.next_member()) {
    const std::string& key = in.key();
    std::size_t i = 0;
    for (; i < N; ++i) {
      const std::size_t candidate = (expected + i) % N;
      if (keys[candidate] == key) {
        i = candidate;
        break;
      }
    }
    if (i == N) {
      in.skip_value();
      continue;
    }
    expected = i + 1;
    members.seen_ |= std::uint32_t{1} << i;
    members.errors_[i].reset();
    try {
      read(i);
    } catch (const JsonParseError&) {
      throw;
    } catch (const InputError& e) {
      members.errors_[i] = e;
    }
  }
  return members;
}

// Reads the array that comes next, calling read() for each element; after an element's error the
// rest of the array is skipped and the error rethrown.
template <typename Read>
void read_elements(JsonCursor& in, Read&& read) {
  in.begin_array();
  while (in.next_element()) {
    try {
      read();
    } catch (const JsonParseError&) {
      throw;
    } catch (const InputError&) {
      in.skip_rest_of_array();
      throw;
    }
  }
}

// Reads a whole document with `read`, then checks its end. An error of content is reported only
// once the rest of the document is known to be well-formed.
template <typename Read>
auto read_document(JsonCursor& in, Read&& read) {
  try {
    auto result = read();
    in.finish();
    return result;
  } catch (const JsonParseError&) {
    throw;
  } catch (const InputError&) {
    in.finish();
    throw;
  }
}

}  // namespace zarc
