#include "platform/posix/AccountFile.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/CommandLine.h"

namespace {

constexpr std::uint32_t kLargestId = 0xFFFFFFFF;

// The next field of `rest` up to a colon, which it removes; a line that has
// ended gives empty fields.
std::string_view NextField(std::string_view& rest) {
  const std::size_t colon = std::min(rest.find(':'), rest.size());
  const std::string_view field = rest.substr(0, colon);
  rest.remove_prefix(std::min(colon + 1, rest.size()));
  return field;
}

// An id field as the C library reads it: strtoul (blanks, a sign, decimal
// digits, nothing after them), and only a value that fits 32 bits, so that
// a negative or too large number is none. Empty when it holds no id.
std::optional<std::uint32_t> IdField(std::string_view field) {
  std::size_t at = 0;
  while (at < field.size() && IsBlank(field[at])) ++at;
  const bool negative = at < field.size() && field[at] == '-';
  if (at < field.size() && (field[at] == '-' || field[at] == '+')) ++at;
  const std::size_t digits = at;
  std::uint64_t value = 0;
  for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at) {
    value = std::min<std::uint64_t>(value * 10 + (field[at] - '0'),
                                    std::uint64_t{kLargestId} + 1);
  }
  if (at == digits || at != field.size()) return std::nullopt;
  if ((negative && value != 0) || value > kLargestId) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The home of the entry on `line` when it is one for `uid`; empty otherwise.
std::optional<std::string_view> HomeOfEntry(std::string_view line,
                                            unsigned long uid) {
  const std::string_view name = NextField(line);
  NextField(line);  // the password
  // An id missing at the end of the line is no number.
  const bool hasUid = !line.empty();
  const auto entryUid = IdField(NextField(line));
  const bool hasGid = !line.empty();
  const auto entryGid = IdField(NextField(line));
  const bool compat = !name.empty() && (name[0] == '+' || name[0] == '-');
  if (!hasUid || !entryUid || !hasGid || !entryGid || *entryUid != uid ||
      compat) {
    return std::nullopt;
  }
  NextField(line);  // the comment
  return NextField(line);
}

}  // namespace

std::string HomeOfAccount(std::string_view passwd, unsigned long uid) {
  while (!passwd.empty()) {
    const std::size_t end = std::min(passwd.find('\n'), passwd.size());
    std::string_view line = passwd.substr(0, end);
    passwd.remove_prefix(std::min(end + 1, passwd.size()));
    // The C library reads a line as a C string, and from its first non-blank.
    line = line.substr(0, line.find('\0'));
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty() || line[0] == '#') continue;
    if (const auto home = HomeOfEntry(line, uid)) return std::string(*home);
  }
  return {};
}
