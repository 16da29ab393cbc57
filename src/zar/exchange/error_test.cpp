/*
 * Pins each error kind's discriminant, display text and debug text in one table, then checks that
 * equality looks at both kind and payload.
 */
#include "zar/exchange/error.hpp"

#include <gtest/gtest.h>

namespace zar::exchange {
namespace {

TEST(ExchangeError, DisplayDebugAndDiscriminant) {
  struct Case {
    ExchangeError error;
    std::uint16_t discriminant;
    const char* display;
    const char* debug;
  } cases[] = {
      {ExchangeError::tile(5), 0, "logical tile 5 is out of range", "Tile(5)"},
      {ExchangeError::duplicate_tile(), 1, "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(0), 2, "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::receiver_set(), 3, "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule("too late"), 4, "exchange schedule is not encodable: too late",
       "Schedule(\"too late\")"},
      {ExchangeError::address(1027), 5, "tile address 0x403 is not encodable", "Address(1027)"},
      {ExchangeError::host_packet(), 6, "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const Case& c : cases) {
    // The debug text names the case in a failure.
    SCOPED_TRACE(c.debug);
    // The discriminants 0 to 6 are checked as literal numbers, so renumbering Kind fails here.
    EXPECT_EQ(c.error.discriminant(), c.discriminant);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  EXPECT_EQ(ExchangeError::tile(5), ExchangeError::tile(5));
  EXPECT_NE(ExchangeError::tile(5), ExchangeError::tile(6));
  // Same payload 5 but a different kind: equality must compare kind, not only value.
  EXPECT_NE(ExchangeError::tile(5), ExchangeError::count(5));
}

}  // namespace
}  // namespace zar::exchange
