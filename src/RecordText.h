// The texts that programs read of a timed run: one JSON line of the record,
// and a Prometheus textfile. Pure functions: no system service is called.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A signed duration held exactly, as the program measured it: `units` of
// 10^-decimals seconds (3 for milliseconds, 9 for nanoseconds).
struct Duration {
  std::int64_t units = 0;
  int decimals = 0;
};

// A failure to start or wait for the command: the system's code and text.
struct ExecutionError {
  std::uint32_t code = 0;
  std::string text;
};

// One timed run, as -stop or -C ends it. Empty figures are JSON null.
struct TimingResult {
  enum class Route { Stop, Command };
  Route route = Route::Stop;
  std::optional<std::string> name;      // the job's name, given by the user
  std::optional<std::string> command;   // -C's text exactly as run
  std::optional<std::int64_t> startMs;  // wall clock, Unix milliseconds
  std::int64_t endMs = 0;               // wall clock, Unix milliseconds
  std::optional<Duration> elapsed;      // the measured interval
  std::optional<std::uint32_t> exitCode;
  std::optional<int> signal;
  std::optional<std::uint64_t> userMicroseconds;
  std::optional<std::uint64_t> systemMicroseconds;
  std::optional<std::uint64_t> maxResidentKib;
  std::optional<ExecutionError> error;
  std::string host;

  // A -stop, or a command that ran and exited with 0.
  bool Succeeded() const;
};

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

// `duration` as a decimal number of seconds with all its digits: 1.234.
std::string SecondsText(const Duration& duration);

// The record's line for `result`: one JSON object, its keys always present
// and in a fixed order, ending in "\n".
std::string RecordLine(const TimingResult& result, TextForm form);

// Whether `name` may name a job's textfile: 1 to 64 of A-Z a-z 0-9 _ . -.
// The file is "zentrak_NAME.prom", so such a name never leads out of its
// folder.
bool IsJobName(std::string_view name);

// The textfile of the job `name` (IsJobName) after `result`.
// `lastSuccessSeconds` is the text of the previous file's last success
// time, kept when this run failed.
std::string PrometheusText(
    const TimingResult& result, std::string_view name,
    const std::optional<std::string>& lastSuccessSeconds);

// The last success time that an earlier PrometheusText holds, as its text;
// empty when it holds none.
std::optional<std::string> LastSuccessSeconds(std::string_view textfile);
