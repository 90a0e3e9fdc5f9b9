// TChildProcess on Windows: CreateProcessW with the command text as the whole
// command line. The system finds the program by its usual rules; nothing such
// as `cmd /c` is put in front, so the measurement holds only the command.
#include <windows.h>

#include <optional>

#include "platform/Platform.h"
#include "platform/win32/SystemCalls.h"
#include "platform/win32/UniqueObject.h"
#include "platform/win32/WideText.h"

namespace {

BOOL WINAPI SwallowInterrupt(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// Ctrl+C and Ctrl+Break reach the child, which shares the console, and stop
// it; this process keeps going to report. A handler is not inherited, so the
// child still gets the default.
class InterruptsSwallowed {
 public:
  InterruptsSwallowed() {
    SystemCalls().setConsoleCtrlHandler(SwallowInterrupt, TRUE);
  }
  ~InterruptsSwallowed() {
    SystemCalls().setConsoleCtrlHandler(SwallowInterrupt, FALSE);
  }
  InterruptsSwallowed(const InterruptsSwallowed&) = delete;
  InterruptsSwallowed& operator=(const InterruptsSwallowed&) = delete;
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
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // From before the child exists: a Ctrl+C as it starts would otherwise end
  // this process without its report.
  impl_->interrupts.emplace();
  if (!SystemCalls().createProcess(nullptr, impl_->commandLine.data(), nullptr,
                                   nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                                   nullptr, nullptr, &startup, &created)) {
    // The last error explains the failure; even a 0 there is a failure.
    const DWORD error = GetLastError();
    impl_->interrupts.reset();
    return error;
  }
  impl_->process.Reset(created.hProcess);
  impl_->thread.Reset(created.hThread);
  return std::nullopt;
}

void TChildProcess::Wait() {
  if (impl_->process.Get() != nullptr) {
    WaitForSingleObject(impl_->process.Get(), INFINITE);
  }
  impl_->interrupts.reset();
}

std::uint32_t TChildProcess::ExitCode() const {
  DWORD code = 0;
  if (impl_->process.Get() != nullptr) {
    GetExitCodeProcess(impl_->process.Get(), &code);
  }
  return code;
}
