// Small number helpers shared by the timing routes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Clock.h"

// Formats value in fixed point with `fractionDigits` digits, right-aligns it in
// at least `width` characters, and turns every space of the result into a zero:
// 5 at width 2 gives "05"; a longer text is not cut.
std::string ZeroPadNumber(double value, std::uint8_t width,
                          std::uint8_t fractionDigits);

// Milliseconds from tick count `earlier` to `later`, in 32-bit wrap-around
// arithmetic read as signed: right across one wrap of the tick counter.
std::int32_t ElapsedMilliseconds(std::uint32_t earlier, std::uint32_t later);

// Whole milliseconds in an interval of `nanoseconds`, truncated, in the same
// 32-bit reading as ElapsedMilliseconds.
std::int32_t MillisecondsOfNanoseconds(std::uint64_t nanoseconds);
