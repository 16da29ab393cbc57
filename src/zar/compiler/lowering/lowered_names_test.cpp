/*
 * Checks that the texts of exchange addressing modes and of lowered tile step kinds map to their
 * values and back. It also checks that near-miss texts (empty, wrong case, a prefix, a trailing
 * space) parse to no value.
 */
#include "zar/compiler/lowering/lowered_names.hpp"

#include <gtest/gtest.h>

namespace zar {
namespace {

// The names are the lowered format's texts; every one reads back as its own value.
TEST(LoweredNames, RoundTrip) {
  EXPECT_EQ(exchange_addressing_name(ExchangeAddressing::Relative), "Relative");
  EXPECT_EQ(exchange_addressing_name(ExchangeAddressing::Absolute), "Absolute");
  for (auto a : {ExchangeAddressing::Relative, ExchangeAddressing::Absolute})
    EXPECT_EQ(parse_exchange_addressing(exchange_addressing_name(a)), a);

  // The steps and their expected names line up by position, so index i pairs the kind of steps[i]
  // with names[i].
  const LoweredTileStep steps[] = {
      {LoweredTileStep::Exchange{}}, {LoweredTileStep::Compute{}}, {LoweredTileStep::IdleCompute{}}};
  const std::string_view names[] = {"Exchange", "Compute", "IdleCompute"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lowered_step_kind_name(lowered_step_kind(steps[i])), names[i]);
    EXPECT_EQ(parse_lowered_step_kind(names[i]), lowered_step_kind(steps[i]));
  }
  // Each bad text must fail both parsers: matching is exact and case-sensitive, with no trimming
  // and no prefix matches.
  for (std::string_view bad : {"", "absolute", "Idle", "Compute "}) {
    EXPECT_EQ(parse_exchange_addressing(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_lowered_step_kind(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zar
