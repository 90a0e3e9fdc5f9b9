// The one place where the Windows build turns the API's UTF-16 into the
// program's WTF-8 and back (see Wtf8.h).
#pragma once

#include <string>
#include <string_view>

#include "platform/Wtf8.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows text is UTF-16");

inline std::string Wtf8FromWide(std::wstring_view text) {
  return Wtf8FromUtf16(std::u16string(text.begin(), text.end()));
}

inline std::wstring WideFromWtf8(std::string_view text) {
  const std::u16string wide = Utf16FromWtf8(text);
  return std::wstring(wide.begin(), wide.end());
}
