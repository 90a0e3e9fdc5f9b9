// What is fixed about Windows when the program is built.
#pragma once

#include <cstdint>
#include <string_view>

// Ends a line of the console and the break inside a two-line message.
constexpr std::string_view kLineBreak = "\r\n";

// Separates a folder from a name in a path.
constexpr std::string_view kPathSeparator = "\\";

// Text holds WTF-8: UTF-16 from the system, unpaired surrogates kept.
constexpr bool kTextIsWtf8 = true;

// What creating a file answers when its name is taken: ERROR_FILE_EXISTS.
constexpr std::uint32_t kFileExistsError = 80;
