/*
 * Unit tests for the core helpers: the display and debug texts of CompileError, including how it
 * wraps an exchange error; the ZAR_TRY and ZAR_TRY_ASSIGN macros returning either error type from
 * a Result function; the overflow reporting of the checked arithmetic helpers; and the debug texts
 * and ordering of the identifier types.
 */
#include <gtest/gtest.h>

#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/core/debug.hpp"
#include "zar/compiler/core/error.hpp"
#include "zar/compiler/core/ids.hpp"

namespace zar {
namespace {

TEST(CompileError, DisplayAndDebugTexts) {
  EXPECT_EQ(CompileError::graph("graph has no outputs").to_string(), "invalid graph: graph has no outputs");
  EXPECT_EQ(CompileError::memory("address overflow").to_string(), "SRAM allocation failed: address overflow");
  CompileError exchange = exchange::ExchangeError::tile(5);
  EXPECT_EQ(exchange.to_string(), "exchange lowering failed: logical tile 5 is out of range");
  // The debug text passes the message through debug_quote, so the inner double quotes come out
  // escaped while the whole message is wrapped in a new pair.
  EXPECT_EQ(CompileError::graph("a \"b\"").debug_string(), "Graph(\"a \\\"b\\\"\")");
  EXPECT_EQ(CompileError::memory("m").debug_string(), "Memory(\"m\")");
  EXPECT_EQ(exchange.debug_string(), "Exchange(Tile(5))");
  EXPECT_EQ(fmt::format("{}", CompileError::graph("x")), "invalid graph: x");
}

// An ExchangeError returned from a function whose Result holds a CompileError reaches the caller
// through the implicit CompileError constructor, which the test below checks keeps the exchange
// error intact.
exchange::Result<int> exchange_fails() { return std::unexpected(exchange::ExchangeError::count(0)); }
Result<int> doubled(Result<int> in) {
  ZAR_TRY_ASSIGN(int v, in);
  return 2 * v;
}
Result<void> propagates_exchange() {
  ZAR_TRY(exchange_fails());
  return {};
}

TEST(CompileError, PropagationMacrosCarryBothErrorTypes) {
  EXPECT_EQ(*doubled(21), 42);
  EXPECT_EQ(doubled(graph_error("bad")).error(), CompileError::graph("bad"));
  auto r = propagates_exchange();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_exchange());
  EXPECT_EQ(r.error().exchange_error(), exchange::ExchangeError::count(0));
}

TEST(Checked, ReportsOverflowOnly) {
  EXPECT_EQ(checked_add<std::uint32_t>(0xFFFFFFF0u, 0x10u), std::nullopt);
  EXPECT_EQ(checked_add<std::uint32_t>(1u, 2u), 3u);
  EXPECT_EQ(checked_mul<std::size_t>(SIZE_MAX / 2 + 1, 2), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint32_t>(1u, 2u), std::nullopt);
  // 65536 is one past the largest uint16_t, so the narrowing is refused, while 65535 still fits
  // and comes back unchanged.
  EXPECT_EQ(checked_narrow<std::uint16_t>(std::size_t{65536}), std::nullopt);
  EXPECT_EQ(checked_narrow<std::uint16_t>(std::size_t{65535}), 65535);
}

TEST(Ids, DebugTextsAndOrder) {
  EXPECT_EQ(fmt::format("{}", TensorId{3}), "TensorId(3)");
  EXPECT_EQ(debug_string(OpId{2}), "OpId(2)");
  EXPECT_LT(TensorId{1}, TensorId{2});
  EXPECT_EQ(kLiveForever, SIZE_MAX);
}

}  // namespace
}  // namespace zar
