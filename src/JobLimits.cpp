#include "JobLimits.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

constexpr std::size_t kMostDigits = 9;
// Ten years: a limit past it would never page, which a typing slip must not
// make of an alert.
constexpr std::int64_t kLongestSeconds = 3650 * 86400;

constexpr std::pair<char, std::int64_t> kUnits[] = {
    {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};

std::int64_t SecondsPerUnit(char unit) {
  for (const auto& [name, seconds] : kUnits) {
    if (name == unit) return seconds;
  }
  return 0;
}

}  // namespace

std::optional<std::int64_t> DurationSeconds(std::string_view text) {
  std::int64_t perUnit = 1;
  if (!text.empty() && (text.back() < '0' || text.back() > '9')) {
    perUnit = SecondsPerUnit(text.back());
    text.remove_suffix(1);
  }
  if (perUnit == 0 || text.empty() || text.size() > kMostDigits ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t number = 0;
  for (const char digit : text) number = number * 10 + (digit - '0');
  if (number == 0 || number * perUnit > kLongestSeconds) return std::nullopt;
  return number * perUnit;
}

std::string DurationText(std::int64_t seconds) {
  // The second divides every count, so the search always ends on a unit.
  const auto& [name, perUnit] = *std::find_if(
      std::begin(kUnits), std::end(kUnits),
      [seconds](const auto& unit) { return seconds % unit.second == 0; });
  return std::to_string(seconds / perUnit) + name;
}
