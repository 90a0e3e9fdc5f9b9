#include "platform/CommandLine.h"

namespace {

bool IsArgumentSeparator(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 1 && byte <= 32;
}

// Appends the stretch after the opening quote at `pos` up to the matching
// closing quote (or the end) and returns the position after it.
std::size_t AppendQuoted(std::string_view text, std::size_t pos,
                         std::string& out) {
  const char quote = text[pos++];
  const std::size_t close = text.find(quote, pos);
  const std::size_t end = close == std::string_view::npos ? text.size() : close;
  out.append(text.substr(pos, end - pos));
  return close == std::string_view::npos ? end : end + 1;
}

}  // namespace

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  std::vector<std::string> arguments;
  std::size_t pos = 0;
  for (;;) {
    for (;;) {
      while (pos < line.size() && IsArgumentSeparator(line[pos])) ++pos;
      if (line.substr(pos, 2) != "\"\"") break;
      pos += 2;
    }
    if (pos >= line.size()) break;
    std::string argument;
    while (pos < line.size() && !IsArgumentSeparator(line[pos])) {
      if (line[pos] == '"') {
        pos = AppendQuoted(line, pos, argument);
      } else {
        argument += line[pos++];
      }
    }
    // Only a lone quote at the very end yields an empty argument; it counts
    // as no argument, like the "" pair.
    if (!argument.empty()) arguments.push_back(std::move(argument));
  }
  return arguments;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

std::string WindowsCommandProgram(std::string_view line) {
  if (!line.empty() && line.front() == '"') {
    line.remove_prefix(1);
    return std::string(line.substr(0, line.find('"')));
  }
  return std::string(line.substr(0, line.find_first_of(" \t")));
}

std::vector<std::string> SplitCommandText(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  for (;;) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos >= text.size()) break;
    std::string word;
    while (pos < text.size() && !IsBlank(text[pos])) {
      if (text[pos] == '"' || text[pos] == '\'') {
        pos = AppendQuoted(text, pos, word);
      } else {
        word += text[pos++];
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}
