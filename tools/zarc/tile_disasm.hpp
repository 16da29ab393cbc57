#pragma once
// `zarc disasm --tile N LOWERED.json`: one tile's program from a lowered document, decoded.

#include <cstdint>
#include <string>
#include <string_view>

namespace zarc {

// Decodes the program of `tile` in the "zar21-lowered" document `text` (read from `source`): each
// exchange step with its epoch's cost, the groups the tile sends or receives in, and its row word by
// word; each compute step with every field; each idle step. Fields carry their names in the
// lowered format. Only the tile's own program and groups are kept while parsing, so large documents
// need little memory. Throws InputError for a malformed document or a tile it has no program for.
std::string disassemble_tile(std::string_view text, const std::string& source, std::uint16_t tile);

}  // namespace zarc
