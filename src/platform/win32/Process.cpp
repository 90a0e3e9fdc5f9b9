// TChildProcess on Windows: CreateProcessW with the command text as the whole
// command line. The system finds the program by its usual rules; nothing such
// as `cmd /c` is put in front, so the measurement holds only the command.
// The command runs in a job object made for the run, so that its CPU time and
// peak memory cover every process of its tree: for a batch file, cmd.exe and
// all that it starts.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/CommandLine.h"
#include "platform/Platform.h"
#include "platform/win32/FileTime.h"
#include "platform/win32/SystemCalls.h"
#include "platform/win32/UniqueObject.h"
#include "platform/win32/WideText.h"

namespace {

// The exit status cmd.exe gives a program it cannot find.
constexpr int kUnstartedStatus = 9009;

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

// A job object for one run. A program of the command that asks to break
// away (CREATE_BREAKAWAY_FROM_JOB) still may; and closing the job kills
// nothing, so the command outlives a timer that is killed, as before. None
// where the system makes none.
UniqueHandle MakeJob() {
  UniqueHandle job(SystemCalls().createJobObject(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (job && !SystemCalls().setInformationJobObject(
                 job.Get(), JobObjectExtendedLimitInformation, &limits,
                 sizeof limits)) {
    job.Reset();
  }
  return job;
}

// The environment variable that the block's entry "NAME=value" sets; an
// entry may start with '=' (the current folder of a drive: "=C:=C:\x").
std::wstring_view VariableOf(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

bool IsOneOf(std::wstring_view variable,
             const std::vector<std::wstring>& names) {
  return std::any_of(names.begin(), names.end(), [variable](const auto& name) {
    // Variable names are compared without case, as Windows does.
    return CompareStringOrdinal(
               variable.data(), static_cast<int>(variable.size()), name.data(),
               static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
  });
}

// This process's environment block without the variables `withheld`, for
// CreateProcessW; empty when none of them is set, so that the command
// inherits the environment as it is.
std::optional<std::wstring> EnvironmentWithout(
    const std::vector<std::string>& withheld) {
  std::vector<std::wstring> names;
  for (const std::string& name : withheld) names.push_back(WideFromWtf8(name));
  using UniqueStrings = UniqueObject<wchar_t*, FreeEnvironmentStringsW>;
  const UniqueStrings strings(GetEnvironmentStringsW());
  if (!strings) return std::nullopt;
  std::wstring block;
  bool left = false;
  for (const wchar_t* entry = strings.Get(); *entry != L'\0';) {
    const std::wstring_view text(entry);
    if (IsOneOf(VariableOf(text), names)) {
      left = true;
    } else {
      block.append(text).push_back(L'\0');
    }
    entry += text.size() + 1;
  }
  if (!left) return std::nullopt;
  block.push_back(L'\0');
  return block;
}

// The larger of two figures, either of which may be missing.
std::optional<std::uint64_t> Larger(std::optional<std::uint64_t> a,
                                    std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// What the process itself used.
ChildUsage ProcessUsage(HANDLE process) {
  ChildUsage usage;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (SystemCalls().getProcessTimes(process, &created, &exited, &kernel,
                                    &user)) {
    usage.userMicroseconds = Microseconds(FileTimeUnits(user));
    usage.systemMicroseconds = Microseconds(FileTimeUnits(kernel));
  }
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (SystemCalls().getProcessMemoryInfo(process, &memory, sizeof memory)) {
    usage.maxResidentKib = memory.PeakWorkingSetSize / 1024;
  }
  return usage;
}

// What every process of the job used: CPU time in all, and the peak of the
// largest single process, as Linux's ru_maxrss is over a tree.
ChildUsage JobUsage(HANDLE job) {
  ChildUsage usage;
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (SystemCalls().queryInformationJobObject(
          job, JobObjectBasicAccountingInformation, &accounting,
          sizeof accounting, nullptr)) {
    usage.userMicroseconds = Microseconds(
        static_cast<std::uint64_t>(accounting.TotalUserTime.QuadPart));
    usage.systemMicroseconds = Microseconds(
        static_cast<std::uint64_t>(accounting.TotalKernelTime.QuadPart));
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (SystemCalls().queryInformationJobObject(
          job, JobObjectExtendedLimitInformation, &limits, sizeof limits,
          nullptr)) {
    usage.maxResidentKib = limits.PeakProcessMemoryUsed / 1024;
  }
  return usage;
}

}  // namespace

struct TChildProcess::Impl {
  // CreateProcessW may write into its command line, so it gets its own copy,
  // the exact text the caller typed. The job and the environment are made
  // here, before the clock starts.
  Impl(const std::string& text, const std::vector<std::string>& withheld)
      : commandLine(WideFromWtf8(text)),
        program(WindowsCommandProgram(text)),
        environment(EnvironmentWithout(withheld)),
        job(MakeJob()) {}

  std::wstring commandLine;
  std::string program;
  std::optional<std::wstring> environment;
  UniqueHandle job;
  // Declared process first, so the thread handle is closed first.
  UniqueHandle process;
  UniqueHandle thread;
  std::optional<EndWatch> endWatch;
  std::uint64_t endClock = 0;
  DWORD exitCode = 0;
};

TChildProcess::TChildProcess(const std::string& commandLine,
                             const std::vector<std::string>& withheld)
    : impl_(std::make_unique<Impl>(commandLine, withheld)) {}

TChildProcess::~TChildProcess() = default;

std::optional<std::uint32_t> TChildProcess::Start() {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // Suspended while it is put into the job, so that nothing it starts
  // escapes the job's figures.
  DWORD flags = NORMAL_PRIORITY_CLASS;
  if (impl_->job) flags |= CREATE_SUSPENDED;
  if (impl_->environment) flags |= CREATE_UNICODE_ENVIRONMENT;
  // From before the child exists: a Ctrl+C as it starts would otherwise end
  // this process without its report.
  SwallowInterruptsUntilExit();
  if (!SystemCalls().createProcess(
          nullptr, impl_->commandLine.data(), nullptr, nullptr, FALSE, flags,
          impl_->environment ? impl_->environment->data() : nullptr, nullptr,
          &startup, &created)) {
    // The last error explains the failure; even a 0 there is a failure.
    return GetLastError();
  }
  impl_->process.Reset(created.hProcess);
  impl_->thread.Reset(created.hThread);
  if (impl_->job) {
    // Without the job the command still runs, with its own figures.
    if (!SystemCalls().assignProcessToJobObject(impl_->job.Get(),
                                                created.hProcess)) {
      impl_->job.Reset();
    }
    if (ResumeThread(created.hThread) == static_cast<DWORD>(-1)) {
      const DWORD error = GetLastError();
      TerminateProcess(created.hProcess, error);
      return error;
    }
  }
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

std::string TChildProcess::Program() const { return impl_->program; }

std::uint32_t TChildProcess::ExitCode() const { return impl_->exitCode; }

std::optional<int> TChildProcess::EndingSignal() const { return std::nullopt; }

ChildUsage TChildProcess::Usage() const {
  ChildUsage usage = ProcessUsage(impl_->process.Get());
  if (impl_->job) {
    // The larger of each: Wine reports zeros for a job.
    const ChildUsage job = JobUsage(impl_->job.Get());
    usage.userMicroseconds =
        Larger(usage.userMicroseconds, job.userMicroseconds);
    usage.systemMicroseconds =
        Larger(usage.systemMicroseconds, job.systemMicroseconds);
    usage.maxResidentKib = Larger(usage.maxResidentKib, job.maxResidentKib);
  }
  // A peak of 0 is no figure: what Wine tells of many an ended process.
  if (usage.maxResidentKib == 0u) usage.maxResidentKib.reset();
  return usage;
}

int UnstartedCommandStatus(std::uint32_t) { return kUnstartedStatus; }
