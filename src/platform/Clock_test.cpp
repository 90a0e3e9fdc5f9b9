#include "platform/Clock.h"

#include <gtest/gtest.h>

namespace {

TEST(CounterNanoseconds, TruncatesWithoutOverflow) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Case {
    std::uint64_t counts;
    std::uint64_t frequency;
    std::uint64_t nanoseconds;
  } const cases[] = {
      {0, 10'000'000, 0},
      {1, 10'000'000, 100},
      {12'345'678, 10'000'000, 1'234'567'800},
      // The ACPI power-management timer's odd frequency: 279.365... ns a count.
      {3'579'545, 3'579'545, 1'000'000'000},
      {1, 3'579'545, 279},
      {3'579'544, 3'579'545, 999'999'720},
      // 100 days of a 3 GHz counter: counts * 10^9 would overflow.
      {25'920'000'000'000'000, 3'000'000'000, 8'640'000'000'000'000},
      // The largest count at a frequency near the top of the range.
      {kMax, 18'000'000'000, 1'024'819'115'206'086'200},
      {kMax, 1, kMax * 1'000'000'000},  // the total wraps, as documented
      {123, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.nanoseconds, CounterNanoseconds(c.counts, c.frequency))
        << c.counts << " at " << c.frequency << " Hz";
  }
}

}  // namespace
