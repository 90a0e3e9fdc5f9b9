/*
 * Checks the record and textfile texts against exact expected strings. CommandResult builds a full
 * command run, and each test resets or changes the fields it is about. Every table names its rows,
 * so a failing case shows its label.
 */
#include "RecordText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A command run with every figure set. The stored end minus start is 1234 ms, while elapsed is
// kept apart at nanosecond precision; RecordLine prints each field as given.
TimingResult CommandResult() {
  TimingResult result;
  result.route = TimingResult::Route::Command;
  result.name = "nightly";
  result.command = "make all";
  result.startMs = 1'797'415'628'521;
  result.endMs = 1'797'415'629'755;
  result.elapsed = Duration{1'234'567'891, 9};
  result.exitCode = 3;
  result.userMicroseconds = 250'000;
  result.systemMicroseconds = 1'500;
  result.maxResidentKib = 65'536;
  result.host = "build-1";
  return result;
}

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

// Covers zero, a padded fraction, a negative value, nine decimals, no decimals, and INT64_MIN,
// whose magnitude would overflow a signed negation.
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

TEST(RecordLine, HoldsEveryKeyInOrder) {
  // A bare -stop with a negative elapsed time: every optional figure is null and the sign still
  // prints, as -0.002.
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
  // The quotes in the error text must come out escaped inside the nested error object.
  failed.error = ExecutionError{2, "No such \"file\""};
  TimingResult killed = CommandResult();
  killed.exitCode = 137;
  // Exit code and signal are printed as given, with neither derived from the other.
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

// The end time alone is set, so the test searches for the "end" field. The cases cover the epoch,
// one millisecond before it through the negative remainder, a leap day in a year divisible by 400,
// and the last millisecond of February in a century year with no leap day.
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
    result.endMs = c.unixMs;
    EXPECT_NE(std::string::npos,
              RecordLine(result, TextForm::Bytes)
                  .find(std::string("\"end\": \"") + c.date + "\""))
        << c.date;
  }
}

// Dots alone pass the character set. Characters outside it, such as slashes, backslashes, blanks,
// colons, non-ASCII and a trailing newline, fail, and 64 characters is the longest allowed.
TEST(IsJobName, TakesOnlyNamesThatStayInTheFolder) {
  for (const char* name : {"nightly", "a", "backup-db_2.full", "..", "."}) {
    EXPECT_TRUE(IsJobName(name)) << name;
  }
  for (const char* name :
       {"", "../x", "a/b", "a\\b", "a b", "日", "a:b", "nightly\n"}) {
    EXPECT_FALSE(IsJobName(name)) << name;
  }
  EXPECT_TRUE(IsJobName(std::string(64, 'x')));
  EXPECT_FALSE(IsJobName(std::string(65, 'x')));
}

// A success sets the last-success time to its own end. A failure one day later takes that time
// from the earlier text, and with no earlier text the failure writes 0.
TEST(PrometheusText, KeepsTheLastSuccessThroughAFailure) {
  TimingResult success = CommandResult();
  // Exit code 0 still yields the exit-code gauge, since the field is set.
  success.exitCode = 0;
  const std::string first = PrometheusText(success, "nightly", std::nullopt);
  EXPECT_EQ(
      "# HELP zentrak_last_run_timestamp_seconds When the last timed run "
      "ended, in Unix time.\n"
      "# TYPE zentrak_last_run_timestamp_seconds gauge\n"
      "zentrak_last_run_timestamp_seconds{name=\"nightly\"} 1797415629.755\n"
      "# HELP zentrak_last_run_duration_seconds How long the last timed run "
      "took.\n"
      "# TYPE zentrak_last_run_duration_seconds gauge\n"
      "zentrak_last_run_duration_seconds{name=\"nightly\"} 1.234567891\n"
      "# HELP zentrak_last_run_success 1 when the last run was a -stop or a "
      "command that exited with 0, else 0.\n"
      "# TYPE zentrak_last_run_success gauge\n"
      "zentrak_last_run_success{name=\"nightly\"} 1\n"
      "# HELP zentrak_last_success_timestamp_seconds When the last successful "
      "run ended, in Unix time; 0 before the first.\n"
      "# TYPE zentrak_last_success_timestamp_seconds gauge\n"
      "zentrak_last_success_timestamp_seconds{name=\"nightly\"} "
      "1797415629.755\n"
      "# HELP zentrak_last_run_exit_code The exit code of the last timed "
      "command.\n"
      "# TYPE zentrak_last_run_exit_code gauge\n"
      "zentrak_last_run_exit_code{name=\"nightly\"} 0\n"
      "# HELP zentrak_last_run_user_cpu_seconds CPU time of the last command "
      "in user mode.\n"
      "# TYPE zentrak_last_run_user_cpu_seconds gauge\n"
      "zentrak_last_run_user_cpu_seconds{name=\"nightly\"} 0.250000\n"
      "# HELP zentrak_last_run_system_cpu_seconds CPU time of the last "
      "command in the kernel.\n"
      "# TYPE zentrak_last_run_system_cpu_seconds gauge\n"
      "zentrak_last_run_system_cpu_seconds{name=\"nightly\"} 0.001500\n"
      "# HELP zentrak_last_run_max_rss_bytes Peak resident memory of the last "
      "command.\n"
      "# TYPE zentrak_last_run_max_rss_bytes gauge\n"
      "zentrak_last_run_max_rss_bytes{name=\"nightly\"} 67108864\n",
      first);
  EXPECT_EQ("1797415629.755", LastSuccessSeconds(first));

  TimingResult failure = CommandResult();
  failure.endMs += 86'400'000;
  const std::string second =
      PrometheusText(failure, "nightly", LastSuccessSeconds(first));
  EXPECT_NE(std::string::npos,
            second.find("zentrak_last_run_success{name=\"nightly\"} 0\n"));
  EXPECT_EQ("1797415629.755", LastSuccessSeconds(second));
  EXPECT_EQ("0", LastSuccessSeconds(
                     PrometheusText(failure, "nightly", std::nullopt)));
}

// An empty text, a sample without labels and an exponent value all give nothing. A line after a
// comment that has no trailing newline is still read.
TEST(LastSuccessSeconds, ReadsOnlyAWholeSample) {
  EXPECT_EQ(std::nullopt, LastSuccessSeconds(""));
  EXPECT_EQ(std::nullopt,
            LastSuccessSeconds("zentrak_last_success_timestamp_seconds 5\n"));
  EXPECT_EQ(std::nullopt,
            LastSuccessSeconds("zentrak_last_success_timestamp_seconds{"
                               "name=\"x\"} 1e9\n"));
  EXPECT_EQ("12.5",
            LastSuccessSeconds("# junk\nzentrak_last_success_timestamp_seconds{"
                               "name=\"x\"} 12.5"));
}

}  // namespace
