/*
 * Turns a timed run's outcome and durations into text: success is decided from the route, and
 * exact durations are printed as decimal seconds.
 */
#include "TimingResult.h"

// A recorded error always means failure; a -stop without one succeeds whatever its exit code, and
// a command needs an exit code of exactly 0, so an empty one fails.
bool TimingResult::Succeeded() const {
  return !error && (route == Route::Stop || exitCode == 0u);
}

// Splits the magnitude into whole seconds and a fraction: units 1234567891 at 9 decimals gives
// "1.234567891", and -1500 at 3 gives "-1.500".
std::string SecondsText(const Duration& duration) {
  std::uint64_t scale = 1;
  for (int i = 0; i < duration.decimals; ++i) scale *= 10;
  const bool negative = duration.units < 0;
  // The magnitude without overflow at the smallest value.
  const std::uint64_t magnitude =
      negative ? 0u - static_cast<std::uint64_t>(duration.units)
               : static_cast<std::uint64_t>(duration.units);
  std::string text = negative ? "-" : "";
  text += std::to_string(magnitude / scale);
  if (duration.decimals > 0) {
    std::string fraction = std::to_string(magnitude % scale);
    // Left-pads the fraction to exactly `decimals` digits: 5 at 3 decimals gives "0.005", not
    // "0.5".
    text +=
        "." + std::string(duration.decimals - fraction.size(), '0') + fraction;
  }
  return text;
}

std::string MicrosecondsText(std::uint64_t microseconds) {
  constexpr int kMicrosecondDigits = 6;
  return SecondsText(
      {static_cast<std::int64_t>(microseconds), kMicrosecondDigits});
}
