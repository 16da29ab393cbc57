#pragma once
// Decoding exchange instruction words: the inverse of the encoders in words.hpp. A decoded word
// names its kind, carries its fields as the encoders take them, and its cycle advance.

#include <cstdint>
#include <string_view>

namespace zar::exchange {

// The kinds of word a row can hold. `Zero` is the padding after a row's return word; `Unknown`
// is any other word that matches no encoding (it has no timed meaning).
enum class InstructionKind : std::uint8_t { Entry, Return, Delay, PicDelay, XpicDelay, Send, SendOff, Zero, Unknown };

struct DecodedInstruction {
  std::uint32_t word = 0;
  InstructionKind kind = InstructionKind::Unknown;
  // Cycles the word advances the tile's event timeline (instruction_advance).
  std::uint32_t advance = 0;
  // Delay: `cycles`. PIC and XPIC delays: `a`, `b`, `c`. Send and send-off: `count_minus_one`,
  // `base_word`, `direction`. Fields of other kinds stay 0.
  std::uint32_t cycles = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
  std::uint32_t count_minus_one = 0;
  std::uint32_t base_word = 0;
  std::uint32_t direction = 0;

  bool operator==(const DecodedInstruction&) const = default;
};

// Decodes one word. The patterns are tried in the order instruction_advance uses, so the kind
// agrees with the advance for every word. Never fails: a word of no kind decodes as Unknown.
constexpr DecodedInstruction decode_instruction(std::uint32_t word) {
  DecodedInstruction d;
  d.word = word;
  if (word == 0x41800003u) {
    d.kind = InstructionKind::Entry;
  } else if (word == 0x43A00000u) {
    d.kind = InstructionKind::Return;
  } else if (word == 0) {
    d.kind = InstructionKind::Zero;
  } else if ((word & 0xFFF80000u) == 0x40A00000u) {
    d.kind = InstructionKind::Delay;
    d.cycles = word & 0x7FFFFu;
    d.advance = d.cycles + 1;
  } else if ((word & 0xFC000000u) == 0x60000000u) {
    d.kind = InstructionKind::PicDelay;
    d.a = (word >> 19) & 0x7Fu;
    d.b = (word >> 18) & 1u;
    d.c = word & 0x3FFFFu;
    d.advance = d.a + 1;
  } else if ((word & 0xFC000000u) == 0x64000000u) {
    d.kind = InstructionKind::XpicDelay;
    d.a = (word >> 14) & 0xFFFu;
    d.b = (word >> 13) & 1u;
    d.c = word & 0x1FFFu;
    d.advance = d.a + 1;
  } else if ((word & 0xF8000000u) == 0x78000000u) {
    d.kind = InstructionKind::Send;
    d.count_minus_one = (word >> 21) & 0x3Fu;
    d.base_word = (word >> 3) & 0x3FFFFu;
    d.direction = word & 7u;
    d.advance = d.count_minus_one + 1;
  } else if ((word & 0xF8000000u) == 0x70000000u) {
    // Bit 20 is always 0 in an encoded send-off; the advance ignores it, and so does the decoder.
    d.kind = InstructionKind::SendOff;
    d.count_minus_one = ((word >> 21) & 0x3Fu) | (((word >> 14) & 0x3Fu) << 6);
    d.base_word = (word >> 3) & 0x7FFu;
    d.direction = word & 7u;
    d.advance = d.count_minus_one + 1;
  }
  return d;
}

// Returns the lower-case name of a kind: "entry", "return", "delay", "pic-delay", "xpic-delay",
// "send", "send-off", "zero" or "other".
std::string_view instruction_kind_name(InstructionKind kind);

}  // namespace zar::exchange
