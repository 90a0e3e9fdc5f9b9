// The record's format: one JSON object a line (JSON Lines). Pure functions:
// no system service is called.
#pragma once

#include <string>
#include <string_view>

#include "TimingResult.h"

// How text that is not valid UTF-8 is written into JSON strings.
enum class TextForm {
  // Bytes (POSIX): each byte outside valid UTF-8 is the escape \udcXX, as
  // Python's surrogateescape reads it, so the bytes come back exactly.
  Bytes,
  // WTF-8 (Windows): an encoded unpaired surrogate is its \udXXX escape,
  // the UTF-16 unit of the name it came from.
  Wtf8,
};

// `text` as the body of a JSON string: UTF-8, with quotes, backslashes and
// control characters escaped, and invalid sequences as `form` says.
std::string JsonStringBody(std::string_view text, TextForm form);

// The record's line for `result`: one JSON object, its keys always present
// and in a fixed order, ending in "\n".
std::string RecordLine(const TimingResult& result, TextForm form);
