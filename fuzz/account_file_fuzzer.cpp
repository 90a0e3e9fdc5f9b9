// Arbitrary bytes as /etc/passwd: the program finds the home that the C
// library's own reader finds (fgetpwent, passing over the compat service's
// "+" and "-" entries as its look-up does), for every uid the text names and
// for a few it does not.
#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/posix/AccountFile.h"

namespace {

struct Entry {
  unsigned long uid;
  std::string home;
};

// Every entry fgetpwent reads from `text`, in order.
std::vector<Entry> EntriesByTheCLibrary(const std::string& text) {
  std::vector<Entry> entries;
  if (text.empty()) return entries;
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  Require(file != nullptr, "fmemopen opens the text");
  while (const struct passwd* entry = fgetpwent(file)) {
    if (entry->pw_name[0] == '+' || entry->pw_name[0] == '-') continue;
    entries.push_back({entry->pw_uid, entry->pw_dir ? entry->pw_dir : ""});
  }
  fclose(file);
  return entries;
}

// Whether glibc would mangle a line of `text`: it moves an indented line to
// the start of its buffer without the line's end, which shows only where
// the line holds a NUL byte (a real file has none), so the program is not
// asked to copy that.
bool HasIndentedLineWithNul(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    if (!line.empty() && std::isspace(static_cast<unsigned char>(line[0])) &&
        line.find('\0') != std::string::npos) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::string FirstHome(const std::vector<Entry>& entries, unsigned long uid) {
  for (const Entry& entry : entries) {
    if (entry.uid == uid) return entry.home;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // Whole lines: glibc mangles an indented last line that lacks its end
  // the same way.
  const std::string text =
      std::string(reinterpret_cast<const char*>(data), size) + "\n";
  if (HasIndentedLineWithNul(text)) return 0;
  const std::vector<Entry> entries = EntriesByTheCLibrary(text);
  std::vector<unsigned long> uids = {0, 1, 1000, 4294967295ul};
  for (const Entry& entry : entries) uids.push_back(entry.uid);
  for (const unsigned long uid : uids) {
    Require(HomeOfAccount(text, uid) == FirstHome(entries, uid),
            "the home is the one the C library finds");
  }
  return 0;
}
