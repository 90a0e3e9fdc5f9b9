// Arbitrary bytes as the textfile a run reads back: it reads only gauges it
// writes itself, each a plain number, and what it writes from them reads
// back the same. No text, however odd, can make it write a line that the
// textfile collector would refuse.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "PrometheusText.h"

namespace {

bool IsPlainNumber(const std::string& text) {
  const std::size_t digits = text[0] == '-' ? 1 : 0;
  return text.size() > digits &&
         text.find_first_not_of("0123456789.", digits) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Gauges before = ReadGauges(text, "nightly");
  for (const auto& [metric, value] : before) {
    Require(metric.rfind("zentrak_", 0) == 0, "only the program's metrics");
    Require(IsPlainNumber(value), "only plain numbers");
  }
  const Job job{"nightly", JobLimits{}};
  const std::string started = StartTextfile(before, job, 1'797'415'628'521);
  Gauges expected = before;
  expected["zentrak_job_running"] = "1";
  expected["zentrak_last_start_timestamp_seconds"] = "1797415628.521";
  expected["zentrak_job_max_age_seconds"] = "93600";
  expected["zentrak_job_max_runtime_seconds"] = "21600";
  Require(ReadGauges(started, "nightly") == expected,
          "the start's textfile reads back as written");

  TimingResult failure;
  failure.route = TimingResult::Route::Command;
  failure.endMs = 1'797'415'629'755;
  failure.exitCode = 3;
  const Gauges ended =
      ReadGauges(EndTextfile(failure, job, before, RunEnd{false, failure.endMs}), "nightly");
  const std::string& kept = ended.at("zentrak_last_success_timestamp_seconds");
  Require(kept == "0" ||
              kept == before.at("zentrak_last_success_timestamp_seconds"),
          "a failure keeps the last success before it, or none");
  Require(
      EndTextfile(failure, job, before, RunEnd{false, failure.endMs}).find('\r') == std::string::npos,
      "lines end in LF");
  return 0;
}
