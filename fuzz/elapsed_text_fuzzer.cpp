// Any elapsed count: FormatElapsed yields one of its three forms (after an
// optional minus sign) and the text reads back to the count. Any number,
// width and fraction count: ZeroPadNumber fills the width, holds no space and
// reads back to the number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "Tools.h"
#include "UGlobals.h"

namespace {

// True only for a non-empty run of ASCII digits, so a sign, a space or an empty part refuses the
// whole form.
bool IsDigits(std::string_view text) {
  return !text.empty() &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A lone "0" passes, so "0 milliseconds" stays valid while "05 milliseconds" is refused.
bool HasNoLeadingZero(std::string_view digits) {
  return digits.size() == 1 || digits[0] != '0';
}

std::int64_t Number(std::string_view digits) {
  return std::stoll(std::string(digits));
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.substr(text.size() - suffix.size()) == suffix;
}

// The milliseconds a text of FormatElapsed stands for; none when it is in
// none of the forms.
std::optional<std::int64_t> ParseElapsed(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  std::optional<std::int64_t> ms;
  // " milliseconds" is 13 bytes, leaving one to three digits: "999 milliseconds" gives 999.
  if (EndsWith(text, " milliseconds")) {
    const auto digits = text.substr(0, text.size() - 13);
    if (IsDigits(digits) && digits.size() <= 3 && HasNoLeadingZero(digits)) {
      ms = Number(digits);
    }
  } else if (EndsWith(text, " seconds")) {
    const auto body = text.substr(0, text.size() - 8);
    const auto dot = body.find('.');
    const auto seconds = body.substr(0, dot);
    if (dot != std::string_view::npos && IsDigits(seconds) &&
        seconds.size() <= 2 && seconds[0] != '0' &&
        IsDigits(body.substr(dot + 1)) && body.size() - dot - 1 == 3) {
      ms = Number(seconds) * 1000 + Number(body.substr(dot + 1));
    }
  } else if (text.size() >= 12) {
    const auto tail = text.substr(text.size() - 10);  // :MM:SS.mmm
    const auto hours = text.substr(0, text.size() - 10);
    if (tail[0] == ':' && tail[3] == ':' && tail[6] == '.' && IsDigits(hours) &&
        hours.size() >= 2 && IsDigits(tail.substr(1, 2)) &&
        IsDigits(tail.substr(4, 2)) && IsDigits(tail.substr(7, 3))) {
      const auto minutes = Number(tail.substr(1, 2));
      const auto seconds = Number(tail.substr(4, 2));
      // Minutes and seconds stay below 60. Zero hours with zero minutes is refused, since that
      // count belongs to the seconds form. "01:02:03.004" gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4
      // = 3723004.
      if (minutes < 60 && seconds < 60 && (Number(hours) > 0 || minutes > 0)) {
        ms = ((Number(hours) * 60 + minutes) * 60 + seconds) * 1000 +
             Number(tail.substr(7, 3));
      }
    }
  }
  if (ms && negative) {
    if (*ms == 0) return std::nullopt;  // there is no "-0"
    ms = -*ms;
  }
  return ms;
}

// width and digits are raw fuzz bytes from 0 to 255. The tolerance allows half a unit in the last
// fraction digit plus a relative 1e-15, so with 2 digits a value may read back 0.005 off.
void CheckZeroPad(double value, std::uint8_t width, std::uint8_t digits) {
  const std::string text = ZeroPadNumber(value, width, digits);
  Require(text.size() >= width, "the width is filled");
  Require(text.find(' ') == std::string::npos, "no space is left");
  if (std::isfinite(value) && value >= 0 && value < 1e300) {
    const double back = std::strtod(text.c_str(), nullptr);
    const double tolerance =
        0.5 * std::pow(10.0, -digits) + std::fabs(value) * 1e-15;
    Require(std::fabs(back - value) <= tolerance, "the text reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // Bytes 0 to 3 are the count in host byte order, read with memcpy so no alignment is needed;
  // every int32 value, negative ones included, is checked.
  if (size < 4) return 0;
  std::int32_t ms = 0;
  std::memcpy(&ms, data, sizeof ms);
  Require(ParseElapsed(FormatElapsed(ms)) == ms, "the text reads back");

  // Bytes 4 to 11 are the double, byte 12 the width and byte 13 the fraction digit count.
  if (size >= 14) {
    double value = 0;
    std::memcpy(&value, data + 4, sizeof value);
    CheckZeroPad(value, data[12], data[13]);
  }
  return 0;
}
