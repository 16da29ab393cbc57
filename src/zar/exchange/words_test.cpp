/*
 * Table-driven tests fix the exact bits each encoder produces and the advance that
 * instruction_advance reads back from them. They also check that out-of-range send operands and
 * transfer counts are refused with the expected error text. The last two tests check that
 * set_instruction_advance changes only the advance field, and that a failed rewrite leaves the
 * word unchanged. Every loop sets SCOPED_TRACE, so a failure names its case.
 */
#include "zar/exchange/words.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zar::exchange {
namespace {

TEST(Words, EncodingsAndAdvances) {
  struct Case {
    const char* name;
    std::uint32_t word;
    std::uint32_t expected;
    std::uint32_t advance;
  } cases[] = {
      {"entry", ENTRY_WORD, 0x41800003, 0},
      {"return", RETURN_WORD, 0x43A00000, 0},
      {"zero word", 0, 0, 0},
      {"delay(0)", delay(0), 0x40A00000, 1},
      {"delay(0x7FFFF)", delay(0x7FFFF), 0x40A7FFFF, 524'288},
      {"delay drops high bits", delay(0x80005), 0x40A00005, 6},
      {"delay_xpic(0x70, 0, 0)", delay_xpic(0x70, 0, 0), 0x641C0000, 113},
      {"delay_xpic(0, 0, 0x640)", delay_xpic(0, 0, 0x640), 0x64000640, 1},
      {"delay_xpic(0xFFF, 1, 0x1FFF)", delay_xpic(0xFFF, 1, 0x1FFF), 0x67FFFFFF, 4'096},
      {"delay_pic(0x7F, 1, 0x3FFFF)", delay_pic(0x7F, 1, 0x3FFFF), 0x63FFFFFF, 128},
      {"delay_pic(47, 0, 0)", delay_pic(47, 0, 0), 0x61780000, 48},
      {"encode_send(63, 1, 0)", *encode_send(63, 1, 0), 0x7FE00001, 64},
      {"encode_send(0, 2, 0x3FFFF)", *encode_send(0, 2, 0x3FFFF), 0x781FFFFA, 1},
      {"encode_send(3, 1, 0x400)", *encode_send(3, 1, 0x400), 0x78602001, 4},
      {"send_off(4083, 1, 0)", send_off(4083, 1, 0), 0x766FC001, 4'084},
      {"send_off(0, 3, 0)", send_off(0, 3, 0), 0x70000003, 1},
      {"send_off(4095, 7, 0x7FF)", send_off(4095, 7, 0x7FF), 0x77EFFFFF, 4'096},
      {"send_off drops high bits", send_off(0x1000 | 35, 1, 0x800), send_off(35, 1, 0), 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a mismatch the actual word is printed as 0x-prefixed eight-digit hex, which makes a wrong
    // bit easier to see than a decimal value would.
    EXPECT_EQ(c.word, c.expected) << fmt::format("{:#010x}", c.word);
    // The advance is checked on every row, including the entry, return and zero words, where it
    // must be 0.
    EXPECT_EQ(instruction_advance(c.word), c.advance);
  }
}

TEST(Words, SendFieldsOutOfRangeAreRefused) {
  struct Case {
    std::uint32_t count_minus_one, direction, base_word;
  } cases[] = {{64, 1, 0}, {0, 8, 0}, {0, 1, 0x40000}, {0xFFFFFFFF, 0, 0}};
  // Each of the first three rows exceeds exactly one field limit by one. The last row uses an
  // all-ones count to show that it is refused rather than masked.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("encode_send({}, {}, {:#x})", c.count_minus_one, c.direction, c.base_word));
    const Result<std::uint32_t> word = encode_send(c.count_minus_one, c.direction, c.base_word);
    ASSERT_FALSE(word.has_value());
    EXPECT_EQ(word.error(), ExchangeError::schedule("send instruction operand"));
    // This also fixes the user-facing text that to_string builds from a Schedule error.
    EXPECT_EQ(word.error().to_string(), "exchange schedule is not encodable: send instruction operand");
  }
}

TEST(Words, ValidateCount) {
  EXPECT_TRUE(validate_count(1).has_value());
  EXPECT_TRUE(validate_count(MAX_TRANSFER_WORDS).has_value());
  // 4,148 is also the largest length a receive can encode: the count marker's 12-bit field tops
  // out at 4,095, and 4,095 + 53 = 4,148.
  EXPECT_EQ(MAX_TRANSFER_WORDS, 52u + 4'096u);
  // 4,149 is one past the maximum, and 0 is refused as an empty transfer.
  for (const std::uint32_t bad : {0u, 4'149u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    const Result<void> valid = validate_count(bad);
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error(), ExchangeError::count(bad));
  }
  // The message states the accepted range as inclusive, 1..=4148.
  EXPECT_EQ(validate_count(0).error().to_string(), "exchange count 0 is outside 1..=4148");
}

TEST(Words, SetInstructionAdvanceRewritesOnlyTheAdvance) {
  struct Case {
    const char* name;
    std::uint32_t word;
    std::uint32_t advance;
    std::uint32_t expected;
  } cases[] = {
      {"delay to 1", delay(139), 1, delay(0)},
      {"delay to max", delay(0), 524'288, delay(0x7FFFF)},
      {"PIC keeps b and c", delay_pic(3, 1, 0x14005), 128, delay_pic(0x7F, 1, 0x14005)},
      {"XPIC keeps b and c", delay_xpic(0x70, 1, 0x5B8), 4'096, delay_xpic(0xFFF, 1, 0x5B8)},
      {"XPIC shortened", delay_xpic(199, 0, 2), 56, delay_xpic(55, 0, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t word = c.word;
    // ASSERT stops the case here, so the word checks below never run on a rewrite that failed.
    ASSERT_TRUE(set_instruction_advance(word, c.advance).has_value());
    EXPECT_EQ(word, c.expected);
    // Reading the advance back confirms that the stored field is advance minus one. For example,
    // XPIC 199 set to 56 gives a field of 55.
    EXPECT_EQ(instruction_advance(word), c.advance);
  }
}

TEST(Words, SetInstructionAdvanceFailuresLeaveTheWord) {
  struct Case {
    const char* name;
    std::uint32_t word;
    std::uint32_t advance;
    const char* message;
  } cases[] = {
      {"zero on a delay", delay(5), 0, "zero event advance"},
      {"zero on a send", *encode_send(3, 1, 0), 0, "zero event advance"},
      {"delay overflow", delay(5), 524'289, "delay advance overflow"},
      {"PIC overflow", delay_pic(0x7F, 1, 0x3FFFF), 129, "PIC delay advance overflow"},
      {"XPIC overflow", delay_xpic(0x70, 0, 0), 4'097, "XPIC delay advance overflow"},
      {"send word", *encode_send(3, 1, 0), 2, "first scheduled event is not a delay"},
      {"send-off word", send_off(35, 1, 0), 2, "first scheduled event is not a delay"},
      {"entry word", ENTRY_WORD, 2, "first scheduled event is not a delay"},
  };
  // The zero-advance case on a send word shows that the zero check runs before the word kind is
  // examined. That case therefore reports "zero event advance" rather than "not a delay".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t word = c.word;
    const Result<void> rewritten = set_instruction_advance(word, c.advance);
    ASSERT_FALSE(rewritten.has_value());
    EXPECT_EQ(rewritten.error(), ExchangeError::schedule(c.message));
    // The word must compare equal to its original even for the overflow cases, which fail after
    // the word kind is recognised.
    EXPECT_EQ(word, c.word);
  }
}

}  // namespace
}  // namespace zar::exchange
