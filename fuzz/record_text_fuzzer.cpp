// Arbitrary bytes as a command in the record's JSON: the string body is
// valid UTF-8 with no raw control character or quote, and a JSON reader gets
// the text back exactly. POSIX bytes come back through Python's
// surrogateescape reading; Windows text (UTF-16 held as WTF-8) comes back as
// the same UTF-16 units, unpaired surrogates included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "JsonRecord.h"
#include "platform/Wtf8.h"

namespace {

// A strict UTF-8 reader of one character at `at`; the code point, or -1.
long NextCodePoint(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<std::uint8_t>(text[at + i]) : 0;
  };
  const unsigned lead = byte(0);
  std::size_t length = lead < 0x80   ? 1
                       : lead < 0xC2 ? 0
                       : lead < 0xE0 ? 2
                       : lead < 0xF0 ? 3
                       : lead < 0xF5 ? 4
                                     : 0;
  if (length == 0) return -1;
  long point = length == 1 ? lead : lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return -1;
    point = point << 6 | (byte(i) & 0x3F);
  }
  const long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < smallest[length] || point > 0x10FFFF ||
      (point >= 0xD800 && point <= 0xDFFF)) {
    return -1;
  }
  at += length;
  return point;
}

// Reads a JSON string body into code units: a code point of the raw text,
// or the unit of an escape. Every body must be valid UTF-8 without raw
// control characters or quotes.
std::u32string ReadBody(std::string_view body) {
  std::u32string units;
  std::size_t at = 0;
  while (at < body.size()) {
    if (body[at] != '\\') {
      const long point = NextCodePoint(body, at);
      Require(point >= 0x20 && point != '"', "raw text is valid and plain");
      units.push_back(static_cast<char32_t>(point));
      continue;
    }
    const char kind = body.at(at + 1);
    at += 2;
    if (kind == 'u') {
      units.push_back(static_cast<char32_t>(
          std::stoul(std::string(body.substr(at, 4)), nullptr, 16)));
      at += 4;
      continue;
    }
    const std::string_view escapes = "\"\\bfnrt";
    const std::u32string meanings = U"\"\\\b\f\n\r\t";
    const std::size_t which = escapes.find(kind);
    Require(which != std::string_view::npos, "a known escape");
    units.push_back(meanings[which]);
  }
  return units;
}

// Python's surrogateescape encoding of what ReadBody read.
std::string EncodeSurrogateEscape(const std::u32string& units) {
  std::string bytes;
  for (const char32_t unit : units) {
    if (unit >= 0xDC80 && unit <= 0xDCFF) {
      bytes.push_back(static_cast<char>(unit - 0xDC00));
    } else {
      Require(unit < 0xD800 || unit > 0xDFFF, "only byte escapes");
      std::u16string one;
      if (unit >= 0x10000) {
        one = {static_cast<char16_t>(0xD800 + ((unit - 0x10000) >> 10)),
               static_cast<char16_t>(0xDC00 + ((unit - 0x10000) & 0x3FF))};
      } else {
        one = {static_cast<char16_t>(unit)};
      }
      bytes += Wtf8FromUtf16(one);
    }
  }
  return bytes;
}

// The UTF-16 units of what ReadBody read.
std::u16string Utf16Of(const std::u32string& units) {
  std::u16string utf16;
  for (const char32_t unit : units) {
    if (unit >= 0x10000) {
      utf16.push_back(static_cast<char16_t>(0xD800 + ((unit - 0x10000) >> 10)));
      utf16.push_back(
          static_cast<char16_t>(0xDC00 + ((unit - 0x10000) & 0x3FF)));
    } else {
      utf16.push_back(static_cast<char16_t>(unit));
    }
  }
  return utf16;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Require(EncodeSurrogateEscape(
              ReadBody(JsonStringBody(bytes, TextForm::Bytes))) == bytes,
          "POSIX bytes come back exactly");

  std::u16string units;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  }
  Require(Utf16Of(ReadBody(
              JsonStringBody(Wtf8FromUtf16(units), TextForm::Wtf8))) == units,
          "Windows text comes back as the same UTF-16 units");
  return 0;
}
