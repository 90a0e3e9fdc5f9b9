// Arbitrary bytes both as UTF-16 units and as WTF-8 text: UTF-16 survives the
// round trip through WTF-8 unchanged, WTF-8 read back is written out again as
// the same bytes, and no byte below 0x80 appears that was not in the UTF-16
// text (the command-line splitter relies on that).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "platform/Wtf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  }
  const std::string wtf8 = Wtf8FromUtf16(units);
  Require(Utf16FromWtf8(wtf8) == units, "UTF-16 survives the round trip");
  std::size_t asciiUnits = 0;
  std::size_t asciiBytes = 0;
  for (const char16_t unit : units) asciiUnits += unit < 0x80;
  for (const char byte : wtf8)
    asciiBytes += static_cast<std::uint8_t>(byte) < 0x80;
  Require(asciiUnits == asciiBytes, "ASCII bytes stand only for ASCII units");

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string read = Utf16FromWtf8(bytes);
  Require(read.size() <= bytes.size(), "no more units than bytes");
  const std::string again = Wtf8FromUtf16(read);
  Require(Utf16FromWtf8(again) == read, "text read once reads the same again");
  return 0;
}
