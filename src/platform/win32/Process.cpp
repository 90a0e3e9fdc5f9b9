// TChildProcess on Windows: CreateProcessA with the command text as the whole
// command line. The system finds the program by its usual rules; nothing such
// as `cmd /c` is put in front, so the measurement holds only the command.
#include <windows.h>

#include <optional>

#include "platform/Platform.h"
#include "platform/win32/SystemCalls.h"
#include "platform/win32/UniqueObject.h"

namespace {

BOOL WINAPI SwallowInterrupt(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// Ctrl+C and Ctrl+Break reach the child, which shares the console, and stop
// it; this process keeps going to report. Installed once the child exists and
// removed with it, so that only the wait is covered.
class InterruptsSwallowed {
 public:
  InterruptsSwallowed() { SetConsoleCtrlHandler(SwallowInterrupt, TRUE); }
  ~InterruptsSwallowed() { SetConsoleCtrlHandler(SwallowInterrupt, FALSE); }
  InterruptsSwallowed(const InterruptsSwallowed&) = delete;
  InterruptsSwallowed& operator=(const InterruptsSwallowed&) = delete;
};

}  // namespace

struct TChildProcess::Impl {
  // CreateProcessA may write into its command line, so it gets its own copy.
  explicit Impl(const std::string& text)
      : commandLine(text.begin(), text.end()) {
    commandLine.push_back('\0');
  }

  std::vector<char> commandLine;
  // Declared process first, so the thread handle is closed first.
  UniqueHandle process;
  UniqueHandle thread;
  std::optional<InterruptsSwallowed> interrupts;
};

Win32Calls& SystemCalls() {
  static Win32Calls calls;
  return calls;
}

TChildProcess::TChildProcess(const std::string& commandLine)
    : impl_(std::make_unique<Impl>(commandLine)) {}

TChildProcess::~TChildProcess() = default;

std::optional<std::uint32_t> TChildProcess::Start() {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!SystemCalls().createProcess(nullptr, impl_->commandLine.data(), nullptr,
                                   nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                                   nullptr, nullptr, &startup, &created)) {
    // The last error explains the failure; even a 0 there is a failure.
    return GetLastError();
  }
  impl_->process.Reset(created.hProcess);
  impl_->thread.Reset(created.hThread);
  impl_->interrupts.emplace();
  return std::nullopt;
}

void TChildProcess::Wait() {
  if (impl_->process.Get() != nullptr) {
    WaitForSingleObject(impl_->process.Get(), INFINITE);
  }
}

std::uint32_t TChildProcess::ExitCode() const {
  DWORD code = 0;
  if (impl_->process.Get() != nullptr) {
    GetExitCodeProcess(impl_->process.Get(), &code);
  }
  return code;
}
