#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/win32/SystemCalls.h"

namespace {

// What the replaced calls saw, in order.
std::vector<std::string> gCalls;

BOOL WINAPI FailWithoutLastError(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES,
                                 LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                                 LPCWSTR, LPSTARTUPINFOW,
                                 LPPROCESS_INFORMATION) {
  gCalls.push_back("create");
  SetLastError(ERROR_SUCCESS);
  return FALSE;
}

BOOL WINAPI CreateWithRealCall(LPCWSTR application, LPWSTR commandLine,
                               LPSECURITY_ATTRIBUTES process,
                               LPSECURITY_ATTRIBUTES thread, BOOL inherit,
                               DWORD flags, LPVOID environment,
                               LPCWSTR directory, LPSTARTUPINFOW startup,
                               LPPROCESS_INFORMATION created) {
  gCalls.push_back("create");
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

BOOL WINAPI NoteHandler(PHANDLER_ROUTINE, BOOL add) {
  gCalls.push_back(add ? "swallow Ctrl+C" : "pass Ctrl+C");
  return TRUE;
}

// Runs `body` with the process creation replaced by `create` and the console
// handler calls noted; the calls it made.
template <typename Body>
std::vector<std::string> CallsOf(decltype(&CreateProcessW) create, Body body) {
  Win32Calls& calls = SystemCalls();
  const Win32Calls real = calls;
  calls.createProcess = create;
  calls.setConsoleCtrlHandler = NoteHandler;
  gCalls.clear();
  body();
  calls = real;
  return gCalls;
}

TEST(TChildProcess, ReportsAFailedCreationEvenWithLastErrorZero) {
  std::optional<std::uint32_t> error;
  const auto calls = CallsOf(FailWithoutLastError, [&error] {
    TChildProcess child("cmd /c exit 0");
    error = child.Start();
  });
  EXPECT_EQ(std::optional<std::uint32_t>(0), error);
  EXPECT_EQ((std::vector<std::string>{"swallow Ctrl+C", "create"}), calls);
}

// The console delivers Ctrl+C to each of its processes on its own, so ours
// can come after the child has ended: the handler must stay to the end.
TEST(TChildProcess, SwallowsCtrlCFromBeforeTheCreationToTheEnd) {
  std::uint32_t code = 0;
  const auto calls = CallsOf(CreateWithRealCall, [&code] {
    TChildProcess child("cmd /c exit 7");
    ASSERT_FALSE(child.Start().has_value());
    gCalls.push_back("wait");
    ASSERT_FALSE(child.Wait().has_value());
    gCalls.push_back("waited");
    code = child.ExitCode();
  });
  EXPECT_EQ(7u, code);
  EXPECT_EQ(
      (std::vector<std::string>{"swallow Ctrl+C", "create", "wait", "waited"}),
      calls);
}

TEST(TChildProcess, ReportsAFailedWaitOrExitCodeQuery) {
  struct Case {
    decltype(&WaitForSingleObject) wait;
    decltype(&GetExitCodeProcess) exitCode;
    std::uint32_t error;
  } const cases[] = {
      {FailTheWait, GetExitCodeProcess, ERROR_ACCESS_DENIED},
      {WaitForSingleObject, FailTheExitCode, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    Win32Calls& calls = SystemCalls();
    const Win32Calls real = calls;
    calls.waitForSingleObject = c.wait;
    calls.getExitCodeProcess = c.exitCode;
    std::optional<std::uint32_t> error;
    {
      TChildProcess child("cmd /c exit 7");
      ASSERT_FALSE(child.Start().has_value());
      error = child.Wait();
    }
    calls = real;
    EXPECT_EQ(std::optional<std::uint32_t>(c.error), error);
  }
}

}  // namespace
