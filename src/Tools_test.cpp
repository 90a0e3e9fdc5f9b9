/*
 * Checks the number helpers against worked cases: zero padding with and without fraction digits,
 * and 32-bit tick differences read as signed across a wrap and at both ends of the int32 range.
 */
#include "Tools.h"

#include <gtest/gtest.h>

namespace {

// Each case gives value, width, fraction digits and the expected text; 596 at width 2 shows a
// longer text is kept whole.
TEST(ZeroPadNumber, PadsWithZerosAndNeverCuts) {
  struct Case {
    double value;
    int width;
    int digits;
    const char* text;
  } const cases[] = {
      {5, 2, 0, "05"},       {7, 3, 0, "007"}, {123, 2, 0, "123"},
      {0, 3, 0, "000"},      {0, 0, 0, "0"},   {596, 2, 0, "596"},
      {1.5, 6, 2, "001.50"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, ZeroPadNumber(c.value, static_cast<std::uint8_t>(c.width),
                                    static_cast<std::uint8_t>(c.digits)))
        << c.value << " width " << c.width << " digits " << c.digits;
  }
}

TEST(ZeroPadNumber, HandlesTextsLongerThanAnySmallBuffer) {
  EXPECT_EQ(std::string(255, '0'), ZeroPadNumber(0, 255, 0));
  // 1e308 printed with no decimals takes 309 characters, far past width 2, and is not cut.
  EXPECT_EQ(309u, ZeroPadNumber(1e308, 2, 0).size());
}

// 0xFFFFFF00 to 0x100 wraps to a difference of 0x200, 512 ms; a later value below the earlier one
// reads as negative.
TEST(ElapsedMilliseconds, IsRightAcrossOneWrapOfTheCounter) {
  struct Case {
    std::uint32_t earlier, later;
    std::int32_t elapsed;
  } const cases[] = {
      {1000, 2234, 1234},
      {0xFFFFFF00u, 0x100u, 0x200},  // the counter wrapped in between
      {0, 0x7FFFFFFFu, INT32_MAX},
      {0, 0x80000000u, INT32_MIN},
      {5000, 4000, -1000},  // a mark from before a restart
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.elapsed, ElapsedMilliseconds(c.earlier, c.later))
        << c.earlier << " -> " << c.later;
  }
}

TEST(MillisecondsOfNanoseconds, TruncatesAndReadsLikeTheTickCount) {
  EXPECT_EQ(0, MillisecondsOfNanoseconds(999'999));
  EXPECT_EQ(1234, MillisecondsOfNanoseconds(1'234'999'999));
  // Counts of 0x7FFFFFFF ms and 0x80000000 ms read as INT32_MAX and INT32_MIN, as tick differences
  // do.
  EXPECT_EQ(INT32_MAX, MillisecondsOfNanoseconds(0x7FFFFFFFull * 1'000'000));
  EXPECT_EQ(INT32_MIN, MillisecondsOfNanoseconds(0x80000000ull * 1'000'000));
}

}  // namespace
