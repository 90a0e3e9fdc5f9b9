// Clock arithmetic that touches no system service, so both builds compile and
// test it.
#pragma once

#include <cstdint>

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::uint64_t kNanosecondsPerMillisecond = 1'000'000;

// The whole nanoseconds in `counts` of a counter that runs at `frequency`
// counts per second, truncated; 0 for a frequency of 0. No intermediate
// overflows for any count and any frequency up to 2^64 / 10^9 (18 GHz), far
// above any real performance counter: the total itself wraps modulo 2^64,
// after 584 years.
std::uint64_t CounterNanoseconds(std::uint64_t counts, std::uint64_t frequency);
