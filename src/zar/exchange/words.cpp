/*
 * Implements the word helpers that can fail: the transfer-count check, the range-checked send
 * encoder and the in-place rewrite of a delay word's advance. Each one returns an ExchangeError
 * where the header's constexpr encoders would instead mask a field. set_instruction_advance finds
 * the word kind from its opcode bits before it touches any field.
 */
#include "zar/exchange/words.hpp"

namespace zar::exchange {

Result<void> validate_count(std::uint32_t count) {
  // A count of 0 is refused along with one above the maximum, so the accepted range is 1 through
  // MAX_TRANSFER_WORDS inclusive.
  if (count == 0 || count > MAX_TRANSFER_WORDS) return std::unexpected(ExchangeError::count(count));
  return {};
}

Result<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  // Unlike the delay encoders, a send with a truncated count or address would move the wrong
  // data, so out-of-range operands are refused rather than masked.
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFF) {
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  // Example: encode_send(3, 1, 0x400) is 0x78000000 | 0x600000 | 0x2000 | 1 = 0x78602001, which is
  // a 4-word send.
  return 0x78000000u | (count_minus_one << 21) | (base_word << 3) | direction;
}

Result<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
  if (advance == 0) return std::unexpected(ExchangeError::schedule("zero event advance"));
  // Each delay kind stores its advance minus one, so a requested advance of 56 is written as the
  // field value 55.
  const std::uint32_t immediate = advance - 1;
  // The plain delay is matched on a 13-bit opcode before the switch because its top six bits
  // (0x40000000) match no case and would fall through to the not-a-delay error.
  if ((instruction & 0xFFF80000u) == 0x40A00000u) {
    if (immediate > 0x7FFFFu) return std::unexpected(ExchangeError::schedule("delay advance overflow"));
    instruction = (instruction & 0xFFF80000u) | immediate;
    return {};
  }
  switch (instruction & 0xFC000000u) {
    case 0x60000000u:
      if (immediate > 0x7Fu) return std::unexpected(ExchangeError::schedule("PIC delay advance overflow"));
      // The mask 0xFC07FFFF clears only bits 19 to 25, so the PIC delay's b and c fields survive
      // the rewrite.
      instruction = (instruction & 0xFC07FFFFu) | (immediate << 19);
      return {};
    case 0x64000000u:
      if (immediate > 0xFFFu) return std::unexpected(ExchangeError::schedule("XPIC delay advance overflow"));
      instruction = (instruction & 0xFC003FFFu) | (immediate << 14);
      return {};
    default: return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
  }
}

}  // namespace zar::exchange
