#include "PrometheusText.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace {

constexpr std::size_t kLongestJobName = 64;

struct Metric {
  std::string_view name;
  std::string_view help;
};

constexpr Metric kLastRun{"zentrak_last_run_timestamp_seconds",
                          "When the last timed run ended, in Unix time."};
constexpr Metric kDuration{"zentrak_last_run_duration_seconds",
                           "How long the last timed run took."};
constexpr Metric kSuccess{
    "zentrak_last_run_success",
    "1 when the last run was a -stop that found its mark or a command that "
    "exited with 0, else 0."};
constexpr Metric kLastSuccess{
    "zentrak_last_success_timestamp_seconds",
    "When the last successful run ended, in Unix time; 0 before the first."};
constexpr Metric kExitCode{"zentrak_last_run_exit_code",
                           "The exit code of the last timed command."};
constexpr Metric kUserCpu{"zentrak_last_run_user_cpu_seconds",
                          "CPU time of the last command in user mode."};
constexpr Metric kSystemCpu{"zentrak_last_run_system_cpu_seconds",
                            "CPU time of the last command in the kernel."};
constexpr Metric kMaxRss{"zentrak_last_run_max_rss_bytes",
                         "Peak resident memory of the last command."};
constexpr Metric kRunning{"zentrak_job_running",
                          "1 from the start of a timed command to its end."};
constexpr Metric kLastStart{
    "zentrak_last_start_timestamp_seconds",
    "When the last timed command started, in Unix time."};
constexpr Metric kMaxAge{
    "zentrak_job_max_age_seconds",
    "How long the job may go without a success (ZENTRAK_MAX_AGE)."};
constexpr Metric kMaxRuntime{
    "zentrak_job_max_runtime_seconds",
    "How long one run of the job may take (ZENTRAK_MAX_RUNTIME)."};

// Every metric, in the order of the file.
//
// A metric's name, HELP and TYPE never change once published: the textfile
// collector drops every series of a metric whose HELP differs between two
// files, so a file left by an older version beside a newer one would lose
// its samples (a failed run among them) without a word. A new figure gets a
// new metric.
constexpr Metric kMetrics[] = {kLastRun,  kDuration,  kSuccess, kLastSuccess,
                               kExitCode, kUserCpu,   kSystemCpu, kMaxRss,
                               kRunning,  kLastStart, kMaxAge,  kMaxRuntime};

bool IsKnownMetric(std::string_view name) {
  for (const Metric& metric : kMetrics) {
    if (metric.name == name) return true;
  }
  return false;
}

// A plain decimal number, as this program writes them: 12, 12.5, -0.001.
bool IsDecimalNumber(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() &&
         text.find_first_not_of("0123456789.") == std::string_view::npos &&
         text.find('.') == text.rfind('.') && text.front() != '.' &&
         text.back() != '.';
}

// Whole milliseconds of a decimal number of seconds, the fraction cut.
std::int64_t MillisecondsOf(std::string_view seconds) {
  const bool negative = !seconds.empty() && seconds.front() == '-';
  if (negative) seconds.remove_prefix(1);
  const std::size_t point = seconds.find('.');
  const std::string whole(seconds.substr(0, point));
  std::string fraction(
      point == std::string_view::npos ? "" : seconds.substr(point + 1));
  fraction = (fraction + "000").substr(0, 3);
  // Beyond any time in a textfile: read as the latest time there is.
  if (whole.size() > 15) return INT64_MAX;
  const std::int64_t ms = std::stoll(whole) * 1000 + std::stoll(fraction);
  return negative ? -ms : ms;
}

std::string UnixSeconds(std::int64_t unixMs) {
  return SecondsText({unixMs, 3});
}

std::string Sample(std::string_view metric, std::string_view name) {
  return std::string(metric) + "{name=\"" + std::string(name) + "\"}";
}

// The gauges as a textfile of `job`, with the limits it declares, each
// with its HELP and TYPE lines, in the order of kMetrics.
std::string Textfile(Gauges gauges, const Job& job) {
  gauges[std::string(kMaxAge.name)] = std::to_string(job.limits.maxAgeSeconds);
  gauges[std::string(kMaxRuntime.name)] =
      std::to_string(job.limits.maxRuntimeSeconds);
  std::string text;
  for (const Metric& metric : kMetrics) {
    const auto value = gauges.find(metric.name);
    if (value == gauges.end()) continue;
    text.append("# HELP ").append(metric.name).append(" ");
    text.append(metric.help).append("\n");
    text.append("# TYPE ").append(metric.name).append(" gauge\n");
    text.append(Sample(metric.name, job.name)).append(" ");
    text.append(value->second).append("\n");
  }
  return text;
}

void Carry(const Gauges& before, const Metric& metric, Gauges& gauges) {
  if (const auto value = before.find(metric.name); value != before.end()) {
    gauges[std::string(metric.name)] = value->second;
  }
}

// How far after now a time in a textfile may lie and still be taken for
// one that the clock has since been stepped back past (an NTP correction, a
// virtual machine restored): such a time counts as now. One further on is
// a planted or copied file's.
constexpr std::int64_t kClockStepMilliseconds = 24 * 3600 * 1000;

// The time of `metric` in `before`, no later than `nowMs`; empty when there
// is none to keep, or it lies too far after `nowMs` to be anything but a
// planted or copied file's.
std::optional<std::string> KeptTime(const Gauges& before, const Metric& metric,
                                    std::int64_t nowMs) {
  const auto value = before.find(metric.name);
  if (value == before.end()) return std::nullopt;
  const std::int64_t ms = MillisecondsOf(value->second);
  if (ms <= nowMs) return value->second;
  if (ms - nowMs <= kClockStepMilliseconds) return UnixSeconds(nowMs);
  return std::nullopt;
}

// The later of this run's time `ownMs` and the kept time of `metric`.
std::string NewestTime(const Gauges& before, const Metric& metric,
                       std::int64_t ownMs, std::int64_t nowMs) {
  const auto kept = KeptTime(before, metric, nowMs);
  if (kept && MillisecondsOf(*kept) > ownMs) return *kept;
  return UnixSeconds(ownMs);
}

// A sample line of one of this program's metrics, cut into its parts:
// METRIC{name="JOB"} VALUE.
struct SampleLine {
  std::string_view metric;
  std::string_view job;
  std::string_view value;
};

std::optional<SampleLine> SampleOfOurs(std::string_view line) {
  constexpr std::string_view kOpen = "{name=\"";
  constexpr std::string_view kClose = "\"} ";
  const std::size_t open = line.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t jobStart = open + kOpen.size();
  const std::size_t close = line.find(kClose, jobStart);
  if (close == std::string_view::npos) return std::nullopt;
  const SampleLine sample{line.substr(0, open),
                          line.substr(jobStart, close - jobStart),
                          line.substr(close + kClose.size())};
  if (!IsKnownMetric(sample.metric)) return std::nullopt;
  return sample;
}

// Calls `use` with each sample line of this program's metrics in
// `textfile`, whose lines end in LF or CR LF.
template <typename Use>
void ForEachSampleOfOurs(std::string_view textfile, Use use) {
  while (!textfile.empty()) {
    const std::size_t end = std::min(textfile.find('\n'), textfile.size());
    std::string_view line = textfile.substr(0, end);
    textfile.remove_prefix(std::min(end + 1, textfile.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto sample = SampleOfOurs(line)) use(*sample);
  }
}

}  // namespace

bool IsJobName(std::string_view name) {
  return !name.empty() && name.size() <= kLongestJobName &&
         name.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
             "abcdefghijklmnopqrstuvwxyz"
             "0123456789_.-") == std::string_view::npos;
}

Gauges ReadGauges(std::string_view textfile, std::string_view name) {
  Gauges gauges;
  ForEachSampleOfOurs(textfile, [&](const SampleLine& sample) {
    if (sample.job == name && IsDecimalNumber(sample.value)) {
      gauges[std::string(sample.metric)] = std::string(sample.value);
    }
  });
  return gauges;
}

std::optional<std::string> OtherJobIn(std::string_view textfile,
                                      std::string_view name) {
  std::optional<std::string> other;
  ForEachSampleOfOurs(textfile, [&](const SampleLine& sample) {
    if (!other && sample.job != name) other = std::string(sample.job);
  });
  return other;
}

std::string StartTextfile(const Gauges& before, const Job& job,
                          std::int64_t startMs) {
  Gauges gauges = before;
  gauges[std::string(kRunning.name)] = "1";
  gauges[std::string(kLastStart.name)] = UnixSeconds(startMs);
  return Textfile(std::move(gauges), job);
}

std::string UnfinishedTextfile(const Gauges& before, const Job& job,
                               std::int64_t startMs) {
  Gauges gauges;
  gauges[std::string(kSuccess.name)] = "0";
  gauges[std::string(kLastSuccess.name)] =
      KeptTime(before, kLastSuccess, startMs).value_or("0");
  gauges[std::string(kRunning.name)] = "0";
  gauges[std::string(kLastStart.name)] = UnixSeconds(startMs);
  return Textfile(std::move(gauges), job);
}

namespace {

// The gauges of EndTextfile.
Gauges EndGauges(const TimingResult& result, const Gauges& before,
                 RunEnd end) {
  const auto set = [](Gauges& gauges, const Metric& metric, std::string value) {
    gauges[std::string(metric.name)] = std::move(value);
  };
  Gauges gauges;
  const std::string ended = UnixSeconds(result.endMs);
  set(gauges, kLastRun, ended);
  if (result.elapsed) set(gauges, kDuration, SecondsText(*result.elapsed));
  set(gauges, kSuccess, result.Succeeded() ? "1" : "0");
  set(gauges, kLastSuccess,
      result.Succeeded()
          ? NewestTime(before, kLastSuccess, result.endMs, end.nowMs)
          : KeptTime(before, kLastSuccess, end.nowMs).value_or("0"));
  if (result.exitCode) {
    set(gauges, kExitCode, std::to_string(*result.exitCode));
  }
  if (result.userMicroseconds) {
    set(gauges, kUserCpu, MicrosecondsText(*result.userMicroseconds));
  }
  if (result.systemMicroseconds) {
    set(gauges, kSystemCpu, MicrosecondsText(*result.systemMicroseconds));
  }
  if (result.maxResidentKib) {
    set(gauges, kMaxRss, std::to_string(*result.maxResidentKib * 1024));
  }
  if (result.route == TimingResult::Route::Command && !end.othersRunning) {
    set(gauges, kRunning, "0");
  } else {
    Carry(before, kRunning, gauges);
  }
  if (result.route == TimingResult::Route::Command && result.announcedStartMs) {
    set(gauges, kLastStart, NewestTime(before, kLastStart,
                                       *result.announcedStartMs, end.nowMs));
  } else {
    Carry(before, kLastStart, gauges);
  }
  return gauges;
}

}  // namespace

std::string EndTextfile(const TimingResult& result, const Job& job,
                        const Gauges& before, RunEnd end) {
  return Textfile(EndGauges(result, before, end), job);
}

std::string PushedEndText(const TimingResult& result, const Job& job,
                          const Gauges& textfile, RunEnd end) {
  Gauges gauges = EndGauges(result, textfile, end);
  if (!result.Succeeded()) gauges.erase(std::string(kLastSuccess.name));
  if (result.route != TimingResult::Route::Command) {
    gauges.erase(std::string(kRunning.name));
    gauges.erase(std::string(kLastStart.name));
  }
  return Textfile(std::move(gauges), job);
}
