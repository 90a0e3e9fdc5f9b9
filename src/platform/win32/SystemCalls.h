// The Win32 calls whose failure or order changes what the program reports,
// reached through one table so that a unit test can replace them.
#pragma once

#include <windows.h>
#include <winternl.h>

// ntdll's registry calls, which the key tree removal uses. NtDeleteKey
// deletes the key a handle refers to; RegDeleteKey would open the name again
// and so follow a link.
extern "C" NTSTATUS NTAPI NtOpenKey(PHANDLE key, ACCESS_MASK access,
                                    POBJECT_ATTRIBUTES attributes);
extern "C" NTSTATUS NTAPI NtDeleteKey(HANDLE key);

struct Win32Calls {
  decltype(&CreateProcessW) createProcess = CreateProcessW;
  decltype(&SetConsoleCtrlHandler) setConsoleCtrlHandler =
      SetConsoleCtrlHandler;
  decltype(&WaitForSingleObject) waitForSingleObject = WaitForSingleObject;
  decltype(&GetExitCodeProcess) getExitCodeProcess = GetExitCodeProcess;
  decltype(&NtOpenKey) ntOpenKey = NtOpenKey;
};

// The table in use. Tests replace an entry and put it back.
Win32Calls& SystemCalls();
