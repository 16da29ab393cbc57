#include "json_cursor.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "echo.hpp"
#include "output_file.hpp"

namespace zarc {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes a string takes as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

const char* kind_name(JsonCursor::Kind kind) {
  switch (kind) {
    case JsonCursor::Kind::Object: return "object";
    case JsonCursor::Kind::Array: return "array";
    case JsonCursor::Kind::String: return "string";
    case JsonCursor::Kind::Number: return "number";
    case JsonCursor::Kind::Boolean: return "boolean";
    case JsonCursor::Kind::Null: return "null";
  }
  return "value";
}

}  // namespace

// Where the bytes come from: nothing beyond the text for a string, chunks of a file otherwise.
class JsonCursor::Input {
 public:
  Input() = default;
  Input(int fd, bool owned, std::string display, std::size_t chunk_bytes)
      : fd_(fd), owned_(owned), display_(std::move(display)) {
    buffer_.resize(chunk_bytes);
  }
  ~Input() {
    if (owned_) ::close(fd_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  bool streaming() const { return fd_ >= 0; }
  // Reads the next chunk; an empty span at the end of the input.
  std::string_view read() {
    if (fd_ < 0 || at_end_) return {};
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_io_error(display_, "cannot read", errno);
      if (n == 0) at_end_ = true;
      return {buffer_.data(), static_cast<std::size_t>(n)};
    }
  }

 private:
  int fd_ = -1;
  bool owned_ = false;
  bool at_end_ = false;
  std::string display_;
  std::vector<char> buffer_;
};

JsonCursor::JsonCursor(std::string_view text, std::string source)
    : input_(std::make_unique<Input>()), source_(std::move(source)) {
  begin_ = next_ = text.data();
  end_ = text.data() + text.size();
  skip_byte_order_mark();
}

JsonCursor::JsonCursor(std::unique_ptr<Input> input, std::string source)
    : input_(std::move(input)), source_(std::move(source)) {
  skip_byte_order_mark();
}

JsonCursor::~JsonCursor() = default;

// A chunk of 1 MiB makes a read cost little per byte and keeps the buffer in the cache hierarchy.
std::unique_ptr<JsonCursor> JsonCursor::open_file(const std::string& path, std::string source,
                                                  std::size_t chunk_bytes) {
  const InputFile file = open_input_file(path);
  auto input = std::make_unique<Input>(file.fd, file.owned, file.display, std::max<std::size_t>(chunk_bytes, 1));
  return std::unique_ptr<JsonCursor>(new JsonCursor(std::move(input), std::move(source)));
}

bool JsonCursor::refill() {
  if (!input_->streaming()) return false;
  if (capturing_) captured_.append(capture_from_, end_);
  base_ += static_cast<std::uint64_t>(end_ - begin_);
  const std::string_view chunk = input_->read();
  begin_ = next_ = chunk.data();
  end_ = chunk.data() + chunk.size();
  capture_from_ = begin_;
  return !chunk.empty();
}

// ---- Errors ----

void JsonCursor::syntax_error(std::uint64_t position) const {
  throw JsonParseError(source_, fmt::format("invalid JSON at byte {}", position));
}

void JsonCursor::parse_error(std::string_view what) const {
  throw JsonParseError(source_, fmt::format("{}: {}", bounded_path(path()), what));
}

std::string JsonCursor::path() const {
  std::string out = "$";
  for (std::size_t i = 0; i < depth_; ++i) {
    const Frame& f = frames_[i];
    if (f.array) {
      fmt::format_to(std::back_inserter(out), "[{}]", f.index);
    } else {
      out = member_path(out, f.key);
    }
  }
  return out;
}

void JsonCursor::fail(std::string_view what, std::string_view member) const {
  throw InputError(path() + std::string(member), std::string(what));
}

// The token that a well-formed document cannot have here: the error names the byte after it, or
// the byte where lexing it failed, as parse_json's lexer counts them (the end of the input counts
// as one byte).
void JsonCursor::unexpected_token() {
  const int c = peek_byte();
  if (c == '"') {
    lex_string(nullptr);
  } else if (c == '-' || is_digit(c)) {
    lex_number(token_);
  } else if (c == 't') {
    lex_literal("true");
  } else if (c == 'f') {
    lex_literal("false");
  } else if (c == 'n') {
    lex_literal("null");
  } else {
    syntax_error(offset() + 1);
  }
  syntax_error(offset());
}

// ---- Lexing ----

void JsonCursor::skip_whitespace_slow() {
  for (;;) {
    while (next_ != end_ && (*next_ == ' ' || *next_ == '\n' || *next_ == '\r' || *next_ == '\t')) ++next_;
    if (next_ != end_ || !refill()) return;
  }
}

void JsonCursor::skip_byte_order_mark() {
  if (peek_byte() != 0xEF) return;
  ++next_;
  for (int expected : {0xBB, 0xBF}) {
    if (peek_byte() != expected) syntax_error(offset() + 1);
    ++next_;
  }
}

// Skips white space before a value and returns its first byte; a syntax error if no value starts.
int JsonCursor::value_start() {
  skip_whitespace();
  const int c = peek_byte();
  switch (c) {
    case '{':
    case '[':
    case '"':
    case '-':
    case 't':
    case 'f':
    case 'n': return c;
    default:
      if (is_digit(c)) return c;
      unexpected_token();
  }
}

void JsonCursor::lex_string(std::string* out) {
  ++next_;  // the opening quote
  for (;;) {
    const char* run = next_;
    while (next_ != end_ && kPlainStringByte[static_cast<unsigned char>(*next_)]) ++next_;
    if (out != nullptr) out->append(run, static_cast<std::size_t>(next_ - run));
    const int c = peek_byte();
    if (c < 0x20) syntax_error(offset() + 1);  // a control character, or the end of the input
    if (c == '"') {
      ++next_;
      return;
    }
    if (c == '\\') {
      ++next_;
      lex_escape(out);
    } else if (c >= 0x80) {
      ++next_;
      lex_utf8(c, out);
    }
  }
}

unsigned JsonCursor::lex_hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = peek_byte();
    unsigned digit = 0;
    if (is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      syntax_error(offset() + 1);
    }
    ++next_;
    value = value << 4 | digit;
  }
  return value;
}

void JsonCursor::lex_escape(std::string* out) {
  const int c = peek_byte();
  if (c < 0) syntax_error(offset() + 1);
  ++next_;
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: syntax_error(offset());
  }
  if (c != 'u') {
    if (out != nullptr) *out += plain;
    return;
  }
  char32_t cp = lex_hex4();
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (int expected : {'\\', 'u'}) {
      if (peek_byte() != expected) syntax_error(offset() + 1);
      ++next_;
    }
    const unsigned low = lex_hex4();
    if (low < 0xDC00 || low > 0xDFFF) syntax_error(offset());
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    syntax_error(offset());
  }
  if (out == nullptr) return;
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A well-formed UTF-8 sequence after its lead byte (already consumed), with the byte ranges of
// RFC 3629: no overlong forms, surrogates or code points past U+10FFFF.
void JsonCursor::lex_utf8(int lead, std::string* out) {
  int low = 0x80, high = 0xBF, continuations = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    syntax_error(offset());
  }
  if (out != nullptr) *out += static_cast<char>(lead);
  for (int i = 0; i < continuations; ++i) {
    const int c = peek_byte();
    if (c < (i == 0 ? low : 0x80) || c > (i == 0 ? high : 0xBF)) syntax_error(offset() + 1);
    ++next_;
    if (out != nullptr) *out += static_cast<char>(c);
  }
}

void JsonCursor::lex_literal(std::string_view literal) {
  for (char expected : literal) {
    if (peek_byte() != static_cast<unsigned char>(expected)) syntax_error(offset() + 1);
    ++next_;
  }
}

void JsonCursor::lex_number(std::string& text) {
  text.clear();
  const auto take = [&] {
    text += *next_;
    ++next_;
  };
  const auto digits = [&] {
    while (is_digit(peek_byte())) take();
  };
  const auto required_digit = [&] {
    if (!is_digit(peek_byte())) syntax_error(offset() + 1);
  };
  if (peek_byte() == '-') {
    take();
    required_digit();
  }
  if (peek_byte() == '0') {
    take();
  } else {
    digits();
  }
  if (peek_byte() == '.') {
    take();
    required_digit();
    digits();
  }
  if (const int c = peek_byte(); c == 'e' || c == 'E') {
    take();
    if (const int sign = peek_byte(); sign == '+' || sign == '-') take();
    required_digit();
    digits();
  }
}

// The value of number text as parse_json stores it: an unsigned or a negative 64-bit integer, or
// a double. An integer beyond 64 bits or a number beyond a double is refused.
JsonCursor::Number JsonCursor::convert_number(const std::string& text) const {
  Number n{};
  const char* first = text.data();
  const char* last = first + text.size();
  const bool integer = text.find_first_of(".eE") == std::string::npos;
  if (integer) {
    if (text[0] != '-') {
      if (std::from_chars(first, last, n.unsigned_value).ec == std::errc()) {
        n.type = Number::Type::Unsigned;
        return n;
      }
    } else if (std::from_chars(first, last, n.signed_value).ec == std::errc()) {
      n.type = Number::Type::Negative;
      return n;
    }
  }
  n.type = Number::Type::Float;
  // from_chars leaves the value alone when it is out of range; strtod gives the same rounding and
  // tells an underflow (zero or a subnormal) from an overflow (infinity).
  if (std::from_chars(first, last, n.float_value).ec != std::errc()) n.float_value = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(n.float_value)) parse_error(fmt::format("number {} is out of range", one_line(text, kEchoLimit)));
  // Rounding an integer too large for 64 bits would silently change an id or an address.
  if (integer) parse_error(fmt::format("integer {} does not fit 64 bits", one_line(text, kEchoLimit)));
  return n;
}

// ---- Structure ----

JsonCursor::Kind JsonCursor::peek() {
  switch (value_start()) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Boolean;
    case 'n': return Kind::Null;
    default: return Kind::Number;
  }
}

void JsonCursor::open(bool array) {
  if (depth_ >= kMaxJsonDepth) parse_error(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  ++next_;
  // Frames are kept for reuse: their key strings keep their buffers.
  if (depth_ == frames_.size()) frames_.emplace_back();
  Frame& f = frames_[depth_++];
  f.array = array;
  f.first = true;
  f.index = 0;
  f.key.clear();
}

void JsonCursor::begin_object() {
  const Kind kind = peek();
  if (kind != Kind::Object) {
    skip_value();
    fail(fmt::format("expected an object, found {}", kind_name(kind)));
  }
  open(false);
}

void JsonCursor::begin_array() {
  const Kind kind = peek();
  if (kind != Kind::Array) {
    skip_value();
    fail(fmt::format("expected an array, found {}", kind_name(kind)));
  }
  open(true);
}

bool JsonCursor::next_member() {
  Frame& f = frames_[depth_ - 1];
  skip_whitespace();
  int c = peek_byte();
  if (c == '}') {
    ++next_;
    --depth_;
    return false;
  }
  if (f.first) {
    f.first = false;
  } else {
    if (c != ',') unexpected_token();
    ++next_;
    skip_whitespace();
    c = peek_byte();
  }
  if (c != '"') unexpected_token();
  f.key.clear();
  lex_string(&f.key);
  skip_whitespace();
  if (peek_byte() != ':') unexpected_token();
  ++next_;
  return true;
}

bool JsonCursor::next_element() {
  Frame& f = frames_[depth_ - 1];
  skip_whitespace();
  const int c = peek_byte();
  if (c == ']') {
    ++next_;
    --depth_;
    return false;
  }
  if (f.first) {
    f.first = false;
    return true;
  }
  if (c != ',') unexpected_token();
  ++next_;
  ++f.index;
  return true;
}

void JsonCursor::skip_rest_of_array() {
  while (next_element()) skip_value();
}

void JsonCursor::skip_scalar(int first) {
  if (first == '"') {
    lex_string(nullptr);
  } else if (first == 't') {
    lex_literal("true");
  } else if (first == 'f') {
    lex_literal("false");
  } else if (first == 'n') {
    lex_literal("null");
  } else {
    lex_number(token_);
    convert_number(token_);
  }
}

void JsonCursor::skip_value() {
  const std::size_t depth = depth_;
  for (;;) {
    const int c = value_start();
    if (c == '{' || c == '[') {
      open(c == '[');
    } else {
      skip_scalar(c);
    }
    // Close every finished container down to where the value started; stop at the next value.
    for (;;) {
      if (depth_ == depth) return;
      if (frames_[depth_ - 1].array ? next_element() : next_member()) break;
    }
  }
}

void JsonCursor::finish() {
  skip_whitespace();
  const int c = peek_byte();
  // A zero byte ends the input for parse_json as the end of the text does.
  if (c > 0) unexpected_token();
}

// ---- Scalars ----

std::uint64_t JsonCursor::read_uint(std::uint64_t max) {
  const int c = value_start();
  std::uint64_t value = 0;
  // The common case: a short run of digits inside the chunk.
  const char* digit = next_;
  while (digit != end_ && is_digit(*digit)) ++digit;
  const auto length = static_cast<std::size_t>(digit - next_);
  if (length > 0 && length <= 19 && digit != end_ && *digit != '.' && (*digit | 0x20) != 'e' &&
      (length == 1 || *next_ != '0')) {
    for (; next_ != digit; ++next_) value = value * 10 + static_cast<std::uint64_t>(*next_ - '0');
  } else if (c == '-' || is_digit(c)) {
    lex_number(token_);
    const Number n = convert_number(token_);
    if (n.type == Number::Type::Unsigned) {
      value = n.unsigned_value;
    } else if (n.type != Number::Type::Negative || n.signed_value != 0) {
      fail(fmt::format("expected an unsigned integer, found {}", number_preview(n)));
    }
  } else {
    fail(fmt::format("expected an unsigned integer, found {}", consume_preview()));
  }
  if (value > max) fail(fmt::format("{} is out of range (at most {})", value, max));
  return value;
}

float JsonCursor::read_float() {
  const int c = value_start();
  if (c != '-' && !is_digit(c)) fail(fmt::format("expected a number, found {}", consume_preview()));
  lex_number(token_);
  const Number n = convert_number(token_);
  const double v = n.type == Number::Type::Unsigned   ? static_cast<double>(n.unsigned_value)
                   : n.type == Number::Type::Negative ? static_cast<double>(n.signed_value)
                                                      : n.float_value;
  const auto f = static_cast<float>(v);
  // A double holds every number parse_json accepts; a float holds less.
  if (!std::isfinite(f) || (f == 0.0f && v != 0.0))
    fail(fmt::format("{} does not fit a 32-bit float", number_preview(n)));
  return f;
}

std::string JsonCursor::read_string() {
  if (value_start() != '"') fail(fmt::format("expected a string, found {}", consume_preview()));
  std::string out;
  lex_string(&out);
  return out;
}

bool JsonCursor::read_bool() {
  const int c = value_start();
  if (c != 't' && c != 'f') fail(fmt::format("expected true or false, found {}", consume_preview()));
  lex_literal(c == 't' ? "true" : "false");
  return c == 't';
}

}  // namespace zarc
