#include "platform/Clock.h"

std::uint64_t CounterMilliseconds(std::uint64_t counts,
                                  std::uint64_t frequency) {
  if (frequency == 0) return 0;
  constexpr std::uint64_t kMillisPerSecond = 1000;
  // Whole seconds and the rest apart: counts * 1000 alone overflows after
  // 71 days of a 3 GHz counter. The rest is below the frequency.
  return counts / frequency * kMillisPerSecond +
         counts % frequency * kMillisPerSecond / frequency;
}
