#pragma once
// What `zarc --version` prints: the tool's version, the commit it was built from, and the name and
// version of every document format it reads or writes.

#include <string>

namespace zarc {

// Two lines without a final newline, e.g.
//   zarc 0.1.0 (commit 1a2b3c4d5e6f)
//   formats: zar21-graph 1, zar21-schedule 1, zar21-lowered 1, zar21-all 1, zar21-reference 1
std::string version_text();

}  // namespace zarc
