// The Win32 calls whose failure changes what the program reports, reached
// through one table so that a unit test can make them fail.
#pragma once

#include <windows.h>

struct Win32Calls {
  decltype(&CreateProcessA) createProcess = CreateProcessA;
};

// The table in use. Tests replace an entry and put it back.
Win32Calls& SystemCalls();
