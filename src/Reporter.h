// Hands a timed run to the programs that read it: the record (JSON Lines),
// the Prometheus textfile and a Pushgateway, as the settings ask. Without
// them it does nothing at all. A file that cannot be written gets one line
// on standard error, "Cannot write the record to FILE: TEXT" or "Cannot
// write the textfile FILE: TEXT", a push that
// fails "Cannot push to the Pushgateway at URL: TEXT", and nothing else
// changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PrometheusText.h"
#include "Pushgateway.h"
#include "Settings.h"
#include "TimingResult.h"
#include "platform/SharedFiles.h"

class Reporter {
 public:
  explicit Reporter(Settings settings);
  // Removes what the start prepared for an end that never came.
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // As a command is about to start: marks the job as running in its
  // textfile, with the previous run's gauges kept, and on its gateway.
  // Returns the start time it wrote, when the settings ask for either.
  std::optional<std::int64_t> AnnounceStart();

  // After the console report: writes what the route timed.
  void Report(TimingResult result);

 private:
  // When a textfile write comes: as a command starts (which marks the run
  // alive for its life), or as a -stop or a command ends (which sweeps, and
  // asks whether another run of the job is still alive).
  enum class TextfileMoment { Start, End };

  // The job's textfile name; empty, after one error line, when the job has
  // no valid name.
  std::optional<std::string> TextfileName();
  // The job, as the settings name it and declare its limits.
  Job SettingsJob() const;
  // Pushes `text` to the job's group on the gateway; one error line when
  // it cannot.
  void Push(const std::string& text);
  // The job's group on the gateway; empty, after one error line, when the
  // gateway's URL or the job's name cannot make one.
  std::optional<PushTarget> JobPushTarget();
  void AppendRecord(const TimingResult& result);
  // What the end's textfile was made of: the gauges it read under the
  // job's turn, and what the run's end knew.
  struct TextfileEnd {
    Gauges before;
    RunEnd run;
  };
  // Writes the end's textfile; what it was made of, or nothing read and no
  // other run known when it could not be written.
  TextfileEnd EndTextfileOf(const TimingResult& result);
  // Replaces the job's textfile with what `makeText` makes of the gauges of
  // the file before and whether another run of the job is alive; one error
  // line when it cannot.
  template <typename MakeText>
  void ReplaceTextfile(TextfileMoment moment, MakeText makeText);
  void PrepareEnd(TFolder& folder, const std::string& name,
                  const Gauges& before, FileMode mode);
  std::optional<std::uint32_t> PublishPreparedEnd(TFolder& folder,
                                                  const std::string& text,
                                                  FileMode mode,
                                                  const BusyWait& wait);
  void DiscardPreparedEnd(TFolder& folder);
  // The temporary files this run prepared for its end, which no sweep may
  // take.
  std::vector<std::string> OwnTemporaries() const;
  void ReportUnusableLock(const JobRuns& runs, const std::string& folderPath,
                          const std::string& name);

  Settings settings_;
  bool nameRefused_ = false;
  bool pushRefused_ = false;
  bool lockReported_ = false;
  // This command's hold on its job's lock file, from its start to its end.
  std::optional<JobRuns> runs_;
  std::optional<std::int64_t> startMs_;
  // Made at the command's start: the end's textfile, with its room set
  // aside, and the one that says the run failed, should the end fail.
  std::optional<PreparedReplacement> preparedEnd_;
  std::optional<PreparedReplacement> fallbackEnd_;
};
