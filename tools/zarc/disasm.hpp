#pragma once
// Decoding exchange instruction words into their kind, fields and cycle advance.

#include <cstdint>
#include <span>
#include <string>

#include "json_writer.hpp"

namespace zarc {

struct DecodedWord {
  std::uint32_t word = 0;
  std::string kind;    // "entry", "return", "delay", "pic-delay", "xpic-delay", "send", "send-off", "zero", "other"
  std::string fields;  // e.g. "count=4 base_word=0x14000 direction=1"
  std::uint32_t advance = 0;
};

DecodedWord decode_word(std::uint32_t word);

// One line per word: index, hex word, kind, fields, advance and the cycle at which it issues.
std::string disassemble(std::span<const std::uint32_t> words);

// Writes the words as a JSON array of {word, hex, kind, fields, advance} objects.
void write_decoded(JsonWriter& out, std::span<const std::uint32_t> words);

}  // namespace zarc
