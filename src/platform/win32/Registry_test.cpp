#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/Platform.h"
#include "platform/win32/SystemCalls.h"

namespace {

const char kTestKey[] = "Software\\ZentrakRegistryTest";

// Refuses every open that asks for more than reading, as a key of a
// locked-down profile, which this account may read only, does on Windows.
// Wine grants such opens whatever the key's access list says, so only this
// shows the access asked for there.
LSTATUS WINAPI OpenForReadingOnly(HKEY parent, LPCSTR path, DWORD options,
                                  REGSAM access, PHKEY key) {
  if ((access & ~KEY_READ) != 0) return ERROR_ACCESS_DENIED;
  return RegOpenKeyExA(parent, path, options, access, key);
}

TEST(TRegistry, AKeyThatMayOnlyBeReadGivesItsValue) {
  {
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey(kTestKey, true));
    registry.WriteInteger("tickcount", 1234);
  }
  Win32Calls& calls = SystemCalls();
  const Win32Calls real = calls;
  calls.regOpenKeyEx = OpenForReadingOnly;
  TRegistry registry;
  EXPECT_FALSE(registry.OpenKey(kTestKey, false));
  ASSERT_TRUE(registry.OpenKeyReadOnly(kTestKey));
  EXPECT_EQ(1234, registry.ReadInteger("tickcount"));
  calls = real;
  registry.CloseKey();
  RegDeleteKeyA(HKEY_CURRENT_USER, kTestKey);
}

}  // namespace
