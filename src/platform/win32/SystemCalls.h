// The Win32 calls whose failure or order changes what the program reports,
// reached through one table so that a unit test can replace them.
#pragma once

#include <windows.h>

struct Win32Calls {
  decltype(&CreateProcessW) createProcess = CreateProcessW;
  decltype(&SetConsoleCtrlHandler) setConsoleCtrlHandler =
      SetConsoleCtrlHandler;
};

// The table in use. Tests replace an entry and put it back.
Win32Calls& SystemCalls();
