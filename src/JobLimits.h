// How long a job may go without a success and how long one of its runs may
// take, as the job itself declares them. The alert rules read them from the
// job's textfile, so one set of rules fits a job every 5 minutes and a
// weekly one alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct JobLimits {
  std::int64_t maxAgeSeconds = 26 * 3600;
  std::int64_t maxRuntimeSeconds = 6 * 3600;
};

// The seconds of a duration written as a whole number of seconds with an
// optional unit: "900", "900s", "15m", "26h", "7d", up to ten years
// ("3650d"). Empty for anything else, also for 0 and for more than nine
// digits.
std::optional<std::int64_t> DurationSeconds(std::string_view text);

// `seconds` (more than 0) as a duration in its largest whole unit: "26h",
// "15m", "90s".
std::string DurationText(std::int64_t seconds);
