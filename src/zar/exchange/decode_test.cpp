/*
 * Checks decode_instruction against the encoders of words.hpp in two ways. First, a table of
 * chosen words spells out every decoded field. Then a seeded sweep of 400,000 words compares each
 * advance with instruction_advance and re-encodes the decoded fields through reencode, so a field
 * taken from the wrong bits comes back as a different word.
 */
#include "zar/exchange/decode.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zar/exchange/words.hpp"

namespace zar::exchange {
namespace {

// Re-encodes a decoded word from its fields with the encoders of words.hpp.
std::uint32_t reencode(const DecodedInstruction& d) {
  // Unknown falls through to return the word unchanged, so its round trip holds trivially and only
  // its advance is tested.
  switch (d.kind) {
    case InstructionKind::Entry: return ENTRY_WORD;
    case InstructionKind::Return: return RETURN_WORD;
    case InstructionKind::Zero: return 0;
    case InstructionKind::Delay: return delay(d.cycles);
    case InstructionKind::PicDelay: return delay_pic(d.a, d.b, d.c);
    case InstructionKind::XpicDelay: return delay_xpic(d.a, d.b, d.c);
    case InstructionKind::Send: return *encode_send(d.count_minus_one, d.direction, d.base_word);
    case InstructionKind::SendOff: return send_off(d.count_minus_one, d.direction, d.base_word);
    case InstructionKind::Unknown: break;
  }
  return d.word;
}

// Example: encode_send(3, 1, 0x400) puts 3 at bit 21 and 0x400 at bit 3 under the 0x78000000
// prefix, giving 0x78602001 with advance 3 + 1 = 4.
TEST(DecodeInstruction, EncodedWordsDecodeToTheirFields) {
  struct Case {
    std::uint32_t word;
    // Unnamed fields stay 0 and the defaulted equality compares all of them, so each case also
    // checks that the other kinds' fields stay 0.
    DecodedInstruction expected;
  } cases[] = {
      {ENTRY_WORD, {.word = ENTRY_WORD, .kind = InstructionKind::Entry}},
      {RETURN_WORD, {.word = RETURN_WORD, .kind = InstructionKind::Return}},
      {0, {.word = 0, .kind = InstructionKind::Zero}},
      {0x40C00000, {.word = 0x40C00000, .kind = InstructionKind::Unknown}},
      {delay(139), {.word = delay(139), .kind = InstructionKind::Delay, .advance = 140, .cycles = 139}},
      {delay_pic(47, 0, 0x14005),
       {.word = delay_pic(47, 0, 0x14005), .kind = InstructionKind::PicDelay, .advance = 48, .a = 47, .c = 0x14005}},
      {delay_pic(0x7F, 1, 0x3FFFF),
       {.word = 0x63FFFFFF, .kind = InstructionKind::PicDelay, .advance = 128, .a = 0x7F, .b = 1, .c = 0x3FFFF}},
      {delay_xpic(0x70, 0, 1410),
       {.word = delay_xpic(0x70, 0, 1410), .kind = InstructionKind::XpicDelay, .advance = 113, .a = 0x70, .c = 1410}},
      {*encode_send(3, 1, 0x400),
       {.word = 0x78602001,
        .kind = InstructionKind::Send,
        .advance = 4,
        .count_minus_one = 3,
        .base_word = 0x400,
        .direction = 1}},
      {send_off(4083, 3, 0),
       {.word = send_off(4083, 3, 0),
        .kind = InstructionKind::SendOff,
        .advance = 4084,
        .count_minus_one = 4083,
        .direction = 3}},
  };
  for (const Case& c : cases) {
    // {:#010x} prints the word as 0x and eight hex digits, so a failure names its word.
    SCOPED_TRACE(fmt::format("{:#010x}", c.word));
    EXPECT_EQ(decode_instruction(c.word), c.expected);
  }
}

// Over a spread of words of every pattern: the decoded advance is instruction_advance, and
// encoding the decoded fields gives the word back (a send-off without its unused bit 20).
TEST(DecodeInstruction, RoundTripsEveryKind) {
  std::uint32_t seen[9] = {};
  // A fixed seed and a 64-bit linear congruential step make every run draw the same words, taken
  // from the state's high 32 bits.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 400'000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    std::uint32_t word = static_cast<std::uint32_t>(state >> 32);
    // Steer most samples into the patterns the encoders produce.
    switch (i % 6) {
      // Each case keeps random low bits under one kind's prefix; only the raw samples, where i % 6
      // == 5, can give Unknown.
      case 0: word = 0x40A00000u | (word & 0x7FFFFu); break;
      case 1: word = 0x60000000u | (word & 0x3FFFFFFu); break;
      case 2: word = 0x64000000u | (word & 0x3FFFFFFu); break;
      case 3: word = 0x78000000u | (word & 0x7FFFFFFu); break;
      case 4: word = 0x70000000u | (word & 0x7FFFFFFu); break;
      default: break;
    }
    const DecodedInstruction d = decode_instruction(word);
    ++seen[static_cast<int>(d.kind)];
    ASSERT_EQ(d.advance, instruction_advance(word)) << fmt::format("{:#010x}", word);
    // The decoder ignores send-off bit 20, so re-encoding cannot restore it and the expected word
    // clears it.
    const std::uint32_t expected = d.kind == InstructionKind::SendOff ? word & ~0x00100000u : word;
    ASSERT_EQ(reencode(d), expected) << fmt::format("{:#010x}", word);
  }
  // Entry, Return and Zero are single words that a random sweep rarely hits; the table test covers
  // them.
  for (const InstructionKind kind : {InstructionKind::Delay, InstructionKind::PicDelay, InstructionKind::XpicDelay,
                                     InstructionKind::Send, InstructionKind::SendOff, InstructionKind::Unknown}) {
    EXPECT_GT(seen[static_cast<int>(kind)], 0u) << instruction_kind_name(kind);
  }
}

}  // namespace
}  // namespace zar::exchange
