// The textfile's format, which is also what is pushed to a Pushgateway: a job's gauges in the Prometheus text format, for
// the textfile collector of node_exporter or windows_exporter. Pure
// functions: no system service is called.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "JobLimits.h"
#include "TimingResult.h"

// Whether `name` may name a job's textfile: 1 to 64 of A-Z a-z 0-9 _ . -.
// The file is "zentrak_NAME.prom", so such a name never leads out of its
// folder.
bool IsJobName(std::string_view name);

// The job whose textfile is written: its name (IsJobName), and the limits
// it declares, which every one of its textfiles states.
struct Job {
  std::string_view name;
  JobLimits limits;
};

// A job's gauges: each metric's value as written, by metric name.
using Gauges = std::map<std::string, std::string, std::less<>>;

// The gauges of the job `name` that an earlier textfile holds: only the
// metrics this program writes, each a sample of that job with a plain
// decimal value. Lines may end in LF or CR LF.
Gauges ReadGauges(std::string_view textfile, std::string_view name);

// The job that an earlier textfile at the name of the job `name` holds
// samples of, when it is another one: on a system whose file names ignore
// case, "Nightly" and "nightly" reach the same file. Empty when the file
// holds this job's samples only, or none of this program's.
std::optional<std::string> OtherJobIn(std::string_view textfile,
                                      std::string_view name);

// The textfile of `job` as a command starts at `startMs`: the gauges
// `before`, carried unchanged, with the job running and its start time.
std::string StartTextfile(const Gauges& before, const Job& job,
                          std::int64_t startMs);

// The textfile of `job` for a command started at `startMs` whose end
// could not be written (a disk that the job filled): the job runs no
// more and its last run failed, with the last success of `before` kept and
// none of the run's own figures, which are not known.
std::string UnfinishedTextfile(const Gauges& before, const Job& job,
                               std::int64_t startMs);

// What the end of a run knows besides its result.
struct RunEnd {
  // Another run of the job is still alive: the job still runs.
  bool othersRunning = false;
  // When the file is written, Unix milliseconds: no time of `before` may
  // lie after it.
  std::int64_t nowMs = 0;
};

// The textfile of `job` after `result`: the run's own gauges, with
// the newest last success and last start of this run and `before`. A time
// of `before` up to a day after `end.nowMs` counts as `end.nowMs` (the
// clock was stepped back since); one further on is a planted or copied
// file's, never carried. A -stop
// keeps the job's running gauge, since a lap ends no job; so does a command
// while another run of the job is alive.
std::string EndTextfile(const TimingResult& result, const Job& job,
                        const Gauges& before, RunEnd end);

// What a -stop or a command pushes to a Pushgateway at its end: the gauges
// that EndTextfile writes over `textfile` (the job's textfile as the end
// read it, or nothing without one) at `end`, so that the gateway says what
// the textfile says. The gateway keeps every metric that a push leaves
// out, so the last success goes only with a run that succeeded: a failed
// run leaves the one pushed before it; and a lap ends no job: a -stop
// leaves the running gauge and the last start as a command pushed them.
std::string PushedEndText(const TimingResult& result, const Job& job,
                          const Gauges& textfile, RunEnd end);
