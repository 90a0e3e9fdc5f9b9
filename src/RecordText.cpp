/*
 * Builds the two texts of a timed run from a TimingResult. RecordLine writes one JSON object: its
 * strings go through JsonStringBody and its times through IsoTime and SecondsText. PrometheusText
 * writes one gauge per known figure, with the job name as label. SequenceLength decides, sequence
 * by sequence, whether text is valid UTF-8, so that JsonStringBody can keep valid sequences,
 * escape quotes and control characters, and turn other bytes into surrogate escapes as TextForm
 * chooses. Durations stay integer units and are printed by splitting on a power of ten, so no
 * floating-point rounding enters. LastSuccessSeconds reads the success time back from an earlier
 * PrometheusText, for the caller to pass into the next one.
 */
#include "RecordText.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Written first in every RecordLine, as the value of "zentrak".
constexpr int kRecordVersion = 1;
constexpr std::size_t kLongestJobName = 64;
// Must match the gauge name that PrometheusText writes for the last success, or LastSuccessSeconds
// finds nothing and a failure resets the time to 0.
constexpr std::string_view kLastSuccessMetric =
    "zentrak_last_success_timestamp_seconds";

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when
// it starts with none. With `surrogates`, an encoded surrogate (ED A0..BF
// xx), which UTF-8 forbids, counts as a sequence too.
std::size_t SequenceLength(std::string_view text, bool surrogates) {
  // A position past the end reads as 0, which lies outside every continuation range, so a sequence
  // cut off by the end of text gives length 0.
  const auto byte = [&text](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const auto continues = [&byte](std::size_t i, unsigned low = 0x80,
                                 unsigned high = 0xBF) {
    return byte(i) >= low && byte(i) <= high;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  // C0 and C1 could only start overlong two-byte forms, so valid leads start at C2.
  if (lead >= 0xC2 && lead <= 0xDF) return continues(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form, and after ED a byte above 9F
    // encodes a surrogate, which only WTF-8 admits.
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED && !surrogates ? 0x9F : 0xBF;
    return continues(1, low, high) && continues(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // F0 needs at least 90 to avoid overlong forms, and F4 at most 8F, so nothing goes beyond
    // U+10FFFF.
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return continues(1, low, high) && continues(2) && continues(3) ? 4 : 0;
  }
  // Lone continuation bytes 80..BF and leads F5..FF land here.
  return 0;
}

std::string UnicodeEscape(unsigned unit) {
  // Six characters and the NUL. Every unit passed in is at most 0xDFFF, so four hex digits always
  // fit.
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

// Only reached in Wtf8 form, as SequenceLength rejects ED A0..BF otherwise.
bool IsEncodedSurrogate(std::string_view sequence) {
  return sequence.size() == 3 &&
         static_cast<unsigned char>(sequence[0]) == 0xED &&
         static_cast<unsigned char>(sequence[1]) >= 0xA0;
}

unsigned SurrogateUnit(std::string_view sequence) {
  // Takes the low six bits of each continuation byte: ED A0 80 gives 0xD000 | 0x20 << 6 = 0xD800,
  // and ED BF BF gives 0xDFFF.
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
  if (!value) return Null();
  // Six decimals, so 250000 reads "0.250000".
  return SecondsText({static_cast<std::int64_t>(*value), 6});
}

// Days since 1970-01-01 as a civil date (the proleptic Gregorian calendar),
// after Howard Hinnant's days_from_civil inverse.
void CivilDate(std::int64_t days, std::int64_t& year, unsigned& month,
               unsigned& day) {
  days += 719468;
  // Floors the division for negative days, so days before the era start fall in the era below.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March, so the leap day ends the year. Tracing day 0: dayOfEra 135080,
  // yearOfEra 369, dayOfYear 306, shiftedMonth 10, which gives month 1 and day 1, and the year
  // moves up one because month <= 2.
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

// Unix milliseconds as UTC in ISO 8601: 2026-12-16T09:34:25.123Z.
std::string IsoTime(std::int64_t unixMs) {
  constexpr std::int64_t kMsPerDay = 86'400'000;
  std::int64_t days = unixMs / kMsPerDay;
  std::int64_t rest = unixMs % kMsPerDay;
  // C++ division truncates toward zero. For -1 ms, days 0 and rest -1 become days -1 and rest
  // 86399999, the last millisecond of the day before.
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
  // The ISO text is ASCII, so the form has no effect here.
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

// One gauge with its HELP and TYPE lines and the one sample of the job.
std::string Gauge(std::string_view metric, std::string_view help,
                  std::string_view name, const std::string& value) {
  std::string text;
  text.append("# HELP ").append(metric).append(" ").append(help).append("\n");
  text.append("# TYPE ").append(metric).append(" gauge\n");
  // The name goes into the label unescaped, so it must be one that IsJobName takes.
  text.append(metric).append("{name=\"").append(name).append("\"} ");
  text.append(value).append("\n");
  return text;
}

std::string UnixSeconds(std::int64_t unixMs) {
  // Three decimals: 1797415629755 ms reads "1797415629.755".
  return SecondsText({unixMs, 3});
}

bool IsDecimalNumber(std::string_view text) {
  // Digits with at most one dot, not at either end: "12.5" passes, ".5", "1." and "1e9" fail. With
  // no dot, find and rfind both give npos.
  return !text.empty() &&
         text.find_first_not_of("0123456789.") == std::string_view::npos &&
         text.find('.') == text.rfind('.') && text.front() != '.' &&
         text.back() != '.';
}

}  // namespace

bool TimingResult::Succeeded() const {
  // A -stop counts as success whatever else is set. An empty exitCode compares unequal to 0, so a
  // command that never exited fails.
  return route == Route::Stop || (!error && exitCode == 0u);
}

std::string JsonStringBody(std::string_view text, TextForm form) {
  const bool surrogates = form == TextForm::Wtf8;
  std::string body;
  body.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = SequenceLength(text, surrogates);
    if (length == 0) {
      // A byte outside valid UTF-8: its PEP 383 surrogate escape.
      body += UnicodeEscape(0xDC00u | static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, length);
    // Checked before the ASCII case. In Bytes form a surrogate never gets this far, because its
    // length is 0.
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

std::string SecondsText(const Duration& duration) {
  std::uint64_t scale = 1;
  // 10^decimals, e.g. 1000 for milliseconds.
  for (int i = 0; i < duration.decimals; ++i) scale *= 10;
  const bool negative = duration.units < 0;
  // The magnitude without overflow at the smallest value.
  const std::uint64_t magnitude =
      negative ? 0u - static_cast<std::uint64_t>(duration.units)
               : static_cast<std::uint64_t>(duration.units);
  // INT64_MIN with 9 decimals gives magnitude 2^63, whole part 9223372036 and fraction 854775808.
  std::string text = negative ? "-" : "";
  text += std::to_string(magnitude / scale);
  if (duration.decimals > 0) {
    std::string fraction = std::to_string(magnitude % scale);
    // Pads the fraction with leading zeros to the full count: {1, 3} gives fraction "1", written
    // "0.001".
    text +=
        "." + std::string(duration.decimals - fraction.size(), '0') + fraction;
  }
  return text;
}

std::string RecordLine(const TimingResult& result, TextForm form) {
  const bool stop = result.route == TimingResult::Route::Stop;
  std::string line = "{\"zentrak\": " + std::to_string(kRecordVersion);
  line += ", \"route\": " + std::string(stop ? "\"stop\"" : "\"command\"");
  line += ", \"name\": " + TextOrNull(result.name, form);
  line += ", \"command\": " + TextOrNull(result.command, form);
  // The end time is always set, so "end" is never null, while "start" is null when unknown.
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
  // Host is always a string, never null.
  line += ", \"host\": " + Quoted(result.host, form);
  line += "}\n";
  return line;
}

bool IsJobName(std::string_view name) {
  return !name.empty() && name.size() <= kLongestJobName &&
         name.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
             "abcdefghijklmnopqrstuvwxyz"
             "0123456789_.-") == std::string_view::npos;
}

std::string PrometheusText(
    const TimingResult& result, std::string_view name,
    const std::optional<std::string>& lastSuccessSeconds) {
  const std::string ended = UnixSeconds(result.endMs);
  std::string text =
      Gauge("zentrak_last_run_timestamp_seconds",
            "When the last timed run ended, in Unix time.", name, ended);
  if (result.elapsed) {
    text += Gauge("zentrak_last_run_duration_seconds",
                  "How long the last timed run took.", name,
                  SecondsText(*result.elapsed));
  }
  text += Gauge("zentrak_last_run_success",
                "1 when the last run was a -stop or a command that exited "
                "with 0, else 0.",
                name, result.Succeeded() ? "1" : "0");
  // A failed run keeps the previous success time, or "0" when none was read.
  text += Gauge("zentrak_last_success_timestamp_seconds",
                "When the last successful run ended, in Unix time; 0 before "
                "the first.",
                name,
                result.Succeeded() ? ended : lastSuccessSeconds.value_or("0"));
  // Present whenever an exit code is known, also when it is 0.
  if (result.exitCode) {
    text += Gauge("zentrak_last_run_exit_code",
                  "The exit code of the last timed command.", name,
                  std::to_string(*result.exitCode));
  }
  if (result.userMicroseconds) {
    text += Gauge("zentrak_last_run_user_cpu_seconds",
                  "CPU time of the last command in user mode.", name,
                  MicrosecondsOrNull(result.userMicroseconds));
  }
  if (result.systemMicroseconds) {
    text += Gauge("zentrak_last_run_system_cpu_seconds",
                  "CPU time of the last command in the kernel.", name,
                  MicrosecondsOrNull(result.systemMicroseconds));
  }
  if (result.maxResidentKib) {
    text += Gauge("zentrak_last_run_max_rss_bytes",
                  "Peak resident memory of the last command.", name,
                  std::to_string(*result.maxResidentKib * 1024));
  }
  return text;
}

std::optional<std::string> LastSuccessSeconds(std::string_view textfile) {
  std::size_t start = 0;
  while (start < textfile.size()) {
    std::size_t end = textfile.find('\n', start);
    // The last line may lack a newline. start then moves past the end, which ends the loop.
    if (end == std::string_view::npos) end = textfile.size();
    const std::string_view line = textfile.substr(start, end - start);
    start = end + 1;
    if (line.substr(0, kLastSuccessMetric.size()) != kLastSuccessMetric) {
      continue;
    }
    const std::size_t space = line.rfind(' ');
    // The name must be followed directly by '{'. This skips a sample without labels and longer
    // metric names that share the prefix. HELP and TYPE lines start with '#' and fail the prefix
    // check above.
    if (line.size() <= kLastSuccessMetric.size() ||
        line[kLastSuccessMetric.size()] != '{' ||
        space == std::string_view::npos) {
      continue;
    }
    // The value is the text after the last space on the line.
    const std::string_view value = line.substr(space + 1);
    // The first matching line with a plain decimal value wins. A malformed one is skipped, not
    // fatal.
    if (IsDecimalNumber(value)) return std::string(value);
  }
  return std::nullopt;
}
