// What is fixed about POSIX when the program is built.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string_view>

// Ends a line of the console and the break inside a two-line message.
constexpr std::string_view kLineBreak = "\n";

// Separates a folder from a name in a path.
constexpr std::string_view kPathSeparator = "/";

// Text holds the system's own bytes, which need not be UTF-8.
constexpr bool kTextIsWtf8 = false;

// What creating a file answers when its name is taken.
constexpr std::uint32_t kFileExistsError = EEXIST;
