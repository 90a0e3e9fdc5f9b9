#include <gtest/gtest.h>

#include "platform/Platform.h"
#include "platform/win32/SystemCalls.h"

namespace {

BOOL WINAPI FailWithoutLastError(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES,
                                 LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                                 LPCSTR, LPSTARTUPINFOA,
                                 LPPROCESS_INFORMATION) {
  SetLastError(ERROR_SUCCESS);
  return FALSE;
}

TEST(TChildProcess, ReportsAFailedCreationEvenWithLastErrorZero) {
  Win32Calls& calls = SystemCalls();
  const Win32Calls real = calls;
  calls.createProcess = FailWithoutLastError;
  TChildProcess child("cmd /c exit 0");
  const std::optional<std::uint32_t> error = child.Start();
  calls = real;
  EXPECT_EQ(std::optional<std::uint32_t>(0), error);
}

}  // namespace
