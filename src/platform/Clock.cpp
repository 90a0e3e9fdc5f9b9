#include "platform/Clock.h"

std::uint64_t CounterNanoseconds(std::uint64_t counts,
                                 std::uint64_t frequency) {
  if (frequency == 0) return 0;
  // Whole seconds and the rest apart: counts * 10^9 alone overflows after
  // 61 seconds of a 300 MHz counter. The rest is below the frequency.
  return counts / frequency * kNanosecondsPerSecond +
         counts % frequency * kNanosecondsPerSecond / frequency;
}
