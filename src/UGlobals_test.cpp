#include "UGlobals.h"

#include <gtest/gtest.h>

namespace {

TEST(FormatElapsed, PicksTheFormByMagnitude) {
  struct Case {
    std::int32_t ms;
    const char* text;
  } const cases[] = {
      {0, "0 milliseconds"},
      {1, "1 milliseconds"},
      {999, "999 milliseconds"},
      {1000, "1.000 seconds"},
      {1234, "1.234 seconds"},
      {59999, "59.999 seconds"},
      {60000, "00:01:00.000"},
      {83456, "00:01:23.456"},
      {3600000, "01:00:00.000"},
      {7200000, "02:00:00.000"},
      {3630500, "01:00:30.500"},
      {3661001, "01:01:01.001"},
      {36000000 * 10, "100:00:00.000"},
      {INT32_MAX, "596:31:23.647"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, FormatElapsed(c.ms)) << c.ms;
}

TEST(FormatElapsed, ReadsNegativeCountsAsMinusAndMagnitude) {
  struct Case {
    std::int32_t ms;
    const char* text;
  } const cases[] = {
      {-1, "-1 milliseconds"},
      {-1234, "-1.234 seconds"},
      {-60000, "-00:01:00.000"},
      {INT32_MIN, "-596:31:23.648"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, FormatElapsed(c.ms)) << c.ms;
}

}  // namespace
