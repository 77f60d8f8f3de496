// A care set's reward table: rows of one length each, read back as they were given.
#include "tao/reward_table.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

TEST(RewardTable, RowsReadBackAsGivenAndMustShareTheirLength) {
  tao::RewardTable table;
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.childCount(), 0u);
  table.addRow({0.5, -1.0, 2.0});
  table.addRow({3.0, 4.0, 5.0});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.childCount(), 3u);
  EXPECT_EQ(table[1][0], 3.0);
  EXPECT_EQ(table[0][2], 2.0);
  EXPECT_EQ(table, (std::vector<std::vector<double>>{{0.5, -1.0, 2.0}, {3.0, 4.0, 5.0}}));
  EXPECT_FALSE(table == (std::vector<std::vector<double>>{{0.5, -1.0, 2.0}}));
  EXPECT_THROW(table.addRow({1.0, 2.0}), std::invalid_argument);
  EXPECT_EQ(table.size(), 2u);  // the refused row left the table as it was
  EXPECT_THROW((tao::RewardTable{{1.0}, {1.0, 2.0}}), std::invalid_argument);
}

}  // namespace
