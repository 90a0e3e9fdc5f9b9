// What a route timed, as one plain value for the formats that programs read
// (JsonRecord.h, PrometheusText.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A signed duration held exactly, as the program measured it: `units` of
// 10^-decimals seconds (3 for milliseconds, 9 for nanoseconds).
struct Duration {
  std::int64_t units = 0;
  int decimals = 0;
};

// Why a run has no result: the command could not be started or waited for
// (the system's code and text), or -stop found no start mark.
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
  // When the job's textfile said that -C began, in Unix milliseconds.
  std::optional<std::int64_t> announcedStartMs;

  // A -stop that found its mark, or a command that ran and exited with 0.
  bool Succeeded() const;
};

// `duration` as a decimal number of seconds with all its digits: 1.234.
std::string SecondsText(const Duration& duration);

// A count of microseconds as seconds with six decimals: 0.250000.
std::string MicrosecondsText(std::uint64_t microseconds);
