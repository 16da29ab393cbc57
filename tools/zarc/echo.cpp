#include "echo.hpp"

#include <fmt/format.h>

#include <vector>

namespace zarc {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one
// (a stray continuation byte, a truncated, overlong or surrogate sequence, or a code point past
// U+10FFFF). Sets `code_point`.
std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t cp = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  code_point = cp;
  return length;
}

// Appends `text` escaped, consuming at most `limit` bytes of it, never half a character. Returns
// the bytes consumed. C1 controls and the Unicode line and paragraph separators are escaped too:
// terminals and editors treat them as controls or line breaks. Bytes that are not UTF-8 (possible
// in arguments) are written as \xHH.
std::size_t append_escaped(std::string& out, std::string_view text, std::size_t limit, bool escape_quotes) {
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    std::string piece;
    if (c < 0x80) {
      switch (c) {
        case '\n': piece = "\\n"; break;
        case '\r': piece = "\\r"; break;
        case '\t': piece = "\\t"; break;
        case '\b': piece = "\\b"; break;
        case '\f': piece = "\\f"; break;
        case '"': piece = escape_quotes ? "\\\"" : "\""; break;
        case '\\': piece = escape_quotes ? "\\\\" : "\\"; break;
        default: piece = c < 0x20 || c == 0x7F ? fmt::format("\\u{:04x}", c) : std::string(1, static_cast<char>(c));
      }
    } else {
      char32_t cp = 0;
      length = utf8_sequence(text.substr(at), cp);
      if (length == 0) {
        length = 1;
        piece = fmt::format("\\x{:02x}", c);
      } else if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {
        piece = fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
      } else {
        piece.assign(text.substr(at, length));
      }
    }
    if (at + length > limit) break;
    out += piece;
    at += length;
  }
  return at;
}

void append_cut_marker(std::string& out, std::size_t remaining) {
  if (remaining > 0) fmt::format_to(std::back_inserter(out), "...({} more bytes)", remaining);
}

bool is_identifier(std::string_view key) {
  if (key.empty() || key.size() > kEchoLimit) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

std::string quote(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  const std::size_t consumed = append_escaped(out, text, limit, true);
  out += '"';
  append_cut_marker(out, text.size() - consumed);
  return out;
}

std::string one_line(std::string_view text, std::size_t limit) {
  std::string out;
  const std::size_t consumed = append_escaped(out, text, limit, false);
  append_cut_marker(out, text.size() - consumed);
  return out;
}

std::string member_path(std::string_view path, std::string_view key) {
  if (is_identifier(key)) return fmt::format("{}.{}", path, key);
  return fmt::format("{}[{}]", path, quote(key));
}

std::string preview(const nlohmann::json& value, std::size_t limit) {
  using json = nlohmann::json;
  struct Frame {
    const json* container;
    json::const_iterator next;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  const json* current = &value;
  while (out.size() <= limit) {
    if (current != nullptr) {
      if (current->is_structured()) {
        out += current->is_array() ? '[' : '{';
        stack.push_back({current, current->cbegin(), true});
      } else if (current->is_string()) {
        out += quote(current->get_ref<const std::string&>(), limit - std::min(limit, out.size()));
      } else {
        out += current->dump();  // a scalar: no recursion
      }
      current = nullptr;
    }
    if (stack.empty()) return out;
    Frame& frame = stack.back();
    if (frame.next == frame.container->cend()) {
      out += frame.container->is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (!frame.first) out += ',';
    frame.first = false;
    if (frame.container->is_object()) out += quote(frame.next.key(), limit) + ':';
    current = &*frame.next;
    ++frame.next;
  }
  return end_preview(std::move(out), limit);
}

std::string end_preview(std::string out, std::size_t limit) {
  std::size_t cut = std::min(limit, out.size());
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "...";
}

}  // namespace zarc
