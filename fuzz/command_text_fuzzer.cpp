// Arbitrary bytes as a POSIX command text: quote-free texts split exactly at
// blanks, and the words read back unchanged when every byte is quoted again.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "platform/CommandLine.h"

namespace {

// The blanks as the C library has them, apart from the program's own list.
bool IsSpaceInTheCLocale(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Quotes each byte on its own, so any word survives a new split.
std::string QuoteEveryByte(const std::string& word) {
  if (word.empty()) return "''";
  std::string quoted;
  for (const char c : word) {
    quoted += c == '\'' ? std::string("\"'\"") : "'" + std::string(1, c) + "'";
  }
  return quoted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> words = SplitCommandText(text);

  std::size_t total = 0;
  std::string rejoined;
  for (const std::string& word : words) {
    total += word.size();
    rejoined += QuoteEveryByte(word) + " ";
  }
  Require(total <= text.size(), "words hold no byte the text lacks");
  if (text.find_first_of("\"'") == std::string_view::npos) {
    Require(words == RunsBetween(text, IsSpaceInTheCLocale),
            "without quotes, words are the runs between blanks");
  }
  Require(SplitCommandText(rejoined) == words,
          "quoted words read back unchanged");
  return 0;
}
