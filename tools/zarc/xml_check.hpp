#pragma once
// Test helper: a small well-formedness check for the XML documents the SVG view writes.

#include <map>
#include <string>
#include <string_view>

namespace zarc::testing {

// Returns "" when `xml` is one well-formed element (after an optional declaration): tags nested
// and closed in order, attribute values quoted, '&' only in known or numeric entities. Otherwise
// returns what is wrong and where. Counts every element by name into `counts` when given.
std::string xml_problem(std::string_view xml, std::map<std::string, int>* counts = nullptr);

}  // namespace zarc::testing
