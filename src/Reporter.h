// Hands a timed run to the programs that read it: the record (JSON Lines)
// and the Prometheus textfile, as the settings ask. Without them it does
// nothing at all. A file that cannot be written gets one line on standard
// error, "Cannot write the record to FILE: TEXT", and nothing else changes.
#pragma once

#include <cstdint>
#include <optional>

#include "Settings.h"
#include "TimingResult.h"

class Reporter {
 public:
  explicit Reporter(Settings settings);

  // As a command is about to start: marks the job as running in its
  // textfile, with the previous run's gauges kept. Returns the start time it
  // wrote, when the settings ask for a textfile.
  std::optional<std::int64_t> AnnounceStart();

  // After the console report: writes what the route timed.
  void Report(TimingResult result);

 private:
  // The job's textfile name; empty, after one error line, when the job has
  // no valid name.
  std::optional<std::string> TextfileName();
  void AppendRecord(const TimingResult& result);
  void ReplaceTextfile(const TimingResult& result);

  Settings settings_;
  bool nameRefused_ = false;
};
