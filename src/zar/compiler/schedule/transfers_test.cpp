/*
 * A table test of validate_transfers: each case lists one phase's transfers together with the
 * expected error text, or nullptr when the list is valid.
 */
#include "zar/compiler/schedule/transfers.hpp"

#include <gtest/gtest.h>

namespace zar {
namespace {

TEST(ValidateTransfers, FirstOffendingTransferDecides) {
  const TensorId t{3};
  struct Case {
    const char* what;
    std::vector<Transfer> transfers;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"valid", {{0, 1, t, 4}, {0, 2, t, 4}, {1, 0, TensorId{4}, 4}}, nullptr},
      {"self send", {{1, 1, t, 4}}, "invalid exchange transfer"},
      {"empty", {{0, 1, t, 0}}, "invalid exchange transfer"},
      {"repeat target", {{0, 1, t, 4}, {2, 1, t, 8}}, "multiple sends target one tensor region in an epoch"},
      // The repeat comes first, so it decides even though a later transfer is also invalid.
      {"repeat before invalid",
       {{0, 1, t, 4}, {2, 1, t, 8}, {3, 3, t, 4}},
       "multiple sends target one tensor region in an epoch"},
      {"invalid before repeat", {{0, 1, t, 4}, {3, 3, t, 4}, {2, 1, t, 8}}, "invalid exchange transfer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = validate_transfers(c.transfers);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      // Comparing with CompileError::graph checks both the kind of error and its text.
      EXPECT_EQ(r.error(), CompileError::graph(c.error));
    }
  }
}

}  // namespace
}  // namespace zar
