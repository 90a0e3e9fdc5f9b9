// Zentrak: measures how long a batch job or a command takes.
//
//   Zentrak -start           stores the current tick count as the start mark
//   Zentrak -stop            prints the time since the mark (repeatable: laps)
//   Zentrak -clear           removes the mark
//   Zentrak -C"command"      runs the command, prints its exit code and time
//
// Only the first argument counts. Every route reports its own failures and
// returns normally, so the exit status is 0 unless the argument is unknown
// (EndProcess may instead end by the user's interrupt; see Platform.h).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RecordText.h"
#include "Reporter.h"
#include "Tools.h"
#include "UGlobals.h"
#include "platform/Platform.h"

namespace {

constexpr int kUnknownParameterStatus = 65535;
constexpr std::string_view kCommandPrefix = "-C";

const std::string kParentKeyPath = "Software";
const std::string kTimerKeyName = "Varlo_Zentrak";
const std::string kTimerKeyPath = kParentKeyPath + "\\" + kTimerKeyName;
const std::string kTickCountValue = "tickcount";
// What a missing or unreadable mark reads as.
constexpr std::int32_t kNoStartMark = -1;
// Digits of a second: the tick count counts milliseconds, the interval
// clock nanoseconds.
constexpr int kMillisecondDigits = 3;
constexpr int kNanosecondDigits = 9;

// A command that could not be started or waited for, with the system's
// error code beside the text of the report.
class EProcessError : public Exception {
 public:
  EProcessError(const std::string& message, std::uint32_t code)
      : Exception(message), code_(code) {}
  std::uint32_t Code() const { return code_; }

 private:
  std::uint32_t code_;
};

// A route hands back what it timed, if anything, for the reporter.
using RouteResult = std::optional<TimingResult>;

RouteResult StartTimer() {
  WriteLine("Starting Zentrak...");
  try {
    TRegistry registry;
    // A key that can be neither opened nor created leaves none open, and the
    // write below then fails the same way, so the result needs no check.
    registry.OpenKey(kTimerKeyPath, true);
    registry.WriteInteger(kTickCountValue,
                          static_cast<std::int32_t>(TickCount()));
  } catch (const std::exception&) {
    WriteErrorLine("Cannot write to registry");
  }
  return std::nullopt;
}

std::int32_t ReadStartMark() {
  std::int32_t mark = kNoStartMark;
  try {
    TRegistry registry;
    registry.OpenKey(kTimerKeyPath, false);
    mark = registry.ReadInteger(kTickCountValue);
  } catch (const std::exception&) {
    WriteErrorLine("Cannot read from registry");
  }
  return mark;
}

RouteResult StopTimer() {
  // The end of the interval: before any output or store access.
  const std::uint32_t now = TickCount();
  const std::int64_t endedMs = WallClockMilliseconds();
  WriteLine("Zentrak stopped");
  const std::int32_t mark = ReadStartMark();
  WriteLine("");
  if (mark == kNoStartMark) {
    WriteLine(
        "Cannot find start time for Zentrak in the registry. Make sure you run "
        "\"Zentrak -start\" first.");
    return std::nullopt;
  }
  const auto start = static_cast<std::uint32_t>(mark);
  const std::int32_t elapsed = ElapsedMilliseconds(start, now);
  WriteLine("Elapsed time: " + FormatElapsed(elapsed));
  TimingResult result;
  result.route = TimingResult::Route::Stop;
  result.endMs = endedMs;
  result.elapsed = Duration{elapsed, kMillisecondDigits};
  return result;
}

RouteResult ClearTimer() {
  WriteLine("Clearing Zentrak from the registry...");
  try {
    TRegistry registry;
    // A missing key, or one the system will not delete, passes silently.
    if (registry.OpenKey(kParentKeyPath, false)) {
      registry.DeleteKey(kTimerKeyName);
    }
  } catch (const std::exception&) {
    WriteErrorLine("Cannot write to registry");
  }
  return std::nullopt;
}

// "WHAT "COMMAND"", then on a line of its own the system's error code and
// text: the report of a failed start or wait.
std::string ProcessFailureMessage(std::string_view what,
                                  const std::string& commandText,
                                  std::uint32_t error) {
  return std::string(what) + " \"" + commandText + "\"" +
         std::string(LineBreak()) + "Error " + std::to_string(error) + ":" +
         SystemErrorText(error);
}

// What the child ended with, into `result`.
void NoteChildEnd(const TChildProcess& child, std::uint64_t nanoseconds,
                  TimingResult& result) {
  result.elapsed =
      Duration{static_cast<std::int64_t>(nanoseconds), kNanosecondDigits};
  result.endMs =
      *result.startMs +
      static_cast<std::int64_t>(nanoseconds / kNanosecondsPerMillisecond);
  result.exitCode = child.ExitCode();
  result.signal = child.EndingSignal();
  const ChildUsage usage = child.Usage();
  result.userMicroseconds = usage.userMicroseconds;
  result.systemMicroseconds = usage.systemMicroseconds;
  result.maxResidentKib = usage.maxResidentKib;
}

// Runs the command and returns the milliseconds from just before its creation
// to the moment it ended; what the reporter needs goes into `result`. Raises
// EProcessError when it cannot be started, or when its end cannot be waited
// for: an exit code is never made up.
std::int32_t RunChildProcess(const std::string& commandText,
                             TimingResult& result) {
  WriteLine("Creating child process \"" + commandText + "\"");
  TChildProcess child(commandText);
  result.startMs = WallClockMilliseconds();
  const std::uint64_t started = IntervalClock();
  if (const auto error = child.Start()) {
    throw EProcessError(
        ProcessFailureMessage("Cannot create process for", commandText, *error),
        *error);
  }
  WriteLine("Waiting for child process to finish...");
  if (const auto error = child.Wait()) {
    throw EProcessError(
        ProcessFailureMessage("Cannot wait for process", commandText, *error),
        *error);
  }
  WriteLine("Exit code of child process is " +
            std::to_string(child.ExitCode()) + ". Closing handles...");
  const std::uint64_t nanoseconds = child.EndClock() - started;
  NoteChildEnd(child, nanoseconds, result);
  return MillisecondsOfNanoseconds(nanoseconds);
}

RouteResult TimeCommand(const std::string& commandText) {
  TimingResult result;
  result.route = TimingResult::Route::Command;
  result.command = commandText;
  try {
    const std::int32_t elapsed = RunChildProcess(commandText, result);
    WriteLine("");
    WriteLine("Elapsed time: " + FormatElapsed(elapsed));
  } catch (const EProcessError& failure) {
    WriteErrorLine(std::string("Execution error: ") + failure.what());
    result.error =
        ExecutionError{failure.Code(), SystemErrorLine(failure.Code())};
    result.endMs = WallClockMilliseconds();
  } catch (const std::exception& failure) {
    WriteErrorLine(std::string("Execution error: ") + failure.what());
    return std::nullopt;
  }
  return result;
}

// Hands what a route timed to the reporter, after the console report.
void ReportTimed(const RouteResult& result) {
  if (result) ReportResult(*result);
}

struct Route {
  std::string_view argument;
  RouteResult (*run)();
};

constexpr Route kRoutes[] = {
    {"-start", StartTimer},
    {"-stop", StopTimer},
    {"-clear", ClearTimer},
};

// Runs the route the first argument names and returns the exit status.
int Dispatch(const std::string& argument) {
  for (const Route& route : kRoutes) {
    if (argument == route.argument) {
      ReportTimed(route.run());
      return 0;
    }
  }
  if (argument.compare(0, kCommandPrefix.size(), kCommandPrefix) == 0) {
    // The whole rest is the command: a shortened text would run another one.
    ReportTimed(TimeCommand(argument.substr(kCommandPrefix.size())));
    return 0;
  }
  WriteErrorLine("Configuration error: Unknown command line parameter");
  return kUnknownParameterStatus;
}

// Runs the program and returns its exit status.
int Run(int argc, char* argv[]) {
  const std::vector<std::string> arguments = ProgramArguments(argc, argv);
  if (arguments.empty()) {
    ShowUsage();
    return 0;
  }
  return Dispatch(arguments.front());
}

}  // namespace

int main(int argc, char* argv[]) { EndProcess(Run(argc, argv)); }
