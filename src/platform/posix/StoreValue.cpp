/*
 * Writes and reads the 8-byte REG_DWORD layout: the type, then the value, each as four
 * little-endian bytes.
 */
#include "platform/posix/StoreValue.h"

namespace {

void AppendLittleEndian(std::string& out, std::uint32_t number) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((number >> shift) & 0xFFu));
  }
}

std::uint32_t ReadLittleEndian(std::string_view bytes) {
  std::uint32_t number = 0;
  // Builds the number from the last byte down, so the bytes 78 56 34 12 give 0x12345678.
  for (int i = 3; i >= 0; --i) {
    number = (number << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return number;
}

}  // namespace

std::string EncodeDwordValue(std::uint32_t value) {
  std::string bytes;
  bytes.reserve(kDwordValueSize);
  AppendLittleEndian(bytes, kRegDwordType);
  AppendLittleEndian(bytes, value);
  return bytes;
}

std::optional<std::uint32_t> DecodeDwordValue(std::string_view bytes) {
  // Any length but 8, or any type other than 4, is rejected.
  if (bytes.size() != kDwordValueSize) return std::nullopt;
  if (ReadLittleEndian(bytes.substr(0, 4)) != kRegDwordType)
    return std::nullopt;
  return ReadLittleEndian(bytes.substr(4, 4));
}
