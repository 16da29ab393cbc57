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
  EXPECT_TRUE(std::ranges::equal(rows.find(7)->second, Words{4, 5, 6}));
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

// The rows of an epoch share one block, copies share the rows, and replacing a row gives that
// copy a row of its own, leaving the others as they were.
TEST(ExchangeTileRows, CopiesShareRowsUntilOneIsReplaced) {
  const ExchangeTileRows original = rows_of({1, 2}, {{10, 11}, {20}});
  EXPECT_EQ(original.at(2).data(), original.at(1).data() + 2);
  ExchangeTileRows copy = original;
  EXPECT_EQ(copy.at(1).data(), original.at(1).data());

  copy.replace(1, {99, 11, 12});
  EXPECT_EQ(copy.at(1), (Words{99, 11, 12}));
  EXPECT_EQ(original.at(1), (Words{10, 11}));
  EXPECT_EQ(copy.at(2).data(), original.at(2).data());
  EXPECT_THROW(copy.at(5), std::out_of_range);
  EXPECT_THROW(copy.replace(5, {}), std::out_of_range);
}

TEST(SharedExchangeRow, ComparesByWords) {
  const ExchangeTileRows rows = rows_of({0, 1}, {{7, 8}, {7, 8}});
  EXPECT_EQ(rows.at(0), rows.at(1));
  EXPECT_EQ(rows.at(0), SharedExchangeRow(Words{7, 8}));
  EXPECT_NE(rows.at(0), SharedExchangeRow(Words{7}));
  // No row differs from an empty one.
  EXPECT_NE(SharedExchangeRow(), SharedExchangeRow(Words{}));
  EXPECT_EQ(SharedExchangeRow(), SharedExchangeRow());
}

}  // namespace
}  // namespace zar
