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
#include <string>
#include <string_view>
#include <vector>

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

void StartTimer() {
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

void StopTimer() {
  // The end of the interval: before any output or store access.
  const std::uint32_t now = TickCount();
  WriteLine("Zentrak stopped");
  const std::int32_t mark = ReadStartMark();
  WriteLine("");
  if (mark == kNoStartMark) {
    WriteLine(
        "Cannot find start time for Zentrak in the registry. Make sure you run "
        "\"Zentrak -start\" first.");
    return;
  }
  const auto start = static_cast<std::uint32_t>(mark);
  WriteLine("Elapsed time: " + FormatElapsed(ElapsedMilliseconds(start, now)));
}

void ClearTimer() {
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

// Runs the command and returns the milliseconds from just before its creation
// to the moment it ended. Raises Exception when it cannot be started, or
// when its end cannot be waited for: an exit code is never made up.
std::int32_t RunChildProcess(const std::string& commandText) {
  WriteLine("Creating child process \"" + commandText + "\"");
  TChildProcess child(commandText);
  const std::uint64_t started = IntervalClock();
  if (const auto error = child.Start()) {
    throw Exception(ProcessFailureMessage("Cannot create process for",
                                          commandText, *error));
  }
  WriteLine("Waiting for child process to finish...");
  if (const auto error = child.Wait()) {
    throw Exception(
        ProcessFailureMessage("Cannot wait for process", commandText, *error));
  }
  WriteLine("Exit code of child process is " +
            std::to_string(child.ExitCode()) + ". Closing handles...");
  return ElapsedMillisecondsOfNanoseconds(started, child.EndClock());
}

void TimeCommand(const std::string& commandText) {
  try {
    const std::int32_t elapsed = RunChildProcess(commandText);
    WriteLine("");
    WriteLine("Elapsed time: " + FormatElapsed(elapsed));
  } catch (const std::exception& failure) {
    WriteErrorLine(std::string("Execution error: ") + failure.what());
  }
}

struct Route {
  std::string_view argument;
  void (*run)();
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
      route.run();
      return 0;
    }
  }
  if (argument.compare(0, kCommandPrefix.size(), kCommandPrefix) == 0) {
    // The whole rest is the command: a shortened text would run another one.
    TimeCommand(argument.substr(kCommandPrefix.size()));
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
