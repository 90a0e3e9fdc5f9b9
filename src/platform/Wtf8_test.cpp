/*
 * Checks the WTF-8 conversions against a table of pairs read both ways, lone surrogates among them
 * as three-byte ED sequences, then that two separately encoded halves decode into a real pair, and
 * that each byte starting no valid sequence becomes one U+FFFD.
 */
#include "platform/Wtf8.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  std::u16string utf16;
  std::string wtf8;
};

// clang-format off
const Case kCases[] = {
    {"ascii", u"cmd /c del a.txt", "cmd /c del a.txt"},
    {"empty", u"", ""},
    {"two-byte and three-byte", u"\u03A9x \u65E5.txt", "\xCE\xA9x \xE6\x97\xA5.txt"},
    {"fullwidth quote and ideographic space", u"\uFF02q\uFF02\u3000",
     "\xEF\xBC\x82q\xEF\xBC\x82\xE3\x80\x80"},
    {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
    {"lone lead surrogate", u"a\xD800z", "a\xED\xA0\x80z"},
    {"lone trail surrogate", u"\xDC00", "\xED\xB0\x80"},
    {"lead at the end", u"x\xDBFF", "x\xED\xAF\xBF"},
    {"trail before lead is no pair", u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
    {"highest code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
    {"NUL inside", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
};
// clang-format on

TEST(Wtf8, ConvertsBothWaysWithoutLoss) {
  for (const Case& c : kCases) {
    EXPECT_EQ(c.wtf8, Wtf8FromUtf16(c.utf16)) << c.name;
    EXPECT_EQ(c.utf16, Utf16FromWtf8(c.wtf8)) << c.name;
  }
}

TEST(Wtf8, SurrogateHalvesJoinedByConcatenationFormAPair) {
  // ED A0 BD decodes to D83D and ED B8 80 to DE00: each is a lone surrogate on its own, and side
  // by side they are the pair of U+1F600.
  EXPECT_EQ(u"\U0001F600", Utf16FromWtf8("\xED\xA0\xBD\xED\xB8\x80"));
}

TEST(Wtf8, ReplacesEachByteThatStartsNoSequence) {
  const struct {
    const char* name;
    std::string bytes;
    std::u16string utf16;
  } rejected[] = {
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut short", "\xE6\x97", u"\uFFFD\uFFFD"},
      {"bad continuation", "\xE6(\xA5", u"\uFFFD(\uFFFD"},
  };
  // Decoding resumes at the byte after a rejected one: E6 ( A5 gives U+FFFD for E6, whose next
  // byte is no continuation, then the (, then U+FFFD for the stray A5.
  for (const auto& c : rejected) {
    EXPECT_EQ(c.utf16, Utf16FromWtf8(c.bytes)) << c.name;
  }
}

}  // namespace
