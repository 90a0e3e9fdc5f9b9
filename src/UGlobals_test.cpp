/*
 * Checks FormatElapsed and Printable against tables of inputs and their exact expected texts; each
 * failure prints its input.
 */
#include "UGlobals.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Boundaries: 999 stays milliseconds, 1000 becomes seconds, 60000 becomes clock form. Hours go
// past 24, so INT32_MAX milliseconds reads as 596 hours, 31 minutes, 23.647 seconds.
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

// INT32_MIN's magnitude is one above INT32_MAX's, so it ends in .648, not .647.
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

// Only C2 80..9F counts as C1: C2 A0 stays, C2 7F escapes just the 7F, a lone trailing C2 stays,
// and backslashes in a path are kept.
TEST(Printable, EscapesEveryControlCharacter) {
  struct Case {
    std::string text;
    const char* printable;
  } const cases[] = {
      {"plain /path/ä", "plain /path/ä"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"csi \xc2\x9b" "31m, nel \xc2\x85, last \xc2\x9f",
       "csi \\xc2\\x9b31m, nel \\xc2\\x85, last \\xc2\\x9f"},
      {"no C1: \xc2\xa0 \xc2\x7f \xc2", "no C1: \xc2\xa0 \xc2\\x7f \xc2"},
      {"C:\\jobs\\tf", "C:\\jobs\\tf"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.printable, Printable(c.text)) << c.text;
}

}  // namespace
