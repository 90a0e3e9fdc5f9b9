/*
 * Checks the textfile functions from outside, only through their text: ReadGauges parses what the
 * writers produce, and helper ValueOf picks one metric of the job "nightly". The tests cover
 * job-name limits, the full text of a success, and how last-success and last-start times are
 * chosen among this run, an earlier file and the clock. They also cover what a push leaves out,
 * the unfinished and start files, the limits the job declares, and which lines the reader accepts.
 * Run results come from CommandResult, whose times recur below: end 1797415629.755, announced
 * start 1797415628.520, exit code 3.
 */
#include "PrometheusText.h"

#include <gtest/gtest.h>

#include <string>

#include "TimingResult_testing.h"

namespace {

// "." and ".." pass because only the character set is checked; the file name's "zentrak_" prefix
// and ".prom" suffix keep either one inside the folder.
TEST(IsJobName, TakesOnlyNamesThatStayInTheFolder) {
  for (const char* name : {"nightly", "a", "backup-db_2.full", "..", "."}) {
    EXPECT_TRUE(IsJobName(name)) << name;
  }
  // "日" is rejected because its UTF-8 bytes lie outside A-Z, a-z, 0-9 and "_.-", and the trailing
  // LF is rejected for the same reason.
  for (const char* name :
       {"", "../x", "a/b", "a\\b", "a b", "日", "a:b", "nightly\n"}) {
    EXPECT_FALSE(IsJobName(name)) << name;
  }
  // 64 is the longest name allowed; one character more fails.
  EXPECT_TRUE(IsJobName(std::string(64, 'x')));
  EXPECT_FALSE(IsJobName(std::string(65, 'x')));
}

// The value of `metric` for the job "nightly" in `textfile`; empty when it
// holds none.
std::optional<std::string> ValueOf(const std::string& textfile,
                                   const std::string& metric) {
  // Values that are not plain decimals are dropped here, so a missing or malformed sample both
  // read as nullopt.
  const Gauges gauges = ReadGauges(textfile, "nightly");
  const auto value = gauges.find(metric);
  if (value == gauges.end()) return std::nullopt;
  return value->second;
}

// A default JobLimits, which these tests expect to state 93600 and 21600 seconds.
const Job kNightly{"nightly", JobLimits{}};

constexpr char kLastSuccess[] = "zentrak_last_success_timestamp_seconds";
constexpr char kRunning[] = "zentrak_job_running";
constexpr char kLastStart[] = "zentrak_last_start_timestamp_seconds";
constexpr char kMaxAge[] = "zentrak_job_max_age_seconds";
constexpr char kMaxRuntime[] = "zentrak_job_max_runtime_seconds";

// Holds every metric's HELP and TYPE line byte for byte. Never change one
// to make this pass: the collector drops a metric whose HELP differs between
// two files, and with it an older file's failed run.
TEST(EndTextfile, WritesEveryGaugeOfASuccess) {
  TimingResult success = CommandResult();
  success.exitCode = 0;
  const std::string first = EndTextfile(success, kNightly, {}, RunEnd{false, success.endMs});
  EXPECT_EQ(
      "# HELP zentrak_last_run_timestamp_seconds When the last timed run "
      "ended, in Unix time.\n"
      "# TYPE zentrak_last_run_timestamp_seconds gauge\n"
      "zentrak_last_run_timestamp_seconds{name=\"nightly\"} 1797415629.755\n"
      "# HELP zentrak_last_run_duration_seconds How long the last timed run "
      "took.\n"
      "# TYPE zentrak_last_run_duration_seconds gauge\n"
      "zentrak_last_run_duration_seconds{name=\"nightly\"} 1.234567891\n"
      "# HELP zentrak_last_run_success 1 when the last run was a -stop that "
      "found its mark or a command that exited with 0, else 0.\n"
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
      "zentrak_last_run_max_rss_bytes{name=\"nightly\"} 67108864\n"
      "# HELP zentrak_job_running 1 from the start of a timed command to its "
      "end.\n"
      "# TYPE zentrak_job_running gauge\n"
      "zentrak_job_running{name=\"nightly\"} 0\n"
      "# HELP zentrak_last_start_timestamp_seconds When the last timed command "
      "started, in Unix time.\n"
      "# TYPE zentrak_last_start_timestamp_seconds gauge\n"
      "zentrak_last_start_timestamp_seconds{name=\"nightly\"} "
      "1797415628.520\n"
      "# HELP zentrak_job_max_age_seconds How long the job may go without a "
      "success (ZENTRAK_MAX_AGE).\n"
      "# TYPE zentrak_job_max_age_seconds gauge\n"
      "zentrak_job_max_age_seconds{name=\"nightly\"} 93600\n"
      "# HELP zentrak_job_max_runtime_seconds How long one run of the job may "
      "take (ZENTRAK_MAX_RUNTIME).\n"
      "# TYPE zentrak_job_max_runtime_seconds gauge\n"
      "zentrak_job_max_runtime_seconds{name=\"nightly\"} 21600\n",
      first);
}

TEST(EndTextfile, KeepsTheLastSuccessThroughFailuresAndAClockSteppedBack) {
  TimingResult success = CommandResult();
  success.exitCode = 0;
  const Gauges before =
      ReadGauges(EndTextfile(success, kNightly, {}, RunEnd{false, success.endMs}), "nightly");
  TimingResult failure = CommandResult();
  // The failure ends one day after the success, so now is 1797502029.755.
  failure.endMs += 86'400'000;
  const std::string failed = EndTextfile(failure, kNightly, before, RunEnd{false, failure.endMs});
  EXPECT_EQ("0", ValueOf(failed, "zentrak_last_run_success"));
  EXPECT_EQ("1797415629.755", ValueOf(failed, kLastSuccess));
  // With nothing to keep, a failure writes 0 for the last success.
  EXPECT_EQ("0", ValueOf(EndTextfile(failure, kNightly, {}, RunEnd{false, failure.endMs}), kLastSuccess));
  // A time after this run's end: a clock stepped back since (kept as now),
  // or a planted or copied file's (dropped).
  const struct {
    const char* lastSuccess;
    const char* kept;
  } cases[] = {
      {"1797502029.755", "1797502029.755"},
      {"1797502029.756", "1797502029.755"},
      {"1797502149.755", "1797502029.755"},
      {"1797588429.755", "1797502029.755"},
      {"1797588429.756", "0"},
      {"99999999999999999", "0"},
  };
  for (const auto& c : cases) {
    const Gauges later{{kLastSuccess, c.lastSuccess}};
    EXPECT_EQ(c.kept, ValueOf(EndTextfile(failure, kNightly, later,
                                          RunEnd{false, failure.endMs}),
                              kLastSuccess))
        << c.lastSuccess;
  }
}

TEST(EndTextfile, AStopWithoutAMarkFailsWithNoDurationAndKeepsTheJobRunning) {
  // A default-constructed result is not the Command route, so the running gauge and last start are
  // carried from `before`. It has no elapsed time, so no duration line is written.
  TimingResult stop;
  stop.endMs = 1'797'415'640'000;
  stop.error = ExecutionError{2, "no mark"};
  const Gauges before{{kLastSuccess, "1797415629.755"},
                      {kRunning, "1"},
                      {kLastStart, "1797415628.520"}};
  const std::string text = EndTextfile(stop, kNightly, before, RunEnd{false, stop.endMs});
  EXPECT_EQ("0", ValueOf(text, "zentrak_last_run_success"));
  EXPECT_EQ(std::nullopt, ValueOf(text, "zentrak_last_run_duration_seconds"));
  EXPECT_EQ("1797415629.755", ValueOf(text, kLastSuccess));
  EXPECT_EQ("1", ValueOf(text, kRunning));
  EXPECT_EQ("1797415628.520", ValueOf(text, kLastStart));
}

TEST(EndTextfile, LeavesTheJobRunningWhileAnotherRunIsAlive) {
  // A ended while B, started later, still runs; then B fails after a run
  // that ended later than B did but wrote first.
  TimingResult a = CommandResult();
  a.exitCode = 0;
  const Gauges whileB{{kRunning, "1"}, {kLastStart, "1797415629.000"}};
  // othersRunning keeps running at 1. The kept start 1797415629.000 is later than A's own
  // 1797415628.520, so NewestTime keeps it.
  const std::string aEnded =
      EndTextfile(a, kNightly, whileB, RunEnd{true, a.endMs + 5});
  EXPECT_EQ("1", ValueOf(aEnded, kRunning));
  EXPECT_EQ("1797415629.000", ValueOf(aEnded, kLastStart));
  EXPECT_EQ("1797415629.755", ValueOf(aEnded, kLastSuccess));

  TimingResult b = CommandResult();
  b.announcedStartMs = 1'797'415'629'000;
  b.endMs = 1'797'415'629'750;
  const Gauges afterA = ReadGauges(aEnded, "nightly");
  // B failed, so its last success comes from afterA. That time, 1797415629.755, is after B's end
  // but not after nowMs (A's end plus 10 ms), so it stays unchanged. B's own start equals the kept
  // one, and on a tie B's own start is written.
  const std::string bEnded =
      EndTextfile(b, kNightly, afterA, RunEnd{false, a.endMs + 10});
  EXPECT_EQ("0", ValueOf(bEnded, kRunning));
  EXPECT_EQ("1797415629.000", ValueOf(bEnded, kLastStart));
  EXPECT_EQ("1797415629.755", ValueOf(bEnded, kLastSuccess))
      << "a success that ended after this run's end but before its write";
}

// The gateway keeps what a push leaves out: a failed run must not push a
// last success, or the one before it would be lost.
TEST(PushedEndText, PushesTheLastSuccessOnlyWithASuccess) {
  TimingResult success = CommandResult();
  success.exitCode = 0;
  const RunEnd alone{false, success.endMs};
  // A lone success pushes running 0 and its own start, plus the declared limits.
  const std::string succeeded = PushedEndText(success, kNightly, {}, alone);
  EXPECT_EQ("1797415629.755", ValueOf(succeeded, kLastSuccess));
  EXPECT_EQ("0", ValueOf(succeeded, kRunning));
  EXPECT_EQ("1797415628.520", ValueOf(succeeded, kLastStart));
  EXPECT_EQ("93600", ValueOf(succeeded, kMaxAge));

  const std::string failed =
      PushedEndText(CommandResult(), kNightly, {}, alone);
  EXPECT_EQ("0", ValueOf(failed, "zentrak_last_run_success"));
  EXPECT_EQ("3", ValueOf(failed, "zentrak_last_run_exit_code"));
  // Erased for a failure, so the gateway keeps the last success pushed before.
  EXPECT_EQ(std::nullopt, ValueOf(failed, kLastSuccess));
  EXPECT_EQ("0", ValueOf(failed, kRunning));

  // While another run lives, the textfile's running gauge and its newest
  // start stand for the job's, whichever run started first.
  for (const char* living : {"1797415628.000", "1797415629.000"}) {
    const Gauges textfile{{kRunning, "1"}, {kLastStart, living}};
    const std::string aliveBeside = PushedEndText(
        success, kNightly, textfile, RunEnd{true, success.endMs + 10});
    EXPECT_EQ("1", ValueOf(aliveBeside, kRunning));
    EXPECT_EQ(std::max<std::string>(living, "1797415628.520"),
              ValueOf(aliveBeside, kLastStart));
    EXPECT_EQ("1797415629.755", ValueOf(aliveBeside, kLastSuccess));
  }

  // A lap ends no job: the gateway's running gauge stays as it is.
  TimingResult stop;
  stop.endMs = 1'797'415'640'000;
  stop.elapsed = Duration{5'000, 3};
  const std::string lap = PushedEndText(
      stop, kNightly, {{kRunning, "1"}, {kLastStart, "1797415628.520"}},
      RunEnd{false, stop.endMs});
  EXPECT_EQ("1797415640.000", ValueOf(lap, kLastSuccess));
  // Not the Command route, so both gauges are erased and the gateway keeps what a command pushed.
  EXPECT_EQ(std::nullopt, ValueOf(lap, kRunning));
  EXPECT_EQ(std::nullopt, ValueOf(lap, kLastStart));
}

TEST(UnfinishedTextfile, SaysTheJobFailedAndKeepsOnlyItsLastSuccess) {
  // The earlier exit code and success are not carried. Only the last success survives, and it is
  // kept because it is not after startMs.
  const Gauges before{{kLastSuccess, "1797415629.755"},
                      {"zentrak_last_run_exit_code", "0"},
                      {"zentrak_last_run_success", "1"}};
  // Expected also holds the declared limits, which Textfile adds to every file.
  EXPECT_EQ((Gauges{{"zentrak_last_run_success", "0"},
                    {kLastSuccess, "1797415629.755"},
                    {kRunning, "0"},
                    {kLastStart, "1797500000.000"},
                    {kMaxAge, "93600"},
                    {kMaxRuntime, "21600"}}),
            ReadGauges(UnfinishedTextfile(before, kNightly, 1'797'500'000'000),
                       "nightly"));
}

TEST(StartTextfile, CarriesTheGaugesBeforeAndMarksTheJobRunning) {
  TimingResult failure = CommandResult();
  // The failed run's textfile serves as a realistic `before` for the start.
  const std::string ended = EndTextfile(failure, kNightly, {}, RunEnd{false, failure.endMs});
  const Gauges before = ReadGauges(ended, "nightly");
  const std::string started =
      StartTextfile(before, kNightly, 1'797'500'000'000);
  Gauges expected = before;
  expected[kRunning] = "1";
  expected[kLastStart] = "1797500000.000";
  EXPECT_EQ(expected, ReadGauges(started, "nightly"));
  // Lines are written with LF only, even though CR LF is accepted on reading.
  EXPECT_EQ(std::string::npos, started.find("\r"));
  // A first run has nothing to carry.
  EXPECT_EQ(
      (Gauges{{kRunning, "1"},
              {kLastStart, "1797500000.000"},
              {kMaxAge, "93600"},
              {kMaxRuntime, "21600"}}),
      ReadGauges(StartTextfile({}, kNightly, 1'797'500'000'000), "nightly"));
}

TEST(Textfiles, StateTheLimitsTheJobDeclaresNow) {
  // Limits of 300 and 120 seconds, against 604800 and 86400 in `before`.
  const Job fiveMinutes{"nightly", JobLimits{300, 120}};
  // A file written under other limits, or an older file without them.
  const Gauges before{{kLastSuccess, "1797415629.755"},
                      {kMaxAge, "604800"},
                      {kMaxRuntime, "86400"}};
  TimingResult result = CommandResult();
  // Every writer replaces the limits found in `before` with those of the job, whether `before` has
  // them or is empty.
  const std::string texts[] = {
      StartTextfile(before, fiveMinutes, *result.announcedStartMs),
      EndTextfile(result, fiveMinutes, before, RunEnd{false, result.endMs}),
      UnfinishedTextfile(before, fiveMinutes, *result.announcedStartMs),
      EndTextfile(result, fiveMinutes, {}, RunEnd{false, result.endMs})};
  // Textfile overwrites both limit gauges after carrying, so no file states older limits.
  for (const std::string& text : texts) {
    EXPECT_EQ("300", ValueOf(text, kMaxAge)) << text;
    EXPECT_EQ("120", ValueOf(text, kMaxRuntime)) << text;
  }
}

// Each case holds the expected last success, or nullopt when the line must be skipped.
TEST(ReadGauges, ReadsOnlyWholeSamplesOfTheJob) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> lastSuccess;
  } const cases[] = {
      {"empty", "", std::nullopt},
      {"no label", "zentrak_last_success_timestamp_seconds 5\n", std::nullopt},
      {"another job",
       "zentrak_last_success_timestamp_seconds{name=\"other\"} 5\n",
       std::nullopt},
      {"an exponent",
       "zentrak_last_success_timestamp_seconds{name=\"nightly\"} 1e9\n",
       std::nullopt},
      {"no final line break",
       "# junk\nzentrak_last_success_timestamp_seconds{name=\"nightly\"} 12.5",
       "12.5"},
      {"CR LF, as Notepad saves it",
       "# HELP x\r\nzentrak_last_success_timestamp_seconds{name=\"nightly\"} "
       "12.5\r\n",
       "12.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.lastSuccess, ValueOf(c.text, kLastSuccess)) << c.label;
  }
  // An unknown metric name is skipped even when its job matches.
  EXPECT_EQ(Gauges(),
            ReadGauges("some_other_metric{name=\"nightly\"} 1\n", "nightly"));
}

TEST(OtherJobIn, NamesAnotherJobWhoseSamplesTheFileHolds) {
  struct Case {
    const char* label;
    std::string textfile;
    std::optional<std::string> other;
  } const cases[] = {
      {"no file", "", std::nullopt},
      {"the job's own",
       "# HELP x y\nzentrak_job_running{name=\"nightly\"} 0\r\n", std::nullopt},
      {"a name that differs in case",
       "zentrak_job_running{name=\"Nightly\"} 0\n", "Nightly"},
      {"the first other one",
       "zentrak_job_running{name=\"nightly\"} 0\n"
       "zentrak_last_run_success{name=\"b\"} 1\n"
       "zentrak_last_run_success{name=\"c\"} 1\n",
       "b"},
      {"metrics of others do not count",
       "node_load1{name=\"other\"} 1\nzentrak_unknown{name=\"x\"} 1\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.other, OtherJobIn(c.textfile, "nightly")) << c.label;
  }
}

}  // namespace
