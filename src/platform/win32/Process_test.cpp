/*
 * Tests TChildProcess on Windows by swapping entries of the SystemCalls() table for replacements
 * that record their calls in gCalls, fail with chosen errors or report fixed figures. The fixture
 * saves the whole table in SetUp, points the console handler entry at a recorder, and restores the
 * table in TearDown, so each test starts from the real calls. Most tests really start cmd.exe,
 * then compare the recorded call order, the creation flags, the returned errors or the usage
 * figures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/win32/SystemCalls.h"

namespace {

// What the replaced calls saw, in order.
std::vector<std::string> gCalls;
// The flags the last creation asked for; cleared in SetUp.
DWORD gCreationFlags = 0;

// Fails and leaves the last error at 0, a failure that Start must still report, as the error 0.
BOOL WINAPI FailWithoutLastError(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES,
                                 LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                                 LPCWSTR, LPSTARTUPINFOW,
                                 LPPROCESS_INFORMATION) {
  gCalls.push_back("create");
  SetLastError(ERROR_SUCCESS);
  return FALSE;
}

// Notes the call and its flags, then creates the process for real, so the run and its wait go on
// as usual.
BOOL WINAPI CreateWithRealCall(LPCWSTR application, LPWSTR commandLine,
                               LPSECURITY_ATTRIBUTES process,
                               LPSECURITY_ATTRIBUTES thread, BOOL inherit,
                               DWORD flags, LPVOID environment,
                               LPCWSTR directory, LPSTARTUPINFOW startup,
                               LPPROCESS_INFORMATION created) {
  gCalls.push_back("create");
  gCreationFlags = flags;
  return CreateProcessW(application, commandLine, process, thread, inherit,
                        flags, environment, directory, startup, created);
}

DWORD WINAPI FailTheWait(HANDLE, DWORD) {
  gCalls.push_back("wait");
  SetLastError(ERROR_ACCESS_DENIED);
  return WAIT_FAILED;
}

BOOL WINAPI FailTheExitCode(HANDLE, LPDWORD) {
  gCalls.push_back("exit code");
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

// Records whether a handler was added or removed without installing one, so the order of calls can
// be checked against creation and waiting.
BOOL WINAPI NoteHandler(PHANDLER_ROUTINE, BOOL add) {
  gCalls.push_back(add ? "swallow Ctrl+C" : "pass Ctrl+C");
  return TRUE;
}

// Makes assignment fail, so Start drops the job and Usage is left with the process's own figures.
BOOL WINAPI RefuseTheJob(HANDLE, HANDLE) {
  gCalls.push_back("assign");
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

BOOL WINAPI AssignForReal(HANDLE job, HANDLE process) {
  gCalls.push_back("assign");
  return AssignProcessToJobObject(job, process);
}

// The figures of a process that used 1 s of user time, 0.5 s in the kernel
// and a peak of 4 MiB.
BOOL WINAPI SmallProcessTimes(HANDLE, LPFILETIME, LPFILETIME, LPFILETIME kernel,
                              LPFILETIME user) {
  *kernel = FILETIME{5'000'000, 0};
  *user = FILETIME{10'000'000, 0};
  return TRUE;
}

BOOL WINAPI SmallProcessMemory(HANDLE, PPROCESS_MEMORY_COUNTERS memory, DWORD) {
  // 4 << 20 bytes, divided by 1024 in ProcessUsage, gives 4096 KiB, the 4 * 1024 expected when the
  // job is refused.
  memory->PeakWorkingSetSize = 4 << 20;
  return TRUE;
}

// ... and of a job whose processes used 3 s, 2 s, and at most 64 MiB.
BOOL WINAPI LargeJobFigures(HANDLE, JOBOBJECTINFOCLASS kind, LPVOID data, DWORD,
                            LPDWORD) {
  if (kind == JobObjectBasicAccountingInformation) {
    auto* accounting =
        static_cast<JOBOBJECT_BASIC_ACCOUNTING_INFORMATION*>(data);
    // In 100 ns units, as the job reports them: 30,000,000 is 3 s, which the test expects as
    // 3,000,000 microseconds.
    accounting->TotalUserTime.QuadPart = 30'000'000;
    accounting->TotalKernelTime.QuadPart = 20'000'000;
    return TRUE;
  }
  // Any other kind is taken as the extended limits; JobUsage asks only for these two kinds. 64 <<
  // 20 bytes gives 65,536 KiB.
  auto* limits = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(data);
  limits->PeakProcessMemoryUsed = 64 << 20;
  return TRUE;
}

// As Wine reports a job and an ended process: zeros.
BOOL WINAPI ZeroJobFigures(HANDLE, JOBOBJECTINFOCLASS, LPVOID data, DWORD size,
                           LPDWORD) {
  // Clearing the whole buffer zeroes the times and the peak alike.
  std::memset(data, 0, size);
  return TRUE;
}

BOOL WINAPI ZeroProcessMemory(HANDLE, PPROCESS_MEMORY_COUNTERS memory, DWORD) {
  memory->PeakWorkingSetSize = 0;
  return TRUE;
}

// Replaces entries of the call table for one test, and puts the real calls
// back however the test ends.
class TChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before any entry is replaced, so TearDown puts back the real table.
    real_ = SystemCalls();
    SystemCalls().setConsoleCtrlHandler = NoteHandler;
    gCalls.clear();
    gCreationFlags = 0;
  }
  // Runs however the test ends, a failed ASSERT included.
  void TearDown() override { SystemCalls() = real_; }

  // The usage of `cmd /c exit 0`, run to its end.
  static ChildUsage UsageOfARun() {
    // Runs with whatever calls the test has replaced by then.
    TChildProcess child("cmd /c exit 0", {});
    EXPECT_FALSE(child.Start().has_value());
    EXPECT_FALSE(child.Wait().has_value());
    return child.Usage();
  }

 private:
  Win32Calls real_;
};

TEST_F(TChildProcessTest, ReportsAFailedCreationEvenWithLastErrorZero) {
  SystemCalls().createProcess = FailWithoutLastError;
  TChildProcess child("cmd /c exit 0", {});
  // The handler is installed before the creation is tried.
  EXPECT_EQ(std::optional<std::uint32_t>(0), child.Start());
  EXPECT_EQ((std::vector<std::string>{"swallow Ctrl+C", "create"}), gCalls);
}

// The console delivers Ctrl+C to each of its processes on its own, so ours
// can come after the child has ended: the handler must stay to the end.
TEST_F(TChildProcessTest, SwallowsCtrlCFromBeforeTheCreationToTheEnd) {
  SystemCalls().createProcess = CreateWithRealCall;
  SystemCalls().assignProcessToJobObject = AssignForReal;
  {
    TChildProcess child("cmd /c exit 7", {});
    ASSERT_FALSE(child.Start().has_value());
    // Marks where Wait begins. No "pass Ctrl+C" appears afterwards, not even once the child is
    // destroyed, so the handler stays to the end.
    gCalls.push_back("wait");
    ASSERT_FALSE(child.Wait().has_value());
    gCalls.push_back("waited");
    EXPECT_EQ(7u, child.ExitCode());
  }
  EXPECT_EQ((std::vector<std::string>{"swallow Ctrl+C", "create", "assign",
                                      "wait", "waited"}),
            gCalls);
}

TEST_F(TChildProcessTest, StartsTheCommandSuspendedUntilItIsInTheJob) {
  SystemCalls().createProcess = CreateWithRealCall;
  TChildProcess child("cmd /c exit 0", {});
  ASSERT_FALSE(child.Start().has_value());
  // No CREATE_UNICODE_ENVIRONMENT, as nothing is withheld.
  EXPECT_EQ(static_cast<DWORD>(NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED),
            gCreationFlags);
  ASSERT_FALSE(child.Wait().has_value());
}

TEST_F(TChildProcessTest, ReportsAFailedWaitOrExitCodeQuery) {
  struct Case {
    decltype(&WaitForSingleObject) wait;
    decltype(&GetExitCodeProcess) exitCode;
    std::uint32_t error;
  } const cases[] = {
      {FailTheWait, GetExitCodeProcess, ERROR_ACCESS_DENIED},
      {WaitForSingleObject, FailTheExitCode, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SystemCalls().waitForSingleObject = c.wait;
    SystemCalls().getExitCodeProcess = c.exitCode;
    TChildProcess child("cmd /c exit 7", {});
    ASSERT_FALSE(child.Start().has_value());
    // In the first case the failed wait's ERROR_ACCESS_DENIED comes back; in the second the exit
    // code query's error does.
    EXPECT_EQ(std::optional<std::uint32_t>(c.error), child.Wait());
  }
}

// The job's figures win over the process's own, which stand where the
// command could not be put into the job.
TEST_F(TChildProcessTest, TheJobsFiguresWinWhereThereIsAJob) {
  struct Case {
    const char* label;
    decltype(&AssignProcessToJobObject) assign;
    std::uint64_t user, system, peakKib;
  } const cases[] = {
      {"in the job", AssignForReal, 3'000'000, 2'000'000, 64 * 1024},
      {"refused by the job", RefuseTheJob, 1'000'000, 500'000, 4 * 1024},
  };
  SystemCalls().getProcessTimes = SmallProcessTimes;
  SystemCalls().getProcessMemoryInfo = SmallProcessMemory;
  SystemCalls().queryInformationJobObject = LargeJobFigures;
  // Usage takes the larger of each figure. In the job, user time is max(1,000,000, 3,000,000) =
  // 3,000,000. When refused, the job is reset, so only the process's figures stand.
  for (const Case& c : cases) {
    SystemCalls().assignProcessToJobObject = c.assign;
    gCalls.clear();
    const ChildUsage usage = UsageOfARun();
    EXPECT_EQ(std::optional<std::uint64_t>(c.user), usage.userMicroseconds)
        << c.label;
    EXPECT_EQ(std::optional<std::uint64_t>(c.system), usage.systemMicroseconds)
        << c.label;
    EXPECT_EQ(std::optional<std::uint64_t>(c.peakKib), usage.maxResidentKib)
        << c.label;
    EXPECT_EQ(1, std::count(gCalls.begin(), gCalls.end(), "assign")) << c.label;
  }
}

TEST_F(TChildProcessTest, APeakOfZeroIsNoFigure) {
  SystemCalls().getProcessMemoryInfo = ZeroProcessMemory;
  SystemCalls().queryInformationJobObject = ZeroJobFigures;
  // Both sources report 0, so the larger is 0, which Usage turns into no figure.
  EXPECT_EQ(std::nullopt, UsageOfARun().maxResidentKib);
}

}  // namespace
