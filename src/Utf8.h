// Where UTF-8 text is valid: the checks that the formats of the results
// share.
#pragma once

#include <cstddef>
#include <string_view>

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when
// it starts with none: a stray or cut byte, an overlong form, a code point
// beyond U+10FFFF, or an encoded surrogate (ED A0..BF xx), which UTF-8
// forbids. With `surrogates`, as WTF-8 holds them, an encoded surrogate
// counts as a sequence too.
std::size_t Utf8SequenceLength(std::string_view text, bool surrogates);
