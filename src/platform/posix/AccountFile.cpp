#include "platform/posix/AccountFile.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace {

constexpr std::size_t kUidField = 2;
constexpr std::size_t kHomeField = 5;

// Whether `text` is the decimal form of `number`, and nothing else.
bool IsDecimalOf(std::string_view text, unsigned long number) {
  return !text.empty() &&
         text.find_first_not_of("0123456789") == std::string_view::npos &&
         (text.size() == 1 || text[0] != '0') && text == std::to_string(number);
}

}  // namespace

std::string HomeOfAccount(std::string_view passwd, unsigned long uid) {
  while (!passwd.empty()) {
    const std::size_t end = std::min(passwd.find('\n'), passwd.size());
    const std::string_view line = passwd.substr(0, end);
    passwd.remove_prefix(std::min(end + 1, passwd.size()));
    if (line.empty() || line[0] == '#') continue;  // as the C library reads it
    // The fields up to the home; the shell takes the rest of the line.
    std::array<std::string_view, kHomeField + 1> fields{};
    std::string_view rest = line;
    bool whole = true;
    for (std::string_view& field : fields) {
      const std::size_t colon = rest.find(':');
      whole = colon != std::string_view::npos;
      if (!whole) break;
      field = rest.substr(0, colon);
      rest.remove_prefix(colon + 1);
    }
    if (whole && IsDecimalOf(fields[kUidField], uid)) {
      return std::string(fields[kHomeField]);
    }
  }
  return {};
}
