#include "disasm.hpp"

#include <fmt/format.h>

#include "zar/exchange/words.hpp"

namespace zarc {

DecodedWord decode_word(std::uint32_t w) {
  DecodedWord d{w, "other", "", zar::exchange::instruction_advance(w)};
  if (w == zar::exchange::ENTRY_WORD) {
    d.kind = "entry";
  } else if (w == zar::exchange::RETURN_WORD) {
    d.kind = "return";
  } else if (w == 0) {
    d.kind = "zero";
  } else if ((w & 0xFFF80000u) == 0x40A00000u) {
    d.kind = "delay";
    d.fields = fmt::format("cycles={}", w & 0x7FFFFu);
  } else if ((w & 0xFC000000u) == 0x60000000u) {
    d.kind = "pic-delay";
    d.fields = fmt::format("a={} b={} c=0x{:x}", (w >> 19) & 0x7Fu, (w >> 18) & 1u, w & 0x3FFFFu);
  } else if ((w & 0xFC000000u) == 0x64000000u) {
    d.kind = "xpic-delay";
    d.fields = fmt::format("a={} b={} c=0x{:x}", (w >> 14) & 0xFFFu, (w >> 13) & 1u, w & 0x1FFFu);
  } else if ((w & 0xF8000000u) == 0x78000000u) {
    d.kind = "send";
    d.fields = fmt::format("count={} base_word=0x{:x} direction={}", ((w >> 21) & 0x3Fu) + 1, (w >> 3) & 0x3FFFFu, w & 7u);
  } else if ((w & 0xF8000000u) == 0x70000000u) {
    d.kind = "send-off";
    std::uint32_t count_minus_one = ((w >> 21) & 0x3Fu) | (((w >> 14) & 0x3Fu) << 6);
    d.fields = fmt::format("count={} base_word=0x{:x} direction={}", count_minus_one + 1, (w >> 3) & 0x7FFu, w & 7u);
  }
  return d;
}

std::string disassemble(std::span<const std::uint32_t> words) {
  std::string out;
  std::uint64_t cycle = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    DecodedWord d = decode_word(words[i]);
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
