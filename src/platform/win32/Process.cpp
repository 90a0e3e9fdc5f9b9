// TChildProcess on Windows: CreateProcessW with the command text as the whole
// command line. The system finds the program by its usual rules; nothing such
// as `cmd /c` is put in front, so the measurement holds only the command.
#include <windows.h>
// psapi.h needs the declarations of windows.h.
#include <psapi.h>

#include <atomic>
#include <optional>

#include "platform/Platform.h"
#include "platform/win32/SystemCalls.h"
#include "platform/win32/UniqueObject.h"
#include "platform/win32/WideText.h"

namespace {

constexpr std::uint64_t kFileTimeUnitsPerMicro = 10;  // 100 ns units

BOOL WINAPI SwallowInterrupt(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// Ctrl+C and Ctrl+Break reach the child, which shares the console, and stop
// it; this process keeps going to report. The console delivers the event to
// each of its processes on its own, so ours may come after the child has
// ended: the handler stays until this process ends, and the report is
// never cut. A handler is not inherited, so the child still gets the default.
void SwallowInterruptsUntilExit() {
  SystemCalls().setConsoleCtrlHandler(SwallowInterrupt, TRUE);
}

std::uint64_t Microseconds(const FILETIME& time) {
  const ULARGE_INTEGER units{{time.dwLowDateTime, time.dwHighDateTime}};
  return units.QuadPart / kFileTimeUnitsPerMicro;
}

// Reads the clock when the child ends, on a thread of the system's wait
// pool, like a SIGCHLD handler on POSIX: this process may meanwhile be held
// up writing the waiting line to a full pipe.
class EndWatch {
 public:
  explicit EndWatch(HANDLE process) {
    if (!RegisterWaitForSingleObject(&wait_, process, NoteEnd, &endClock_,
                                     INFINITE, WT_EXECUTEONLYONCE)) {
      wait_ = nullptr;
    }
  }
  ~EndWatch() { Stop(); }
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;

  // Waits for a callback that has begun, and the clock it read; empty when
  // none ran (the pool had not yet seen the end, or nothing was watched).
  std::optional<std::uint64_t> Stop() {
    if (wait_ != nullptr) UnregisterWaitEx(wait_, INVALID_HANDLE_VALUE);
    wait_ = nullptr;
    const std::uint64_t at = endClock_;
    if (at == 0) return std::nullopt;
    return at;
  }

 private:
  static void CALLBACK NoteEnd(void* endClock, BOOLEAN) {
    *static_cast<std::atomic<std::uint64_t>*>(endClock) = IntervalClock();
  }

  HANDLE wait_ = nullptr;
  std::atomic<std::uint64_t> endClock_{0};
};

}  // namespace

struct TChildProcess::Impl {
  // CreateProcessW may write into its command line, so it gets its own copy,
  // the exact text the caller typed.
  explicit Impl(const std::string& text) : commandLine(WideFromWtf8(text)) {}

  std::wstring commandLine;
  // Declared process first, so the thread handle is closed first.
  UniqueHandle process;
  UniqueHandle thread;
  std::optional<EndWatch> endWatch;
  std::uint64_t endClock = 0;
  DWORD exitCode = 0;
};

TChildProcess::TChildProcess(const std::string& commandLine)
    : impl_(std::make_unique<Impl>(commandLine)) {}

TChildProcess::~TChildProcess() = default;

std::optional<std::uint32_t> TChildProcess::Start() {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // From before the child exists: a Ctrl+C as it starts would otherwise end
  // this process without its report.
  SwallowInterruptsUntilExit();
  if (!SystemCalls().createProcess(nullptr, impl_->commandLine.data(), nullptr,
                                   nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                                   nullptr, nullptr, &startup, &created)) {
    // The last error explains the failure; even a 0 there is a failure.
    return GetLastError();
  }
  impl_->process.Reset(created.hProcess);
  impl_->thread.Reset(created.hThread);
  impl_->endWatch.emplace(created.hProcess);
  return std::nullopt;
}

std::optional<std::uint32_t> TChildProcess::Wait() {
  const HANDLE process = impl_->process.Get();
  if (SystemCalls().waitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    // WAIT_FAILED sets the last error; anything else is no end either.
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_INVALID_HANDLE;
  }
  impl_->endClock = impl_->endWatch->Stop().value_or(IntervalClock());
  if (!SystemCalls().getExitCodeProcess(process, &impl_->exitCode)) {
    return GetLastError();
  }
  return std::nullopt;
}

std::uint64_t TChildProcess::EndClock() const { return impl_->endClock; }

std::uint32_t TChildProcess::ExitCode() const { return impl_->exitCode; }

std::optional<int> TChildProcess::EndingSignal() const { return std::nullopt; }

ChildUsage TChildProcess::Usage() const {
  ChildUsage usage;
  const HANDLE process = impl_->process.Get();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    usage.userMicroseconds = Microseconds(user);
    usage.systemMicroseconds = Microseconds(kernel);
  }
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (K32GetProcessMemoryInfo(process, &memory, sizeof memory)) {
    usage.maxResidentKib = memory.PeakWorkingSetSize / 1024;
  }
  return usage;
}
