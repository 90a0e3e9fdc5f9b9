// Arbitrary bytes as a Windows command line: the splitter yields no empty
// argument and no quote, splits quote-free lines exactly at separator runs,
// and reads back its own arguments when they are quoted and joined again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "platform/CommandLine.h"

namespace {

bool IsSeparator(char c) {
  return static_cast<unsigned char>(c) >= 1 &&
         static_cast<unsigned char>(c) <= 32;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> arguments = SplitWindowsCommandLine(line);

  std::string rejoined;
  for (const std::string& argument : arguments) {
    Require(!argument.empty(), "no empty argument");
    Require(argument.find('"') == std::string::npos, "quotes are dropped");
    Require(argument.find('\0') == std::string::npos, "NUL ends the line");
    rejoined += "\"" + argument + "\" ";
  }
  if (line.find('"') == std::string_view::npos) {
    const std::string_view beforeNul = line.substr(0, line.find('\0'));
    Require(arguments == RunsBetween(beforeNul, IsSeparator),
            "without quotes, arguments are the runs between separators");
  }
  Require(SplitWindowsCommandLine(rejoined) == arguments,
          "quoted arguments read back unchanged");
  return 0;
}
