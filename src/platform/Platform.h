// The operating-system services Zentrak relies on, declared once.
//
// Each system implements this header in its own folder (win32/, posix/); the
// build picks one, and of that folder lets the program see only
// SystemConstants.h, what is fixed when the program is built. Nothing here
// names a system type, so the rest of the program compiles the same
// everywhere. Services only: the program's own failures are in
// Exceptions.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// kLineBreak, kPathSeparator, kTextIsWtf8: this system's own.
#include "SystemConstants.h"

// ---------------------------------------------------------------------------
// Clocks

// Milliseconds since the system started, wrapping to 0 after 2^32 ms.
std::uint32_t TickCount();

// Nanoseconds on the finest monotonic clock the system has, for timing an
// interval within one run: the boot clock on POSIX, the performance counter
// on Windows, where the tick count moves in steps of 10 to 16 ms.
std::uint64_t IntervalClock();

// The wall clock: milliseconds since 1970-01-01 00:00 UTC.
std::int64_t WallClockMilliseconds();

// Lets `milliseconds` pass.
void Pause(std::uint32_t milliseconds);

// 64 bits from the system's random source, for names no one can guess.
std::uint64_t RandomNumber();

// ---------------------------------------------------------------------------
// Process

// The program's arguments, without the program name and without empty ones.
// POSIX takes them from argc/argv; Windows ignores those and splits its raw
// command line by the program's own rules (see CommandLine.h).
std::vector<std::string> ProgramArguments(int argc, char* argv[]);

// This machine's name.
std::string HostName();

// Gives each standard stream that the caller left closed a stand-in that
// takes and gives nothing (/dev/null, NUL), first thing in main: a file that
// the program opens later must never take a stream's place, or the lines
// meant for the console would be written into it.
void OpenClosedStandardStreams();

// First thing in main, before any output: where a signal without a handler
// would be lost (POSIX, as pid 1 of a pid namespace), takes charge of the
// signals that the command's run passes on, as TChildProcess does for
// every run. Elsewhere a stop that comes before a command runs ends the
// process by its default action, and a route that starts none pays for no
// handler. Nothing on Windows, where a console control handler guards the
// wait alone.
void InstallStopHandlers();

// Ends the process with `status`. On POSIX it ends by a signal instead when
// one asked for that: a stop (SIGTERM, SIGHUP); the user's interrupt
// (SIGINT, SIGQUIT) that killed the command, since shells take a program
// that exits normally after an interrupt to have handled it and would go on
// with the script; or an interrupt that came while no command ran. Where
// the system does not let the process die by its own signal (pid 1 of a pid
// namespace), it exits with 128 + the signal number, as a shell reports it.
[[noreturn]] void EndProcess(int status);

// What the system tells of an ended child's use of the machine; each figure
// is empty where the system gives none.
struct ChildUsage {
  std::optional<std::uint64_t> userMicroseconds;
  std::optional<std::uint64_t> systemMicroseconds;
  std::optional<std::uint64_t> maxResidentKib;
};

// One command line run as a child process in this console.
// The destructor releases what the child holds (thread handle first) and, on
// POSIX, decides whether the process ends by a signal (see EndProcess).
class TChildProcess {
 public:
  // Prepares the command line, to run with this process's environment less
  // the variables `withheld`; nothing starts yet, so that the work of
  // preparing stays outside the measured interval.
  TChildProcess(const std::string& commandLine,
                const std::vector<std::string>& withheld);
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Starts the child with this process's directory and standard streams.
  // Returns nothing when it runs, or the system's error code (which may be
  // 0) when it cannot start.
  std::optional<std::uint32_t> Start();

  // Blocks until the child has ended. Meanwhile Ctrl+C stops only the child.
  // On POSIX the child runs in a process group of its own, given the
  // terminal when this process has it in the foreground, as a shell runs a
  // job; every signal sent to this process but those only the system sends
  // is passed on to that group once, and a stop (SIGTERM, SIGHUP) makes
  // EndProcess end by it after the report. A child stopped at the terminal
  // (Ctrl+Z) stops this process too, until both are continued. As pid 1 of
  // a pid namespace it reaps every other child that ends meanwhile, as an
  // init does: the orphans the system hands it.
  // Returns nothing when the child has ended and its exit code is known, or
  // the system's error code when the wait failed.
  std::optional<std::uint32_t> Wait();

  // IntervalClock() when the child ended, taken as it ended: a line that the
  // report still had to write while the child ran, held up by a full pipe,
  // does not count. Valid after a successful Wait().
  std::uint64_t EndClock() const;

  // The program the command line names, as this system reads it: its first
  // word. A message about the program names it.
  std::string Program() const;

  // The child's exit code; on POSIX 128 + the signal number when a signal
  // killed it, as shells report it. Valid after a successful Wait().
  std::uint32_t ExitCode() const;

  // The signal that killed the child on POSIX; empty otherwise.
  std::optional<int> EndingSignal() const;

  // The child's CPU time and peak memory: with the children it waited for
  // on POSIX, with every process of its tree on Windows. Valid after a
  // successful Wait().
  ChildUsage Usage() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The exit status a shell gives a command that it could not start for
// `error`: 127 when it was not found and 126 otherwise on POSIX; 9009, as
// cmd.exe gives a missing program, on Windows.
int UnstartedCommandStatus(std::uint32_t error);

// ---------------------------------------------------------------------------
// Console

enum class OutputStream { Output, Error };

// Writes text and the line terminator to the stream in one unbuffered write.
// A stream that cannot be written is silently skipped.
void WriteConsoleLine(OutputStream stream, std::string_view text);

// The system's own text for an error code, untrimmed; empty when it has none.
std::string SystemErrorText(std::uint32_t code);

// ---------------------------------------------------------------------------
// Network

// What a POST came to: the server's status and the first line of its
// answer; or, when no answer came, why not.
struct HttpAnswer {
  // Why no answer came, in the client's or the system's words (a line
  // break may end them); empty when one came.
  std::optional<std::string> failure;
  // No answer came within the exchange's limit.
  bool timedOut = false;
  int status = 0;
  std::string firstLine;

  static HttpAnswer Failed(std::string why) {
    HttpAnswer answer;
    answer.failure = std::move(why);
    return answer;
  }
  static HttpAnswer TimedOut() {
    HttpAnswer answer;
    answer.timedOut = true;
    return answer;
  }
};

// POSTs `body` of the type `contentType` to the http or https `url`, whose
// user:password, if any, goes as Basic authentication; through the proxy
// that the system's settings name, with certificates verified against the
// system's store and no way to turn that off. Connecting may take
// `connectMs` and the whole exchange `totalMs`, no more. The HTTP client is
// loaded only by this call, so that a run which posts nothing never loads it:
// libcurl in the companion program zentrak-push on POSIX (this program is
// linked statically), WinHTTP on Windows.
HttpAnswer PostOverHttp(const std::string& url, const std::string& contentType,
                        const std::string& body, unsigned connectMs,
                        unsigned totalMs);

// ---------------------------------------------------------------------------
// Environment

// The value of an environment variable; empty when it is unset. Read wide on
// Windows, so that a path with any characters comes through.
std::optional<std::string> EnvironmentValue(const char* name);

// ---------------------------------------------------------------------------
// Files: the primitives under the shared file protocol (SharedFiles.h)

// Permission bits on POSIX; Windows has none and ignores them.
using FileMode = unsigned;

// What a folder's entry is.
struct FileFacts {
  bool regular = false;
  FileMode mode = 0;
  std::int64_t modifiedMs = 0;  // wall clock
};

// An open file, or the system's error that kept it shut. Closed when the
// object goes, which also releases its lock.
class TFile {
 public:
  TFile();
  ~TFile();
  TFile(TFile&&) noexcept;
  TFile& operator=(TFile&&) noexcept;

  // The system's error when the file could not be opened; empty when open.
  std::optional<std::uint32_t> OpenError() const;

  // Writes all of `bytes` at the end (a file opened for appending) or where
  // the last write ended. A write that stops short is tried again for the
  // rest, so that the failure is the system's own error: a full disk, a
  // file size limit. A stream whose reader stalls (a FIFO) is waited for,
  // and on POSIX given up within about 2 s once a stop has come.
  std::optional<std::uint32_t> Write(std::string_view bytes);

  // The last byte of a regular file; empty when the file is empty, is no
  // regular file, or cannot be read.
  std::optional<char> LastByte();

  // Takes the lock that writers of this file take turns by, without
  // waiting; the system's error when it is refused. It locks out no reader.
  std::optional<std::uint32_t> TryLock();

  // Locks the byte at `offset`, shared or exclusive, without waiting; the
  // system's error when it is refused (IsBusyError when another opening of
  // the file holds it). A lock of this opening alone, which the system
  // drops when the process ends, also when it is killed.
  std::optional<std::uint32_t> TryLockByte(std::uint64_t offset,
                                           bool exclusive);

  // Gives up the lock of the byte at `offset`.
  void UnlockByte(std::uint64_t offset);

  // Sets the permission bits (POSIX) whatever the umask.
  std::optional<std::uint32_t> SetMode(FileMode mode);

  // Sets aside room on the disk for the first `bytes` bytes of the file,
  // without changing its size, so that writing them later cannot meet a
  // full disk. Nothing, and no error, where the file system cannot.
  std::optional<std::uint32_t> Reserve(std::uint64_t bytes);

  // Gives back to the disk the room that Reserve set aside past the file's
  // end. Nothing, and no error, where the file system cannot.
  std::optional<std::uint32_t> GiveBackRoom();

  // Closes the file; the system's error when the last data failed.
  std::optional<std::uint32_t> Close();

  struct Impl;
  explicit TFile(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the file at `path` for appending, creating it when it is missing,
// for everyone to read and write less what the umask takes away. A FIFO
// without a reader is an error, never a wait.
TFile OpenForAppend(const std::string& path);

// A folder opened once, so that every name in it is reached through the
// same folder however long its path is and whatever happens to the path.
class TFolder {
 public:
  explicit TFolder(const std::string& path);
  ~TFolder();
  TFolder(const TFolder&) = delete;
  TFolder& operator=(const TFolder&) = delete;

  // The system's error when the folder could not be opened; empty when open.
  std::optional<std::uint32_t> OpenError() const;

  // Creates the file `name` for writing, only when nothing is there: never
  // through a link, never over a planted file or FIFO.
  TFile CreateNew(const std::string& name);

  // Opens the regular file `name` for reading and writing, creating it when
  // it is missing; never through a link, never a FIFO or a device.
  TFile OpenOrCreate(const std::string& name);

  // At most `limit` bytes of the regular file `name`, never through a link
  // and never waiting on a FIFO; empty when it is no regular file or cannot
  // be read.
  std::optional<std::string> Read(const std::string& name,
                                  std::size_t limit) const;

  // What the entry `name` is, without following a link; empty when absent.
  std::optional<FileFacts> Facts(const std::string& name) const;

  // The names in the folder.
  std::vector<std::string> Names() const;

  // Renames `from` over `to` at once: a reader sees the old `to` or the new.
  std::optional<std::uint32_t> Rename(const std::string& from,
                                      const std::string& to);

  // Removes the file `name`; false when it could not.
  bool Remove(const std::string& name);

  struct Impl;
  explicit TFolder(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether `error` says that another process holds the file for the moment
// (a lock, a reader that shares no delete), so that trying again can help.
bool IsBusyError(std::uint32_t error);

// While the object lives, every signal that can be held off is (POSIX): one
// that arrives takes effect when the object goes, so that a file is never
// left half made by it. Only around work that cannot block for long: a
// write to a stream holds signals only at the instant it writes (TFile).
// Nothing on Windows.
class TSignalsHeld {
 public:
  TSignalsHeld();
  ~TSignalsHeld();
  TSignalsHeld(const TSignalsHeld&) = delete;
  TSignalsHeld& operator=(const TSignalsHeld&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Store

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

  // Opens an existing key path below the root to read it only, as a route
  // that only reads must: a key this account may read but not change (a
  // locked-down profile) still gives its values. Closes any key open
  // before. Never raises.
  bool OpenKeyReadOnly(const std::string& path);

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

  // Where and why the last open or write failed, "PLACE: REASON" (the
  // store's path on POSIX, the key's on Windows, and the system's text),
  // for a line after the program's own; empty when none failed.
  std::optional<std::string> LastFailure() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
