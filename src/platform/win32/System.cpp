// Clocks, arguments, console text, error texts and the environment on
// Windows. Text crosses the API as UTF-16 and is held as WTF-8 inside
// (WideText.h).
// rand_s, the C runtime's call of the system's random source.
#define _CRT_RAND_S
#include <windows.h>

#include <cstdlib>

#include "platform/Clock.h"
#include "platform/CommandLine.h"
#include "platform/Platform.h"
#include "platform/win32/FileTime.h"
#include "platform/win32/SystemCalls.h"
#include "platform/win32/WideText.h"

namespace {

constexpr DWORD kMessageCapacity = 512;

std::uint64_t CounterFrequency() {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  return static_cast<std::uint64_t>(frequency.QuadPart);
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

// Writes all of `line` to a console, which shows every character as it is.
void WriteAllToConsole(HANDLE handle, std::wstring_view line) {
  while (!line.empty()) {
    DWORD written = 0;
    if (!WriteConsoleW(handle, line.data(), static_cast<DWORD>(line.size()),
                       &written, nullptr) ||
        written == 0) {
      return;
    }
    line.remove_prefix(written);
  }
}

// Writes all of `bytes` to a file or pipe. A PIPE_NOWAIT pipe that is full
// for the moment takes nothing and still reports success: wait a little and
// go on. Only a failed call skips the rest.
void WriteAllToFile(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()),
                   &written, nullptr)) {
      return;
    }
    if (written == 0) Sleep(1);
    bytes.remove_prefix(written);
  }
}

// The bytes a redirected stream has always carried: the text in the ANSI
// code page, for the logs and tools that read them. A character the page
// lacks is a "?", never a best-fit look-alike: a fullwidth quote shown as a
// real one would make the log lie about the command that ran.
std::string AnsiBytes(std::wstring_view text) {
  if (text.empty()) return {};
  // UTF-8 as the ANSI code page holds every character and takes no flags.
  const DWORD noLookAlikes = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const int size = static_cast<int>(text.size());
  const int length = WideCharToMultiByte(CP_ACP, noLookAlikes, text.data(),
                                         size, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, noLookAlikes, text.data(), size, bytes.data(),
                      length, nullptr, nullptr);
  return bytes;
}

}  // namespace

Win32Calls& SystemCalls() {
  static Win32Calls calls;
  return calls;
}

std::uint32_t TickCount() { return GetTickCount(); }

std::uint64_t IntervalClock() {
  // The frequency is fixed at boot. Both calls succeed on every Windows since
  // XP, and the counter counts up from boot, so it is never negative.
  static const std::uint64_t frequency = CounterFrequency();
  LARGE_INTEGER counts{};
  QueryPerformanceCounter(&counts);
  return CounterNanoseconds(static_cast<std::uint64_t>(counts.QuadPart),
                            frequency);
}

std::vector<std::string> ProgramArguments(int, char*[]) {
  // The C runtime's argv follows other quoting rules (backslash escapes), so
  // the raw command line is split by the program's own rules instead. It is
  // read wide: through the ANSI code page, a character the page cannot hold
  // is replaced, some by a look-alike quote, blank or wildcard, and another
  // command would run.
  std::vector<std::string> arguments =
      SplitWindowsCommandLine(Wtf8FromWide(GetCommandLineW()));
  if (!arguments.empty()) arguments.erase(arguments.begin());  // program name
  return arguments;
}

void WriteConsoleLine(OutputStream stream, std::string_view text) {
  const HANDLE handle = GetStdHandle(
      stream == OutputStream::Error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::wstring line = WideFromWtf8(text);
  line.append(L"\r\n");
  if (IsConsole(handle)) {
    WriteAllToConsole(handle, line);
  } else {
    WriteAllToFile(handle, AnsiBytes(line));
  }
}

std::string SystemErrorText(std::uint32_t code) {
  wchar_t buffer[kMessageCapacity] = {};
  // No insert values exist: reading absent ones would be unsafe.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, buffer, kMessageCapacity, nullptr);
  return Wtf8FromWide(std::wstring_view(buffer, length));
}

std::int64_t WallClockMilliseconds() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return UnixMilliseconds(now);
}

void Pause(std::uint32_t milliseconds) { Sleep(milliseconds); }

std::uint64_t RandomNumber() {
  unsigned int high = 0;
  unsigned int low = 0;
  rand_s(&high);
  rand_s(&low);
  return static_cast<std::uint64_t>(high) << 32 | low;
}

std::optional<std::string> EnvironmentValue(const char* name) {
  const std::wstring wideName = WideFromWtf8(name);
  std::wstring value(1, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(
        wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      return std::nullopt;
    }
    if (length < value.size()) {
      value.resize(length);
      return Wtf8FromWide(value);
    }
    value.resize(length);  // the size asked for, with its terminating NUL
  }
}

std::string HostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
    return {};
  }
  name.resize(size);
  return Wtf8FromWide(name);
}

void OpenClosedStandardStreams() {
  // A handle value that the parent named but did not hand down is free, and
  // the next file opened could receive it; a missing stream (null) never
  // is. The stand-in is held for the program's life.
  for (const DWORD stream :
       {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = GetStdHandle(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
    SetLastError(NO_ERROR);
    if (GetFileType(handle) != FILE_TYPE_UNKNOWN ||
        GetLastError() == NO_ERROR) {
      continue;
    }
    SetStdHandle(stream, CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
  }
}

void InstallStopHandlers() {}

void EndProcess(int status) {
  // Every line is already written: no buffer waits to be flushed.
  ExitProcess(static_cast<UINT>(status));
}
