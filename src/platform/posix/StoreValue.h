// The byte layout of one value file in the POSIX store: the value's type as a
// 32-bit little-endian number, then its data. A REG_DWORD is type 4 followed by
// the 4 bytes of the number, little-endian: 8 bytes in all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

constexpr std::uint32_t kRegDwordType = 4;
constexpr std::size_t kDwordValueSize = 8;

// The file contents that store `value` as a REG_DWORD.
std::string EncodeDwordValue(std::uint32_t value);

// The number a value file holds, when its bytes are exactly a REG_DWORD.
std::optional<std::uint32_t> DecodeDwordValue(std::string_view bytes);
