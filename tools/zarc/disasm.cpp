/*
 * Turns exchange instruction words into readable form. decode_word asks the library decoder for a
 * word's kind and fields, and both the text listing and the JSON array are built from it. The text
 * listing also keeps a running sum of the advances, so each line shows the cycle at which its word
 * issues.
 */
#include "disasm.hpp"

#include <fmt/format.h>

#include "zar/exchange/decode.hpp"

namespace zarc {

DecodedWord decode_word(std::uint32_t w) {
  using zar::exchange::InstructionKind;
  const zar::exchange::DecodedInstruction d = zar::exchange::decode_instruction(w);
  // The kind name is copied into an owning string, and the advance is taken straight from the
  // decoder. The fields start empty and are filled only for the kinds handled below.
  DecodedWord out{w, std::string(zar::exchange::instruction_kind_name(d.kind)), "", d.advance};
  switch (d.kind) {
    case InstructionKind::Delay: out.fields = fmt::format("cycles={}", d.cycles); break;
    case InstructionKind::PicDelay:
    case InstructionKind::XpicDelay: out.fields = fmt::format("a={} b={} c=0x{:x}", d.a, d.b, d.c); break;
    case InstructionKind::Send:
    case InstructionKind::SendOff:
      out.fields =
          fmt::format("count={} base_word=0x{:x} direction={}", d.count_minus_one + 1, d.base_word, d.direction);
      break;
    // Any other kind keeps an empty fields string.
    default: break;
  }
  return out;
}

std::string disassemble(std::span<const std::uint32_t> words) {
  std::string out;
  std::uint64_t cycle = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    DecodedWord d = decode_word(words[i]);
    // The cycle printed is the one before this word's advance is added. Words with advances 2 and
    // 5 show @0 and @2, and the total line reads 7.
    fmt::format_to(std::back_inserter(out), "  {:>3}  0x{:08x}  {:<10} {:<44} +{:<6} @{}\n", i, d.word, d.kind,
                   d.fields, d.advance, cycle);
    cycle += d.advance;
  }
  fmt::format_to(std::back_inserter(out), "  total advance: {} cycles\n", cycle);
  return out;
}

void write_decoded(JsonWriter& out, std::span<const std::uint32_t> words) {
  out.begin_array();
  for (std::uint32_t w : words) {
    DecodedWord d = decode_word(w);
    out.begin_object()
        .member("word", d.word)
        .member("hex", fmt::format("0x{:08x}", d.word))
        .member("kind", std::string_view(d.kind))
        .member("fields", std::string_view(d.fields))
        .member("advance", d.advance)
        .end_object();
  }
  out.end_array();
}

}  // namespace zarc
