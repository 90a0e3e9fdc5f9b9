// Arbitrary bytes as a POSIX command text: quote-free texts split exactly at
// blanks, and the words read back unchanged when every byte is quoted again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Require.h"
#include "platform/CommandLine.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

std::vector<std::string> SplitAtBlanks(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (!IsBlank(c)) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
    Require(words == SplitAtBlanks(text),
            "without quotes, words are the runs between blanks");
  }
  Require(SplitCommandText(rejoined) == words, "quoted words read back unchanged");
  return 0;
}
