// Clock arithmetic that touches no system service, so both builds compile and
// test it.
#pragma once

#include <cstdint>

// The whole milliseconds in `counts` of a counter that runs at `frequency`
// counts per second, truncated; 0 for a frequency of 0. No intermediate
// overflows for any count and any frequency up to 2^64 / 1000 (18 PHz), far
// above any real counter: the millisecond total itself wraps modulo 2^64.
std::uint64_t CounterMilliseconds(std::uint64_t counts,
                                  std::uint64_t frequency);
