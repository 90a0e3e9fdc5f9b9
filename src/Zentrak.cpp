// Zentrak: measures how long a batch job or a command takes.
//
//   Zentrak -start           stores the current tick count as the start mark
//   Zentrak -stop            prints the time since the mark (repeatable: laps)
//   Zentrak -clear           removes the mark
//   Zentrak -C"command"      runs the command, prints its exit code and time
//
// Only the first argument counts, but a -C argument must be the last: what
// follows it was meant for the command. Every route reports its own failures and
// returns normally, so the exit status is 0 unless the argument is unknown,
// or ZENTRAK_EXIT asks for the status of what was timed (EndProcess may
// instead end by a signal; see Platform.h).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Exceptions.h"
#include "Pushgateway.h"
#include "Reporter.h"
#include "Settings.h"
#include "TimingResult.h"
#include "Tools.h"
#include "UGlobals.h"
#include "platform/Platform.h"

namespace {

constexpr int kUnknownParameterStatus = 65535;
// The status on request of a route that failed to do its work.
constexpr int kRouteFailedStatus = 1;
// ... and of a command whose end could not be waited for: the status by
// which `env` and `timeout` report a failure of their own.
constexpr int kWaitFailedStatus = 125;
constexpr std::string_view kCommandPrefix = "-C";

const std::string kParentKeyPath = "Software";
const std::string kTimerKeyName = "Varlo_Zentrak";
const std::string kTimerKeyPath = kParentKeyPath + "\\" + kTimerKeyName;
const std::string kTickCountValue = "tickcount";
// What a missing or unreadable mark reads as.
constexpr std::int32_t kNoStartMark = -1;
constexpr char kNoStartMarkLine[] =
    "Cannot find start time for Zentrak in the registry. Make sure you run "
    "\"Zentrak -start\" first.";
// The record's error code of a -stop without a mark, the code of a missing
// file on both systems.
constexpr std::uint32_t kNoStartMarkCode = 2;
// ... and of a mark that times nothing: a failure of the program's own, not
// the system's.
constexpr std::uint32_t kStaleStartMarkCode = 0;
constexpr char kStaleStartMarkText[] =
    "The start mark reads as a negative time: it was set before the system "
    "started, or more than 24.8 days ago.";
// Digits of a second: the tick count counts milliseconds, the interval
// clock nanoseconds.
constexpr int kMillisecondDigits = 3;
constexpr int kNanosecondDigits = 9;

// A command that could not be started or waited for, with the system's
// error code beside the text of the report, and the status that stands for
// it on request.
class EProcessError : public Exception {
 public:
  EProcessError(const std::string& message, std::uint32_t code,
                std::string codeText, int status)
      : Exception(message),
        code_(code),
        codeText_(std::move(codeText)),
        status_(status) {}
  std::uint32_t Code() const { return code_; }
  // The system's text for the code, on one line.
  const std::string& CodeText() const { return codeText_; }
  int Status() const { return status_; }

 private:
  std::uint32_t code_;
  std::string codeText_;
  int status_;
};

// What a route did: what it timed, if anything, for the reporter, and the
// exit status that stands for its outcome when ZENTRAK_EXIT asks for it.
struct RouteOutcome {
  std::optional<TimingResult> timed;
  int statusOnRequest = 0;
};

// Deletes the program's key with everything below it, as -clear does. A
// missing key, or one the system will not delete, passes silently.
void DeleteTimerKey(TRegistry& registry) {
  if (registry.OpenKey(kParentKeyPath, false)) {
    registry.DeleteKey(kTimerKeyName);
  }
}

// Whether a start mark is there to be read.
bool StartMarkStays() {
  try {
    TRegistry registry;
    if (!registry.OpenKeyReadOnly(kTimerKeyPath)) return false;
    registry.ReadInteger(kTickCountValue);
  } catch (const std::exception&) {
    return false;  // nothing there to read
  }
  return true;
}

// Removes the start mark; false when a mark is still there to be read.
bool RemoveStartMark() {
  try {
    TRegistry registry;
    DeleteTimerKey(registry);
  } catch (const std::exception&) {
  }
  return !StartMarkStays();
}

RouteOutcome StartTimer() {
  WriteLine("Starting Zentrak...");
  std::optional<std::string> failure;
  try {
    TRegistry registry;
    // A key that can be neither opened nor created leaves none open, and the
    // write below then fails the same way, so the result needs no check.
    registry.OpenKey(kTimerKeyPath, true);
    try {
      registry.WriteInteger(kTickCountValue,
                            static_cast<std::int32_t>(TickCount()));
    } catch (const std::exception&) {
      failure = registry.LastFailure();
      throw;
    }
  } catch (const std::exception&) {
    WriteErrorLine("Cannot write to registry");
    // Where and why, on standard error alone, as a file's line says it.
    if (failure) {
      WriteWarningLine("Cannot write the start mark to " + Printable(*failure));
    }
    // The old mark would time the next -stop from a start long gone.
    if (!RemoveStartMark()) {
      WriteErrorLine("Cannot remove the old start mark from the registry");
    }
    return {std::nullopt, kRouteFailedStatus};
  }
  return {};
}

std::int32_t ReadStartMark() {
  std::int32_t mark = kNoStartMark;
  try {
    TRegistry registry;
    // Read only: a key this account may only read still gives the mark.
    registry.OpenKeyReadOnly(kTimerKeyPath);
    mark = registry.ReadInteger(kTickCountValue);
  } catch (const std::exception&) {
    WriteErrorLine("Cannot read from registry");
  }
  return mark;
}

RouteOutcome StopTimer() {
  // The end of the interval: before any output or store access.
  const std::uint32_t now = TickCount();
  TimingResult result;
  result.route = TimingResult::Route::Stop;
  result.endMs = WallClockMilliseconds();
  WriteLine("Zentrak stopped");
  const std::int32_t mark = ReadStartMark();
  WriteLine("");
  if (mark == kNoStartMark) {
    WriteLine(kNoStartMarkLine);
    // A failed run for the programs that read it: a job whose -start
    // failed must not look as if it had timed its work.
    result.error = ExecutionError{kNoStartMarkCode, kNoStartMarkLine};
    return {result, kRouteFailedStatus};
  }
  const auto start = static_cast<std::uint32_t>(mark);
  const std::int32_t elapsed = ElapsedMilliseconds(start, now);
  WriteLine("Elapsed time: " + FormatElapsed(elapsed));
  if (elapsed < 0) {
    // A mark from before the system's present run, or one older than the
    // tick count's half range: the console shows what it reads, but for the
    // programs that read the results it is a failed run, not a timing.
    result.error = ExecutionError{kStaleStartMarkCode, kStaleStartMarkText};
    return {result, kRouteFailedStatus};
  }
  result.elapsed = Duration{elapsed, kMillisecondDigits};
  return {result, 0};
}

RouteOutcome ClearTimer() {
  WriteLine("Clearing Zentrak from the registry...");
  try {
    TRegistry registry;
    DeleteTimerKey(registry);
  } catch (const std::exception&) {
    WriteErrorLine("Cannot write to registry");
    return {};
  }
  // A mark that stays (a mount on it, a key the system will not delete)
  // would still time the next -stop: standard error says so, and standard
  // output stays as it is.
  if (StartMarkStays()) {
    WriteWarningLine("Cannot remove the start mark from the registry");
  }
  return {};
}

// A failed start or wait of `child`: "WHAT "COMMAND"", then on a line of
// its own the system's error code and text, the text naming the program
// where it has a place for a name.
EProcessError ProcessFailure(std::string_view what,
                             const std::string& commandText,
                             const TChildProcess& child, std::uint32_t error,
                             int status) {
  const std::string text = SystemErrorText(error, child.Program());
  return EProcessError(std::string(what) + " \"" + commandText + "\"" +
                           std::string(kLineBreak) + "Error " +
                           std::to_string(error) + ":" + text,
                       error, WithoutLineBreak(text), status);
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
// to the moment it ended; what the reporter needs goes into `result`. The
// job's textfile and gateway say that it runs before the clock starts. Raises
// EProcessError when it cannot be started, or when its end cannot be waited
// for: an exit code is never made up.
std::int32_t RunChildProcess(const std::string& commandText, Reporter& reporter,
                             TimingResult& result) {
  WriteLine("Creating child process \"" + commandText + "\"");
  // The textfile and the gateway's group belong to this run, which times the
  // whole command: the command's own Zentrak calls do not see where they are.
  TChildProcess child(commandText,
                      {kTextfileFolderVariable, kPushgatewayVariable});
  result.announcedStartMs = reporter.AnnounceStart();
  result.startMs = WallClockMilliseconds();
  const std::uint64_t started = IntervalClock();
  if (const auto error = child.Start()) {
    throw ProcessFailure("Cannot create process for", commandText, child,
                         *error, UnstartedCommandStatus(*error));
  }
  WriteLine("Waiting for child process to finish...");
  if (const auto error = child.Wait()) {
    throw ProcessFailure("Cannot wait for process", commandText, child, *error,
                         kWaitFailedStatus);
  }
  WriteLine("Exit code of child process is " +
            std::to_string(child.ExitCode()) + ". Closing handles...");
  const std::uint64_t nanoseconds = child.EndClock() - started;
  NoteChildEnd(child, nanoseconds, result);
  return MillisecondsOfNanoseconds(nanoseconds);
}

RouteOutcome TimeCommand(const std::string& commandText, Reporter& reporter) {
  TimingResult result;
  result.route = TimingResult::Route::Command;
  result.command = commandText;
  try {
    const std::int32_t elapsed = RunChildProcess(commandText, reporter, result);
    WriteLine("");
    WriteLine("Elapsed time: " + FormatElapsed(elapsed));
  } catch (const EProcessError& failure) {
    WriteErrorLine(std::string("Execution error: ") + failure.what());
    result.error = ExecutionError{failure.Code(), failure.CodeText()};
    result.endMs = WallClockMilliseconds();
    return {result, failure.Status()};
  } catch (const std::exception& failure) {
    WriteErrorLine(std::string("Execution error: ") + failure.what());
    return {std::nullopt, kRouteFailedStatus};
  }
  // The exit code as a status: whole on Windows, its low 8 bits on POSIX.
  return {result, static_cast<int>(*result.exitCode)};
}

struct Route {
  std::string_view argument;
  RouteOutcome (*run)();
};

constexpr Route kRoutes[] = {
    {"-start", StartTimer},
    {"-stop", StopTimer},
    {"-clear", ClearTimer},
};

bool IsCommandArgument(const std::string& argument) {
  return argument.compare(0, kCommandPrefix.size(), kCommandPrefix) == 0;
}

// The words that follow a -C argument, joined by blanks; empty when none
// do. They were meant as part of the command (a quote inside it that ended
// the argument, a command that was not quoted), and the command without
// them is another one, which may delete the wrong file.
std::optional<std::string> WordsAfterTheCommand(
    const std::vector<std::string>& arguments) {
  if (arguments.size() < 2 || !IsCommandArgument(arguments.front())) {
    return std::nullopt;
  }
  std::string words = arguments[1];
  for (std::size_t i = 2; i < arguments.size(); ++i) {
    words += " " + arguments[i];
  }
  return words;
}

// Runs the route the first argument names, hands what it timed to the
// reporter after the console report, and returns the route's outcome; empty
// for an unknown argument.
std::optional<RouteOutcome> Dispatch(const std::string& argument,
                                     Reporter& reporter) {
  std::optional<RouteOutcome> outcome;
  for (const Route& route : kRoutes) {
    if (argument == route.argument) outcome = route.run();
  }
  if (!outcome && IsCommandArgument(argument)) {
    // The whole rest is the command: a shortened text would run another one.
    outcome = TimeCommand(argument.substr(kCommandPrefix.size()), reporter);
  }
  if (outcome && outcome->timed) reporter.Report(*outcome->timed);
  return outcome;
}

// Runs the program and returns its exit status.
int Run(int argc, char* argv[]) {
  const std::vector<std::string> arguments = ProgramArguments(argc, argv);
  const Settings settings = ReadSettings();
  if (arguments.empty()) {
    ShowUsage();
    return 0;
  }
  if (const auto words = WordsAfterTheCommand(arguments)) {
    WriteErrorLine(
        "Configuration error: the command after -C must be one argument; "
        "these words follow it: " +
        Printable(*words) +
        " (quote the whole command; for quotes inside it, use a .cmd file "
        "or sh -c '...')");
    return kUnknownParameterStatus;
  }
  Reporter reporter(settings);
  const std::optional<RouteOutcome> outcome =
      Dispatch(arguments.front(), reporter);
  if (!outcome) {
    WriteErrorLine("Configuration error: Unknown command line parameter");
    return kUnknownParameterStatus;
  }
  return settings.exitWithTimedStatus ? outcome->statusOnRequest : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  OpenClosedStandardStreams();
  InstallStopHandlers();
  EndProcess(Run(argc, argv));
}
