// Conversions between UTF-16, the text of the Windows API, and WTF-8, the
// text the program holds inside. WTF-8 is UTF-8 that also carries unpaired
// surrogates, so every UTF-16 string (every Windows file name among them)
// survives the round trip. Pure functions: both builds compile and test them.
#pragma once

#include <string>
#include <string_view>

// The WTF-8 form of any UTF-16 text, unpaired surrogates included. Lossless.
std::string Wtf8FromUtf16(std::u16string_view text);

// The UTF-16 form of WTF-8 text; the exact inverse of Wtf8FromUtf16. A byte
// that starts no valid sequence becomes U+FFFD, one for each such byte.
std::u16string Utf16FromWtf8(std::string_view text);
