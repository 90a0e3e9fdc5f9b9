#include "JsonRecord.h"

#include <cstdio>

#include "platform/Wtf8.h"

namespace {

constexpr int kRecordVersion = 1;

// Seven bytes hold the backslash, the u, four hex digits and the NUL. Every caller passes a unit
// below 0x10000 (a control byte, 0xDC00 or a byte, or a surrogate unit), so snprintf never cuts
// the escape.
std::string UnicodeEscape(unsigned unit) {
  char escape[7];
  std::snprintf(escape, sizeof escape, "\\u%04x", unit);
  return escape;
}

// The escape of one ASCII character, or empty when it stands as it is.
std::string AsciiEscape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        return UnicodeEscape(static_cast<unsigned char>(c));
      }
      return {};
  }
}

// A lead byte 0xED with a second byte of at least 0xA0 is the three-byte encoding of U+D800 to
// U+DFFF, so only those sequences match.
bool IsEncodedSurrogate(std::string_view sequence) {
  return sequence.size() == 3 &&
         static_cast<unsigned char>(sequence[0]) == 0xED &&
         static_cast<unsigned char>(sequence[1]) >= 0xA0;
}

// 0xED supplies the top nibble D, and the low six bits of each continuation byte follow: ED A0 80
// gives 0xD000 | 0x20 << 6 = 0xD800, and ED BF BF gives 0xDFFF.
unsigned SurrogateUnit(std::string_view sequence) {
  return 0xD000u | (static_cast<unsigned char>(sequence[1]) & 0x3Fu) << 6 |
         (static_cast<unsigned char>(sequence[2]) & 0x3Fu);
}

std::string Quoted(std::string_view text, TextForm form) {
  return "\"" + JsonStringBody(text, form) + "\"";
}

std::string Null() { return "null"; }

template <typename Number>
std::string NumberOrNull(const std::optional<Number>& value) {
  return value ? std::to_string(*value) : Null();
}

std::string MicrosecondsOrNull(const std::optional<std::uint64_t>& value) {
  return value ? MicrosecondsText(*value) : Null();
}

// Days since 1970-01-01 as a civil date (the proleptic Gregorian calendar),
// after Howard Hinnant's days_from_civil inverse.
void CivilDate(std::int64_t days, std::int64_t& year, unsigned& month,
               unsigned& day) {
  days += 719468;
  // Floors the division for negative day counts, so a day before an era's start falls into the
  // previous 400-year era instead of rounding toward zero.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // The year here starts in March, so shiftedMonth 0 is March and 10 and 11 are January and
  // February; those two then count toward the next calendar year, two lines down.
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

// Unix milliseconds as UTC in ISO 8601: 2026-12-16T09:34:25.123Z.
std::string IsoTime(std::int64_t unixMs) {
  constexpr std::int64_t kMsPerDay = 86'400'000;
  // C++ division truncates toward zero, so -1 ms first gives days 0 and rest -1. The correction
  // below makes rest 86399999 and days -1, the last millisecond of the day before.
  std::int64_t days = unixMs / kMsPerDay;
  std::int64_t rest = unixMs % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilDate(days, year, month, day);
  char text[40];
  std::snprintf(
      text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
      static_cast<long long>(year), month, day,
      static_cast<int>(rest / 3'600'000), static_cast<int>(rest / 60'000 % 60),
      static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000));
  return text;
}

std::string TimeOrNull(const std::optional<std::int64_t>& unixMs) {
  // The ISO text is plain ASCII, so the Bytes form leaves it unchanged.
  return unixMs ? Quoted(IsoTime(*unixMs), TextForm::Bytes) : Null();
}

std::string ErrorOrNull(const std::optional<ExecutionError>& error,
                        TextForm form) {
  if (!error) return Null();
  return "{\"code\": " + std::to_string(error->code) +
         ", \"text\": " + Quoted(error->text, form) + "}";
}

std::string TextOrNull(const std::optional<std::string>& text, TextForm form) {
  return text ? Quoted(*text, form) : Null();
}

}  // namespace

std::string JsonStringBody(std::string_view text, TextForm form) {
  const bool surrogates = form == TextForm::Wtf8;
  std::string body;
  body.reserve(text.size());
  while (!text.empty()) {
    // A length of 0 marks a byte that begins no sequence Utf8SequenceLength accepts; the
    // surrogates flag is on only for the Wtf8 form.
    const std::size_t length = Utf8SequenceLength(text, surrogates);
    if (length == 0) {
      // A byte outside valid UTF-8: its PEP 383 surrogate escape.
      body += UnicodeEscape(0xDC00u | static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, length);
    if (IsEncodedSurrogate(sequence)) {
      body += UnicodeEscape(SurrogateUnit(sequence));
    } else if (length == 1 && !AsciiEscape(text[0]).empty()) {
      body += AsciiEscape(text[0]);
    } else {
      body.append(sequence);
    }
    text.remove_prefix(length);
  }
  return body;
}

std::string RecordLine(const TimingResult& result, TextForm form) {
  // Every route other than Stop is written as "command".
  const bool stop = result.route == TimingResult::Route::Stop;
  std::string line = "{\"zentrak\": " + std::to_string(kRecordVersion);
  line += ", \"route\": " + std::string(stop ? "\"stop\"" : "\"command\"");
  line += ", \"name\": " + TextOrNull(result.name, form);
  line += ", \"command\": " + TextOrNull(result.command, form);
  line += ", \"start\": " + TimeOrNull(result.startMs);
  line += ", \"end\": " + TimeOrNull(result.endMs);
  line += ", \"elapsed_seconds\": " +
          (result.elapsed ? SecondsText(*result.elapsed) : Null());
  line += ", \"exit_code\": " + NumberOrNull(result.exitCode);
  line += ", \"signal\": " + NumberOrNull(result.signal);
  line += ", \"user_seconds\": " + MicrosecondsOrNull(result.userMicroseconds);
  line +=
      ", \"system_seconds\": " + MicrosecondsOrNull(result.systemMicroseconds);
  line += ", \"max_rss_kib\": " + NumberOrNull(result.maxResidentKib);
  line += ", \"error\": " + ErrorOrNull(result.error, form);
  line += ", \"host\": " + Quoted(result.host, form);
  // The newline ends the object, so each record takes exactly one line; no escaped body can hold a
  // raw newline.
  line += "}\n";
  return line;
}
