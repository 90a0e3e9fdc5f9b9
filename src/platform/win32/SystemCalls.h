// The Win32 calls whose failure or order changes what the program reports,
// reached through one table so that a unit test can replace them.
#pragma once

#include <windows.h>
// psapi.h and winternl.h need the declarations of windows.h.
#include <psapi.h>
#include <winternl.h>

// ntdll's registry calls, which the key tree removal uses. NtDeleteKey
// deletes the key a handle refers to; RegDeleteKey would open the name again
// and so follow a link.
extern "C" NTSTATUS NTAPI NtOpenKey(PHANDLE key, ACCESS_MASK access,
                                    POBJECT_ATTRIBUTES attributes);
extern "C" NTSTATUS NTAPI NtDeleteKey(HANDLE key);
// The NTSTATUS of the last failed call, where Win32 folds several into one
// error: a file being deleted is "access denied" too.
extern "C" NTSTATUS NTAPI RtlGetLastNtStatus();

struct Win32Calls {
  // The command and its job.
  decltype(&CreateProcessW) createProcess = CreateProcessW;
  decltype(&SetConsoleCtrlHandler) setConsoleCtrlHandler =
      SetConsoleCtrlHandler;
  decltype(&WaitForSingleObject) waitForSingleObject = WaitForSingleObject;
  decltype(&GetExitCodeProcess) getExitCodeProcess = GetExitCodeProcess;
  decltype(&CreateJobObjectW) createJobObject = CreateJobObjectW;
  decltype(&SetInformationJobObject) setInformationJobObject =
      SetInformationJobObject;
  decltype(&AssignProcessToJobObject) assignProcessToJobObject =
      AssignProcessToJobObject;
  decltype(&QueryInformationJobObject) queryInformationJobObject =
      QueryInformationJobObject;
  decltype(&GetProcessTimes) getProcessTimes = GetProcessTimes;
  decltype(&K32GetProcessMemoryInfo) getProcessMemoryInfo =
      K32GetProcessMemoryInfo;
  // Files that others read and write.
  decltype(&CreateFileW) createFile = CreateFileW;
  decltype(&LockFileEx) lockFileEx = LockFileEx;
  decltype(&SetFileInformationByHandle) setFileInformationByHandle =
      SetFileInformationByHandle;
  decltype(&MoveFileExW) moveFileEx = MoveFileExW;
  // The registry.
  decltype(&NtOpenKey) ntOpenKey = NtOpenKey;
  decltype(&RegOpenKeyExA) regOpenKeyEx = RegOpenKeyExA;
};

// The table in use. Tests replace an entry and put it back.
Win32Calls& SystemCalls();
