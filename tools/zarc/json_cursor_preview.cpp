// Previews of values where a reader expected another kind: the value is consumed (a container's
// text kept while it is skipped) and shown as JsonNode's messages show it.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "echo.hpp"
#include "json_cursor.hpp"

namespace zarc {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string JsonCursor::number_preview(const Number& n) const {
  switch (n.type) {
    case Number::Type::Unsigned: return std::to_string(n.unsigned_value);
    case Number::Type::Negative: return std::to_string(n.signed_value);
    case Number::Type::Float: return nlohmann::json(n.float_value).dump();
  }
  return {};
}

// Consumes the value that comes next and returns its preview, as JsonNode's messages show it.
std::string JsonCursor::consume_preview() {
  const int c = value_start();
  if (c == '"') {
    std::string text;
    lex_string(&text);
    return quote(text);
  }
  if (c == '-' || is_digit(c)) {
    lex_number(token_);
    return number_preview(convert_number(token_));
  }
  if (c != '{' && c != '[') {
    const std::string_view literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
    lex_literal(literal);
    return std::string(literal);
  }
  // A container: its text is kept while it is skipped (and checked), then previewed.
  captured_.clear();
  capturing_ = true;
  capture_from_ = next_;
  try {
    skip_value();
  } catch (...) {
    capturing_ = false;
    throw;
  }
  captured_.append(capture_from_, next_);
  capturing_ = false;
  std::string raw = std::move(captured_);
  captured_ = {};
  return preview_json_text(raw, kEchoLimit);
}

std::string preview_json_text(std::string_view raw, std::size_t limit) {
  using Member = std::pair<std::string, std::size_t>;
  struct Frame {
    bool array;
    std::size_t next;  // arrays: the offset of the rest; objects: the index of the next member
    bool first = true;
    std::vector<Member> members;  // objects: sorted by name, a repeated name keeping its last value
  };
  JsonCursor in(raw, "preview");
  const auto seek = [&](std::size_t offset) { in.next_ = raw.data() + offset; };
  const auto at = [&] { return static_cast<std::size_t>(in.next_ - raw.data()); };
  // The members of the object at the cursor, each with the offset of its value.
  const auto members_of = [&] {
    std::vector<Member> members;
    in.open(false);
    while (in.next_member()) {
      std::string key = in.key();
      in.skip_whitespace();
      members.emplace_back(std::move(key), at());
      in.skip_value();
    }
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.first < b.first; });
    std::vector<Member> unique;
    for (std::size_t i = 0; i < members.size(); ++i)
      if (i + 1 == members.size() || members[i + 1].first != members[i].first) unique.push_back(std::move(members[i]));
    return unique;
  };

  // The walk of preview() in echo.cpp, over text instead of a tree.
  std::string out;
  std::vector<Frame> stack;
  std::optional<std::size_t> current = 0;
  while (out.size() <= limit) {
    if (current) {
      seek(*current);
      const int c = in.value_start();
      if (c == '[') {
        out += '[';
        stack.push_back({true, at() + 1, true, {}});
      } else if (c == '{') {
        out += '{';
        stack.push_back({false, 0, true, members_of()});
      } else if (c == '"') {
        std::string text;
        in.lex_string(&text);
        out += quote(text, limit - std::min(limit, out.size()));
      } else {
        out += in.consume_preview();
      }
      current.reset();
    }
    if (stack.empty()) return out;
    Frame& frame = stack.back();
    if (frame.array) {
      seek(frame.next);
      in.skip_whitespace();
      if (in.peek_byte() == ']') {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (!frame.first) {
        out += ',';
        ++in.next_;  // the comma
        in.skip_whitespace();
      }
      frame.first = false;
      current = at();
      in.skip_value();
      frame.next = at();
    } else {
      if (frame.next == frame.members.size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (!frame.first) out += ',';
      frame.first = false;
      out += quote(frame.members[frame.next].first, limit) + ':';
      current = frame.members[frame.next].second;
      ++frame.next;
    }
  }
  return end_preview(std::move(out), limit);
}
}  // namespace zarc
