// Tick counter, arguments, console text and error texts on Windows.
#include <windows.h>

#include "platform/Clock.h"
#include "platform/CommandLine.h"
#include "platform/Platform.h"

namespace {

constexpr DWORD kMessageCapacity = 512;

std::uint64_t CounterFrequency() {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  return static_cast<std::uint64_t>(frequency.QuadPart);
}

}  // namespace

std::uint32_t TickCount() { return GetTickCount(); }

std::uint32_t IntervalClock() {
  // The frequency is fixed at boot. Both calls succeed on every Windows since
  // XP, and the counter counts up from boot, so it is never negative.
  static const std::uint64_t frequency = CounterFrequency();
  LARGE_INTEGER counts{};
  QueryPerformanceCounter(&counts);
  return static_cast<std::uint32_t>(CounterMilliseconds(
      static_cast<std::uint64_t>(counts.QuadPart), frequency));
}

std::vector<std::string> ProgramArguments(int, char*[]) {
  // The C runtime's argv follows other quoting rules (backslash escapes), so
  // the raw command line is split by the program's own rules instead.
  std::vector<std::string> arguments =
      SplitWindowsCommandLine(GetCommandLineA());
  if (!arguments.empty()) arguments.erase(arguments.begin());  // program name
  return arguments;
}

void WriteConsoleLine(OutputStream stream, std::string_view text) {
  const HANDLE handle = GetStdHandle(
      stream == OutputStream::Error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text).append("\r\n");
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(left);
    if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0) {
      return;
    }
    data += written;
    left -= written;
  }
}

std::string_view LineBreak() { return "\r\n"; }

std::string SystemErrorText(std::uint32_t code) {
  char buffer[kMessageCapacity] = {};
  // No insert values exist: reading absent ones would be unsafe.
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, buffer, kMessageCapacity, nullptr);
  return std::string(buffer, length);
}

void EndProcess(int status) {
  // Every line is already written: no buffer waits to be flushed.
  ExitProcess(static_cast<UINT>(status));
}
