// Clocks, arguments, console text, error texts and the environment on POSIX.
#include <fcntl.h>
#include <poll.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ctime>

#include "platform/Clock.h"
#include "platform/Platform.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/Signals.h"
#include "platform/posix/SystemCalls.h"

std::uint64_t IntervalClock() {
  timespec now{};
#ifdef CLOCK_BOOTTIME
  // Like the Windows counter, the boot clock keeps counting during suspend.
  clock_gettime(CLOCK_BOOTTIME, &now);
#else
  clock_gettime(CLOCK_MONOTONIC, &now);
#endif
  return static_cast<std::uint64_t>(now.tv_sec) * kNanosecondsPerSecond +
         static_cast<std::uint64_t>(now.tv_nsec);
}

PosixCalls& SystemCalls() {
  static PosixCalls calls;
  return calls;
}

// The boot clock in whole milliseconds, truncated to 32 bits.
std::uint32_t TickCount() {
  return static_cast<std::uint32_t>(IntervalClock() /
                                    kNanosecondsPerMillisecond);
}

void OpenClosedStandardStreams() {
  // One call tells all three: a closed descriptor answers POLLNVAL.
  pollfd streams[] = {{STDIN_FILENO, 0, 0},
                      {STDOUT_FILENO, 0, 0},
                      {STDERR_FILENO, 0, 0}};
  if (poll(streams, std::size(streams), 0) < 0) return;
  for (const pollfd& stream : streams) {
    if ((stream.revents & POLLNVAL) == 0) continue;
    // The lowest free descriptor is the closed stream's own; it stays open
    // for the program's life, and a command inherits it.
    const int opened = open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened >= 0 && opened != stream.fd) close(opened);
  }
}

std::vector<std::string> ProgramArguments(int argc, char* argv[]) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    // An empty argument counts as none, as an empty "" pair does on Windows.
    if (argv[i][0] != '\0') arguments.emplace_back(argv[i]);
  }
  return arguments;
}

void WriteConsoleLine(OutputStream stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  const int fd = stream == OutputStream::Error ? STDERR_FILENO : STDOUT_FILENO;
  // A stream that cannot be written is skipped: there is nowhere to report it.
  WriteAll(fd, line);
}

std::string SystemErrorText(std::uint32_t code) {
  return std::strerror(static_cast<int>(code));
}

std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::int64_t WallClockMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 +
         now.tv_nsec / static_cast<long>(kNanosecondsPerMillisecond);
}

void Pause(std::uint32_t milliseconds) {
  timespec rest{
      static_cast<time_t>(milliseconds / 1000),
      static_cast<long>(milliseconds % 1000 * kNanosecondsPerMillisecond)};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

std::uint64_t RandomNumber() {
  std::uint64_t number = 0;
  if (getentropy(&number, sizeof number) == 0) return number;
  // No random source (a kernel without getrandom): the clock and the
  // process id still make a name that no earlier run took.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u ^
         static_cast<std::uint64_t>(now.tv_sec) ^
         static_cast<std::uint64_t>(getpid()) << 32;
}

std::string HostName() {
  utsname names{};
  if (uname(&names) != 0) return {};
  return names.nodename;
}

void InstallStopHandlers() {
  // pid 1 of a pid namespace never receives a signal that it has no
  // handler for: a stop before the command's route takes charge would be
  // lost. Anywhere else such a stop ends the process at once, before any
  // command starts, as timeout(1) ends.
  if (getpid() == 1) InstallRelayHandlers();
}

void EndProcess(int status) {
  if (const int signal = SignalAtExit()) {
    EndBySignal(signal);
    // Still here: the system does not let this process die by its own
    // signal. Report the interrupt as a shell does, never as success.
    std::exit(128 + signal);
  }
  std::exit(status);
}
