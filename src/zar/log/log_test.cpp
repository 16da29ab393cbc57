/*
 * Tests that with no subscriber installed the field lambda never runs, that the capturing
 * subscriber records level, target, message and fields in order, and that the stderr subscriber
 * filters by level.
 */
#include "zar/log/log.hpp"
#include "zar/log/capture.hpp"

#include <gtest/gtest.h>

namespace zar::log {
namespace {

TEST(Log, SilentByDefaultAndFieldsBuiltOnlyWhenEnabled) {
  // The subscriber is process-wide, so it is cleared here in case an earlier test left one
  // installed.
  set_subscriber(nullptr);
  bool built = false;
  emit(Level::Info, "zar_compiler", "nothing", [&] {
    built = true;
    return std::vector<Field>{};
  });
  EXPECT_FALSE(built);
  EXPECT_FALSE(enabled(Level::Error, "zar_compiler"));
}

TEST(Log, CapturingSubscriberRecordsLevelTargetMessageAndFields) {
  auto capture = std::make_shared<CapturingSubscriber>();
  ScopedSubscriber guard(capture);
  emit(Level::Debug, "zar_exchange", "assembled", [] {
    return std::vector<Field>{field("count", 4u), field("name", "x")};
  });
  auto events = capture->with_message("assembled");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Debug);
  EXPECT_EQ(events[0].target, "zar_exchange");
  EXPECT_EQ(events[0].field("count"), "4");
  EXPECT_EQ(events[0].field("name"), "x");
  // Fields are kept in the order the lambda returned them.
  EXPECT_EQ(events[0].fields[0].first, "count");
}

TEST(Log, StderrSubscriberFiltersByLevel) {
  StderrSubscriber info(Level::Info);
  EXPECT_TRUE(info.enabled(Level::Info, "t"));
  // Debug (3) is above the Info (2) maximum, so it is filtered out.
  EXPECT_FALSE(info.enabled(Level::Debug, "t"));
}

}  // namespace
}  // namespace zar::log
