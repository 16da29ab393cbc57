#include "zar/compiler/lowering/lowered_exchange.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "zar/compiler/core/debug.hpp"

namespace zar {
namespace {

using Words = std::vector<std::uint32_t>;

ExchangeTileRows rows_of(std::vector<std::uint16_t> tiles, std::vector<Words> rows) {
  return ExchangeTileRows::from_sorted(tiles, std::move(rows));
}

// The tile rows read like the ordered map they stand for: lookups, iteration in tile order, the
// map's debug text, and equality by words whatever cells hold them.
TEST(ExchangeTileRows, ReadLikeAnOrderedMap) {
  const ExchangeTileRows rows = rows_of({0, 3, 7}, {{1, 2}, {3}, {4, 5, 6}});
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.at(3), (Words{3}));
  EXPECT_TRUE(rows.contains(7));
  EXPECT_FALSE(rows.contains(1));
  EXPECT_EQ(rows.find(1), rows.end());
  EXPECT_EQ(rows.find(7)->second, (Words{4, 5, 6}));
  EXPECT_THROW((void)rows.at(1), std::out_of_range);
  std::vector<std::uint16_t> tiles;
  for (const auto& [tile, words] : rows) tiles.push_back(tile);
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{0, 3, 7}));

  std::string text;
  append_debug(text, rows);
  EXPECT_EQ(text, "{0: [1, 2], 3: [3], 7: [4, 5, 6]}");

  // Built row by row, as a reader would, it is the same.
  ExchangeTileRows read;
  EXPECT_TRUE(read.emplace(7, {4, 5, 6}).second);
  EXPECT_TRUE(read.emplace(0, {1, 2}).second);
  EXPECT_TRUE(read.emplace(3, {3}).second);
  EXPECT_FALSE(read.emplace(3, {9}).second);
  EXPECT_EQ(read, rows);

  EXPECT_EQ(rows, rows_of({0, 3, 7}, {{1, 2}, {3}, {4, 5, 6}}));
  EXPECT_NE(rows, rows_of({0, 3, 7}, {{1, 2}, {3}, {4, 5, 0}}));
  EXPECT_NE(rows, rows_of({0, 3}, {{1, 2}, {3}}));
}

// Copies share the rows; writing through one gives that copy a row of its own and leaves the
// others as they were.
TEST(ExchangeTileRows, CopiesShareRowsUntilOneIsWritten) {
  const ExchangeTileRows original = rows_of({1, 2}, {{10, 11}, {20}});
  ExchangeTileRows copy = original;
  EXPECT_EQ(copy.entries()[0].row, original.entries()[0].row);

  copy.at(1)[0] = 99;
  EXPECT_EQ(copy.at(1), (Words{99, 11}));
  EXPECT_EQ(original.at(1), (Words{10, 11}));
  EXPECT_EQ(copy.entries()[1].row, original.entries()[1].row);

  // A row held by nothing else is written in place.
  const std::vector<std::uint32_t>* detached = copy.entries()[0].row.get();
  copy.at(1).push_back(12);
  EXPECT_EQ(copy.entries()[0].row.get(), detached);
  EXPECT_EQ(copy.at(1), (Words{99, 11, 12}));
  EXPECT_THROW(copy.at(5), std::out_of_range);
}

}  // namespace
}  // namespace zar
