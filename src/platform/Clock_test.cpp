#include "platform/Clock.h"

#include <gtest/gtest.h>

namespace {

TEST(CounterMilliseconds, TruncatesWithoutOverflow) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Case {
    std::uint64_t counts;
    std::uint64_t frequency;
    std::uint64_t milliseconds;
  } const cases[] = {
      {0, 10'000'000, 0},
      {9'999, 10'000'000, 0},  // 0.9999 ms
      {10'000, 10'000'000, 1},
      {12'345'678, 10'000'000, 1'234},
      // The ACPI power-management timer's odd frequency.
      {3'579'545, 3'579'545, 1'000},
      {3'579'544, 3'579'545, 999},
      // 100 days of a 3 GHz counter: counts * 1000 would overflow.
      {25'920'000'000'000'000, 3'000'000'000, 8'640'000'000},
      // The largest count at an odd frequency.
      {kMax, 2'995'200'001, 6'158'768'719'134},
      {kMax, 1, kMax * 1000},  // the total wraps, as documented
      {kMax, kMax / 1000, 1'000'000},
      {123, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.milliseconds, CounterMilliseconds(c.counts, c.frequency))
        << c.counts << " at " << c.frequency << " Hz";
  }
}

}  // namespace
