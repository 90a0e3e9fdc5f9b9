/*
 * Table tests of reading and writing job durations, including the edges of the nine-digit and
 * ten-year limits.
 */
#include "JobLimits.h"

#include <gtest/gtest.h>

namespace {

// "007" shows that leading zeros are accepted, and "3650d" and "315360000" sit exactly on the
// ten-year limit, so both must still be read.
TEST(DurationSeconds, ReadsSecondsOrOneUnit) {
  const std::pair<const char*, std::int64_t> durations[] = {
      {"900", 900},
      {"900s", 900},
      {"15m", 900},
      {"26h", 93'600},
      {"7d", 604'800},
      {"007", 7},
      {"3650d", 315'360'000},
      {"315360000", 315'360'000},
  };
  for (const auto& [text, seconds] : durations) {
    EXPECT_EQ(seconds, DurationSeconds(text)) << text;
  }
}

TEST(DurationSeconds, RefusesAnythingElse) {
  for (const char* text :
       {"", "0", "0m", "s", "-5m", "+5m", "1.5h", "15 m", " 15m", "15M", "1w",
        "15mm", "1h30m", "1000000000", "9999999999d", "0x10",
        "3651d", "315360001", "999999999d"}) {
    EXPECT_EQ(std::nullopt, DurationSeconds(text)) << text;
  }
}

// 901 divides by no unit larger than a second, so it stays in seconds.
TEST(DurationText, WritesTheLargestWholeUnit) {
  EXPECT_EQ("26h", DurationText(26 * 3600));
  EXPECT_EQ("7d", DurationText(7 * 86400));
  EXPECT_EQ("15m", DurationText(900));
  EXPECT_EQ("901s", DurationText(901));
}

}  // namespace
