// A timed run for the tests of the formats: a command that ran and exited
// with 3, every figure filled in.
#pragma once

#include "TimingResult.h"

inline TimingResult CommandResult() {
  TimingResult result;
  result.route = TimingResult::Route::Command;
  result.name = "nightly";
  result.command = "make all";
  result.startMs = 1'797'415'628'521;
  result.endMs = 1'797'415'629'755;
  result.elapsed = Duration{1'234'567'891, 9};
  result.exitCode = 3;
  result.userMicroseconds = 250'000;
  result.systemMicroseconds = 1'500;
  result.maxResidentKib = 65'536;
  result.host = "build-1";
  result.announcedStartMs = 1'797'415'628'520;
  return result;
}
