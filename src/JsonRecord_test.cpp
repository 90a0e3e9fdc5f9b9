/*
 * Checks the JSON record format against exact expected text: string escaping under both text
 * forms, the digits of SecondsText, whole record lines for stop, command, killed and failed runs,
 * and ISO dates across negative times and century leap rules. Every expected string is compared
 * byte for byte, so any change to spacing, key order or escape letters fails these tests.
 */
#include "JsonRecord.h"

#include <gtest/gtest.h>

#include <string>

#include "TimingResult_testing.h"

namespace {

TEST(JsonStringBody, EscapesWhatJsonMustAndKeepsEveryByte) {
  struct Case {
    const char* label;
    std::string text;
    TextForm form;
    std::string body;
  } const cases[] = {
      {"plain", "make all", TextForm::Bytes, "make all"},
      {"quote and backslash", "a\"b\\c", TextForm::Bytes, "a\\\"b\\\\c"},
      {"control characters", "\n\r\t\b\f\x01\x1f\x7f", TextForm::Bytes,
       "\\n\\r\\t\\b\\f\\u0001\\u001f\x7f"},
      {"NUL", std::string("a\0b", 3), TextForm::Bytes, "a\\u0000b"},
      {"UTF-8 stays", "日Ω😀", TextForm::Bytes, "日Ω😀"},
      {"a byte outside UTF-8", "a\xff", TextForm::Bytes, "a\\udcff"},
      {"a cut sequence", "\xe6\x97", TextForm::Bytes, "\\udce6\\udc97"},
      {"an overlong form", "\xc0\xaf", TextForm::Bytes, "\\udcc0\\udcaf"},
      {"an overlong form of three bytes", "\xe0\x80\xaf", TextForm::Bytes,
       "\\udce0\\udc80\\udcaf"},
      {"an overlong form of four bytes", "\xf0\x80\x80\x80", TextForm::Wtf8,
       "\\udcf0\\udc80\\udc80\\udc80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", TextForm::Bytes,
       "\\udcf4\\udc90\\udc80\\udc80"},
      {"a surrogate as bytes", "\xed\xa0\x80", TextForm::Bytes,
       "\\udced\\udca0\\udc80"},
      {"a surrogate in WTF-8", "x\xed\xa0\x80y\xed\xbf\xbf", TextForm::Wtf8,
       "x\\ud800y\\udfff"},
      {"the largest code point", "\xf4\x8f\xbf\xbf", TextForm::Wtf8,
       "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.body, JsonStringBody(c.text, c.form)) << c.label;
  }
}

// A Duration here pairs a count with its number of fraction digits: {83456, 3} reads as 83.456,
// {7, 0} has no dot, and even INT64_MIN must come out with every digit.
TEST(SecondsText, WritesEveryDigitExactly) {
  struct Case {
    Duration duration;
    const char* text;
  } const cases[] = {
      {{0, 3}, "0.000"},
      {{1, 3}, "0.001"},
      {{83'456, 3}, "83.456"},
      {{-1'500, 3}, "-1.500"},
      {{1'234'567'891, 9}, "1.234567891"},
      {{7, 0}, "7"},
      {{INT64_MIN, 9}, "-9223372036.854775808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, SecondsText(c.duration)) << c.text;
  }
}

// The stop case sets only the end, a negative elapsed and the host, so every other key must read
// null. The other cases start from CommandResult and reset or change single fields.
TEST(RecordLine, HoldsEveryKeyInOrder) {
  TimingResult stop;
  stop.endMs = 1'797'415'628'526;
  stop.elapsed = Duration{-2, 3};
  stop.host = "h";
  TimingResult failed = CommandResult();
  failed.name.reset();
  failed.elapsed.reset();
  failed.exitCode.reset();
  failed.userMicroseconds.reset();
  failed.systemMicroseconds.reset();
  failed.maxResidentKib.reset();
  // The error text holds quotes, which checks that they are escaped inside the nested error
  // object.
  failed.error = ExecutionError{2, "No such \"file\""};
  TimingResult killed = CommandResult();
  // Exit code and signal are both written as given, side by side.
  killed.exitCode = 137;
  killed.signal = 9;
  struct Case {
    const char* label;
    TimingResult result;
    std::string line;
  } const cases[] = {
      {"stop", stop,
       "{\"zentrak\": 1, \"route\": \"stop\", \"name\": null, \"command\": "
       "null, \"start\": null, \"end\": \"2026-12-16T10:07:08.526Z\", "
       "\"elapsed_seconds\": -0.002, \"exit_code\": null, \"signal\": null, "
       "\"user_seconds\": null, \"system_seconds\": null, \"max_rss_kib\": "
       "null, \"error\": null, \"host\": \"h\"}\n"},
      {"command", CommandResult(),
       "{\"zentrak\": 1, \"route\": \"command\", \"name\": \"nightly\", "
       "\"command\": \"make all\", \"start\": \"2026-12-16T10:07:08.521Z\", "
       "\"end\": \"2026-12-16T10:07:09.755Z\", \"elapsed_seconds\": "
       "1.234567891, \"exit_code\": 3, \"signal\": null, \"user_seconds\": "
       "0.250000, \"system_seconds\": 0.001500, \"max_rss_kib\": 65536, "
       "\"error\": null, \"host\": \"build-1\"}\n"},
      {"killed", killed,
       "{\"zentrak\": 1, \"route\": \"command\", \"name\": \"nightly\", "
       "\"command\": \"make all\", \"start\": \"2026-12-16T10:07:08.521Z\", "
       "\"end\": \"2026-12-16T10:07:09.755Z\", \"elapsed_seconds\": "
       "1.234567891, \"exit_code\": 137, \"signal\": 9, \"user_seconds\": "
       "0.250000, \"system_seconds\": 0.001500, \"max_rss_kib\": 65536, "
       "\"error\": null, \"host\": \"build-1\"}\n"},
      {"not started", failed,
       "{\"zentrak\": 1, \"route\": \"command\", \"name\": null, "
       "\"command\": \"make all\", \"start\": \"2026-12-16T10:07:08.521Z\", "
       "\"end\": \"2026-12-16T10:07:09.755Z\", \"elapsed_seconds\": null, "
       "\"exit_code\": null, \"signal\": null, \"user_seconds\": null, "
       "\"system_seconds\": null, \"max_rss_kib\": null, \"error\": "
       "{\"code\": 2, \"text\": \"No such \\\"file\\\"\"}, \"host\": "
       "\"build-1\"}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.line, RecordLine(c.result, TextForm::Bytes)) << c.label;
  }
}

// -1 takes the negative-remainder path in IsoTime. The last two cases check a leap day in a
// century year divisible by 400 and the end of February in a century year that is not.
TEST(RecordLine, WritesDatesAcrossTheCalendar) {
  struct Case {
    std::int64_t unixMs;
    const char* date;
  } const cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {4'107'542'399'999, "2100-02-28T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    TimingResult result;
    // Only the end is set, so the test looks for the end key's substring instead of matching the
    // whole line.
    result.endMs = c.unixMs;
    EXPECT_NE(std::string::npos,
              RecordLine(result, TextForm::Bytes)
                  .find(std::string("\"end\": \"") + c.date + "\""))
        << c.date;
  }
}

TEST(RecordLine, MarksAStopWithoutAMarkAsFailed) {
  TimingResult stop;
  stop.endMs = 0;
  stop.error = ExecutionError{2, "no mark"};
  stop.host = "h";
  EXPECT_EQ(
      "{\"zentrak\": 1, \"route\": \"stop\", \"name\": null, \"command\": "
      "null, \"start\": null, \"end\": \"1970-01-01T00:00:00.000Z\", "
      "\"elapsed_seconds\": null, \"exit_code\": null, \"signal\": null, "
      "\"user_seconds\": null, \"system_seconds\": null, \"max_rss_kib\": "
      "null, \"error\": {\"code\": 2, \"text\": \"no mark\"}, \"host\": "
      "\"h\"}\n",
      RecordLine(stop, TextForm::Bytes));
  // An error alone, with end time 0, is expected to make Succeeded false.
  EXPECT_FALSE(stop.Succeeded());
}

}  // namespace
