/*
 * Checks the byte widths of the types from qel_types.h, so a wrong typedef fails here.
 */
#include <gtest/gtest.h>
#include "qel_types.h"

TEST(Types, WidthsMatchThePlatform) {
  EXPECT_EQ(sizeof(qel_u8), 1u);
  EXPECT_EQ(sizeof(qel_u16), 2u);
  EXPECT_EQ(sizeof(qel_u32), 4u);
  EXPECT_EQ(sizeof(qel_u64), 8u);
  EXPECT_EQ(sizeof(status_t), 4u);
  EXPECT_EQ(sizeof(node_t), 1u);
  EXPECT_EQ(sizeof(usec_time_t), 8u);
}
