// The operating-system services Zentrak relies on, declared once.
//
// Each system implements this header in its own folder (win32/, posix/); the
// build picks one. Nothing here names a system type, so the rest of the program
// compiles the same everywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The failure carrier of the program: a message text.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by TRegistry when a value cannot be written or read.
class ERegistryException : public Exception {
 public:
  using Exception::Exception;
};

// Milliseconds since the system started, wrapping to 0 after 2^32 ms.
std::uint32_t TickCount();

// Nanoseconds on the finest monotonic clock the system has, for timing an
// interval within one run: the boot clock on POSIX, the performance counter
// on Windows, where the tick count moves in steps of 10 to 16 ms.
std::uint64_t IntervalClock();

// The program's arguments, without the program name and without empty ones.
// POSIX takes them from argc/argv; Windows ignores those and splits its raw
// command line by the program's own rules (see CommandLine.h).
std::vector<std::string> ProgramArguments(int argc, char* argv[]);

enum class OutputStream { Output, Error };

// Writes text and the line terminator to the stream in one unbuffered write.
// A stream that cannot be written is silently skipped.
void WriteConsoleLine(OutputStream stream, std::string_view text);

// The system's line terminator: CR LF on Windows, LF on POSIX.
std::string_view LineBreak();

// The system's own text for an error code, untrimmed; empty when it has none.
std::string SystemErrorText(std::uint32_t code);

// The value of an environment variable; empty when it is unset. Read wide on
// Windows, so that a path with any characters comes through.
std::optional<std::string> EnvironmentValue(const char* name);

// The wall clock: milliseconds since 1970-01-01 00:00 UTC.
std::int64_t WallClockMilliseconds();

// This machine's name.
std::string HostName();

// Whether text holds WTF-8 (Windows: an encoded unpaired surrogate stands
// for a UTF-16 unit of a name) rather than the system's own bytes (POSIX).
bool TextIsWtf8();

// What separates a folder from a name in a path.
std::string_view PathSeparator();

// The system's error code for a name that no file may have.
std::uint32_t InvalidNameError();

// Appends `bytes` to the file at `path` in one write, creating the file when
// it is missing, so that concurrent writers never interleave. A FIFO without
// a reader is an error, never a wait. Returns the system's error code on
// failure.
std::optional<std::uint32_t> AppendToFile(const std::string& path,
                                          std::string_view bytes);

// Replaces the file `name` in `folder` with `bytes` at once: a reader sees
// the old file or the new one. The bytes go first to a temporary file that
// is created exclusively under a name no one can guess, so nothing planted
// in a shared folder is written through, and a failure leaves the old file
// whole and no temporary file. Returns the system's error code on failure.
std::optional<std::uint32_t> ReplaceFileAtomically(const std::string& folder,
                                                   const std::string& name,
                                                   std::string_view bytes);

// At most `limit` bytes of the regular file at `path`; empty when it cannot
// be read or is no regular file.
std::optional<std::string> ReadSmallFile(const std::string& path,
                                         std::size_t limit);

// Ends the process with `status`. On POSIX, when the user's interrupt
// (SIGINT, SIGQUIT) reached this process while it waited for a child and
// killed that child, the process ends by that signal instead: shells take a
// program that exits normally after an interrupt to have handled it, and
// would go on with the script. Where the system does not let the process die
// by its own signal (pid 1 of a pid namespace), it exits with 128 + the
// signal number, as a shell reports it.
[[noreturn]] void EndProcess(int status);

// A per-user key/value store rooted at HKEY_CURRENT_USER: the registry on
// Windows, a directory tree under the user's state directory on POSIX.
// Key paths use backslashes. At most one key is open; the destructor closes it.
class TRegistry {
 public:
  TRegistry();
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  // Opens a key path below the root with full access, creating it when asked.
  // Closes any key open before. Never raises.
  bool OpenKey(const std::string& path, bool canCreate);

  // Stores a 4-byte REG_DWORD value in the open key; raises ERegistryException.
  void WriteInteger(const std::string& name, std::int32_t value);

  // Reads a 4-byte REG_DWORD value from the open key; raises
  // ERegistryException when there is no open key, no such value, or a value
  // of another type or size.
  std::int32_t ReadInteger(const std::string& name);

  // Deletes a key with everything below it, relative to the open key (or the
  // root when none is open). Never raises.
  bool DeleteKey(const std::string& path);

  // Closes the open key without forcing a flush.
  void CloseKey();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the system tells of an ended child's use of the machine; each figure
// is empty where the system gives none.
struct ChildUsage {
  std::optional<std::uint64_t> userMicroseconds;
  std::optional<std::uint64_t> systemMicroseconds;
  std::optional<std::uint64_t> maxResidentKib;
};

// One command line run as a child process in this console.
// The destructor releases what the child holds (thread handle first) and, on
// POSIX, passes on an interrupt that killed the child (see EndProcess).
class TChildProcess {
 public:
  // Prepares the command line; nothing starts yet, so that the work of
  // preparing stays outside the measured interval.
  explicit TChildProcess(const std::string& commandLine);
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Starts the child with this process's environment, directory and standard
  // streams. Returns nothing when it runs, or the system's error code (which
  // may be 0) when it cannot start.
  std::optional<std::uint32_t> Start();

  // Blocks until the child has ended. Meanwhile Ctrl+C stops only the child;
  // when it did, EndProcess passes it on after the report (see there).
  // Returns nothing when the child has ended and its exit code is known, or
  // the system's error code when the wait failed.
  std::optional<std::uint32_t> Wait();

  // IntervalClock() when the child ended, taken as it ended: a line that the
  // report still had to write while the child ran, held up by a full pipe,
  // does not count. Valid after a successful Wait().
  std::uint64_t EndClock() const;

  // The child's exit code; on POSIX 128 + the signal number when a signal
  // killed it, as shells report it. Valid after a successful Wait().
  std::uint32_t ExitCode() const;

  // The signal that killed the child on POSIX; empty otherwise.
  std::optional<int> EndingSignal() const;

  // The child's CPU time and peak memory. Valid after a successful Wait().
  ChildUsage Usage() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
