// What the environment asks of a run, read once at its start. Each variable
// is off when it is unset or empty.
//
//   ZENTRAK_RECORD=FILE        each -stop and -C appends a line to FILE
//   ZENTRAK_TEXTFILE_DIR=DIR   ... and replaces DIR/zentrak_NAME.prom, with
//   ZENTRAK_JOB=NAME           NAME also the record's "name"
//   ZENTRAK_EXIT=command       the exit status is that of what was timed
//   ZENTRAK_MAX_AGE=DURATION   the job's limits, published in its textfile
//   ZENTRAK_MAX_RUNTIME=DURATION
//   ZENTRAK_PUSHGATEWAY=URL    -C and -stop push the job's gauges there too
#pragma once

#include <optional>
#include <string>

#include "JobLimits.h"

// The variable that only the Zentrak which times a whole job may see: its
// command's own Zentrak calls would otherwise overwrite the job's textfile.
constexpr char kTextfileFolderVariable[] = "ZENTRAK_TEXTFILE_DIR";

struct Settings {
  std::optional<std::string> record;
  std::optional<std::string> textfileFolder;
  std::optional<std::string> job;
  std::optional<std::string> pushgateway;
  bool exitWithTimedStatus = false;
  JobLimits limits;
};

// The settings of this run. A ZENTRAK_EXIT of any other value than
// "command" is left off, and a limit that is no duration keeps its default,
// each with one line on standard error that says so.
Settings ReadSettings();
