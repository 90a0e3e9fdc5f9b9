// Conversions between UTF-16, the text of the Windows API, and WTF-8, the
// text the program holds inside. WTF-8 is UTF-8 that also carries unpaired
// surrogates, so every UTF-16 string (every Windows file name among them)
// survives the round trip. Pure functions: both builds compile and test them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when
// it starts with none: a stray or cut byte, an overlong form, a code point
// beyond U+10FFFF, or an encoded surrogate (ED A0..BF xx), which UTF-8
// forbids. With `surrogates`, as WTF-8 holds them, an encoded surrogate
// counts as a sequence too. The one decoder of the program's UTF-8.
std::size_t Utf8SequenceLength(std::string_view text, bool surrogates);

// The WTF-8 form of any UTF-16 text, unpaired surrogates included. Lossless.
std::string Wtf8FromUtf16(std::u16string_view text);

// The UTF-16 form of WTF-8 text; the exact inverse of Wtf8FromUtf16. A byte
// that starts no valid sequence becomes U+FFFD, one for each such byte.
std::u16string Utf16FromWtf8(std::string_view text);
