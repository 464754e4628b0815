#include "core/glue_state.h"

#include <gtest/gtest.h>

TEST(GlueState, InitialValues) {
  EXPECT_EQ(cycle_threshold, 109312u);
  EXPECT_EQ(cycle_divider, 1u);
  EXPECT_EQ(unwind_ptr, &unwind_count_main);
}
