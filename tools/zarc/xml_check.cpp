/*
 * Checks in one left-to-right pass that a string holds exactly one XML element, optionally
 * preceded by an "<?xml ... ?>" declaration. xml_problem moves a cursor `at` through the input,
 * first over a run of text up to the next '<' and then over one comment or tag. It keeps a stack
 * of open tag names as views into `xml` and a flag set once the root element has closed. Text runs
 * and attribute values both go through entities_ok. The first problem found is returned together
 * with the byte offset of the cursor, and success is signalled by an empty string.
 */
#include "xml_check.hpp"

#include <cctype>
#include <vector>

namespace zarc::testing {

namespace {

// Used for both tag and attribute names, and it applies no separate rule for the first character,
// so a name such as "1a" or "-x" is accepted; the cast keeps negative chars out of isalnum.
bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' || c == '.';
}

// Checks that every '&' of `text` starts an entity.
bool entities_ok(std::string_view text) {
  // Each search resumes one past the previous '&', so "&amp;&lt;" checks both entities; the entity
  // ends at the first ';' after the '&', even when that ';' lies far away in plain text.
  for (std::size_t i = text.find('&'); i != std::string_view::npos; i = text.find('&', i + 1)) {
    const std::size_t end = text.find(';', i);
    if (end == std::string_view::npos) return false;
    std::string_view entity = text.substr(i + 1, end - i - 1);
    if (entity == "amp" || entity == "lt" || entity == "gt" || entity == "quot" || entity == "apos") continue;
    // Named entities other than the five XML ones, such as "nbsp", fail here, as does a bare
    // "&#;".
    if (entity.size() < 2 || entity[0] != '#') return false;
    const bool hex = entity[1] == 'x';
    // Only a lowercase 'x' selects hex, so "&#x;" fails here for having no digits, while "&#X41;"
    // is read as decimal and then fails on the 'X'.
    if (entity.size() == (hex ? 2u : 1u)) return false;
    for (char c : entity.substr(hex ? 2 : 1))
      if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
        return false;
  }
  // Text that contains no '&' passes without any further check.
  return true;
}

}  // namespace

std::string xml_problem(std::string_view xml, std::map<std::string, int>* counts) {
  std::size_t at = 0;
  // The lambda captures `at` by reference, so each message reports the cursor at that moment; for
  // attribute errors this is the start of the tag, not of the attribute.
  auto where = [&] { return " at byte " + std::to_string(at); };
  // A declaration is recognised only at byte 0 and is skipped whole, without looking inside it.
  if (xml.starts_with("<?xml")) {
    at = xml.find("?>");
    if (at == std::string_view::npos) return "unterminated declaration";
    at += 2;
  }
  std::vector<std::string_view> open;
  bool root_done = false;
  while (true) {
    const std::size_t lt = xml.find('<', at);
    const std::string_view text = xml.substr(at, lt == std::string_view::npos ? std::string_view::npos : lt - at);
    // Non-whitespace outside every open element is rejected both before the root and after it;
    // entities are checked in all text.
    if ((open.empty() && text.find_first_not_of(" \n\r\t") != std::string_view::npos) || !entities_ok(text))
      return "bad text" + where();
    if (lt == std::string_view::npos) break;
    at = lt;
    if (xml.substr(at).starts_with("<!--")) {
      const std::size_t end = xml.find("-->", at);
      if (end == std::string_view::npos) return "unterminated comment" + where();
      at = end + 3;
      continue;
    }
    // A '<' as the last byte is not a closing tag and leaves an empty name, which is then reported
    // as a missing tag name.
    const bool closing = at + 1 < xml.size() && xml[at + 1] == '/';
    std::size_t i = at + (closing ? 2 : 1);
    const std::size_t name_start = i;
    while (i < xml.size() && name_char(xml[i])) ++i;
    const std::string_view name = xml.substr(name_start, i - name_start);
    // This also rejects "<!DOCTYPE", "<?pi" after the start, and "< a>".
    if (name.empty()) return "missing tag name" + where();
    if (closing) {
      while (i < xml.size() && std::isspace(static_cast<unsigned char>(xml[i]))) ++i;
      if (i >= xml.size() || xml[i] != '>') return "bad closing tag" + where();
      // A closing tag must match the innermost open tag: in "<a><b></a>" it is </a> that fails,
      // because "b" is on top of the stack.
      if (open.empty() || open.back() != name) return "mismatched </" + std::string(name) + ">" + where();
      open.pop_back();
      if (open.empty()) root_done = true;
      at = i + 1;
      continue;
    }
    if (root_done) return "second root element" + where();
    // Attributes: name="value" separated by white space, then '>' or '/>'.
    while (true) {
      // `before` marks where the previous name or quoted value ended; `<a x="1"y="2">` fails
      // because no white space came between them.
      const std::size_t before = i;
      while (i < xml.size() && std::isspace(static_cast<unsigned char>(xml[i]))) ++i;
      if (i >= xml.size()) return "unterminated tag" + where();
      if (xml[i] == '>' || xml.substr(i).starts_with("/>")) break;
      if (i == before) return "attributes need white space between them" + where();
      const std::size_t attribute = i;
      while (i < xml.size() && name_char(xml[i])) ++i;
      // The '=' and the double quote must follow the name directly, so single quotes or spaces
      // around '=' count as a bad attribute.
      if (i == attribute || i + 1 >= xml.size() || xml[i] != '=' || xml[i + 1] != '"') return "bad attribute" + where();
      const std::size_t end = xml.find('"', i + 2);
      if (end == std::string_view::npos) return "unterminated attribute" + where();
      const std::string_view value = xml.substr(i + 2, end - i - 2);
      // A '>' inside a value is accepted; a '<' is not.
      if (value.find('<') != std::string_view::npos || !entities_ok(value)) return "bad attribute value" + where();
      i = end + 1;
    }
    // Elements are counted as their start tags are accepted, so when a later problem is found the
    // map still holds every element counted up to that point.
    if (counts != nullptr) ++(*counts)[std::string(name)];
    // Here `xml[i]` is either '>' or the '/' that begins "/>".
    if (xml[i] == '>') {
      open.push_back(name);
      at = i + 1;
    } else {
      // A self-closing element with nothing open is the entire root element.
      if (open.empty()) root_done = true;
      at = i + 2;
    }
  }
  // Only the innermost unclosed tag is named.
  if (!open.empty()) return "unclosed <" + std::string(open.back()) + ">";
  // This covers empty input and input that holds only white space or comments.
  if (!root_done) return "no root element";
  return "";
}

}  // namespace zarc::testing
