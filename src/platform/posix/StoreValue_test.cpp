/*
 * Checks the exact encoded bytes, round trips at both ends of the 32-bit range, and that decoding
 * refuses every length or type other than a REG_DWORD's.
 */
#include "platform/posix/StoreValue.h"

#include <gtest/gtest.h>

namespace {

TEST(StoreValue, EncodesADwordAsTypeThenLittleEndianData) {
  // 0x12345678 is stored least significant byte first, after the type 4.
  EXPECT_EQ(std::string("\x04\0\0\0\x78\x56\x34\x12", 8),
            EncodeDwordValue(0x12345678u));
  for (const std::uint32_t value : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(value, DecodeDwordValue(EncodeDwordValue(value))) << value;
  }
}

TEST(StoreValue, AcceptsNothingButTheDwordEncoding) {
  const std::string rejected[] = {
      "",
      std::string("\x04\0\0\0", 4),
      std::string("\x04\0\0\0\x01\0\0", 7),
      std::string("\x04\0\0\0\x01\0\0\0\0", 9),
      std::string("\x01\0\0\0abc\0", 8),         // a string value
      std::string("\x0b\0\0\0\x01\0\0\0", 8),    // a QWORD's type
      std::string("\x04\0\0\x01\x01\0\0\0", 8),  // type with a high byte set
      "garbage!",
  };
  // The size is printed because the rejected bytes may not be readable text.
  for (const std::string& bytes : rejected) {
    EXPECT_FALSE(DecodeDwordValue(bytes).has_value()) << bytes.size();
  }
}

}  // namespace
