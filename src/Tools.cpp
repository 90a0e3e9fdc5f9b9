#include "Tools.h"

#include <algorithm>
#include <cstdio>

std::string ZeroPadNumber(double value, std::uint8_t width,
                          std::uint8_t fractionDigits) {
  const int digits = fractionDigits;
  const int length = std::snprintf(nullptr, 0, "%.*f", digits, value);
  std::string text(static_cast<std::size_t>(std::max<int>(length, width)), ' ');
  const std::size_t start = text.size() - static_cast<std::size_t>(length);
  // snprintf writes a terminating NUL past the text; std::string keeps room
  // for it at text.size().
  std::snprintf(&text[start], static_cast<std::size_t>(length) + 1, "%.*f",
                digits, value);
  std::replace(text.begin(), text.end(), ' ', '0');
  return text;
}

std::int32_t ElapsedMilliseconds(std::uint32_t earlier, std::uint32_t later) {
  const std::uint32_t difference = later - earlier;
  // Read the 32 bits as two's complement without relying on
  // implementation-defined narrowing.
  return difference <= INT32_MAX ? static_cast<std::int32_t>(difference)
                                 : -static_cast<std::int32_t>(~difference) - 1;
}

std::int32_t MillisecondsOfNanoseconds(std::uint64_t nanoseconds) {
  return ElapsedMilliseconds(
      0, static_cast<std::uint32_t>(nanoseconds / kNanosecondsPerMillisecond));
}
