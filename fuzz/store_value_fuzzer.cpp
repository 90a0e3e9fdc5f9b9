// Arbitrary file contents of a stored value: exactly the 8-byte REG_DWORD
// encoding is accepted, and what is accepted encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "platform/posix/StoreValue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto value = DecodeDwordValue(bytes);
  const bool isDword =
      size == 8 && data[0] == 4 && data[1] == 0 && data[2] == 0 && data[3] == 0;
  Require(value.has_value() == isDword, "only the DWORD encoding is accepted");
  if (value) Require(EncodeDwordValue(*value) == bytes, "decoding round-trips");
  return 0;
}
