#include "platform/win32/KeyTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/SystemCalls.h"
#include "platform/win32/UniqueObject.h"

namespace {

constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
const wchar_t kTestKey[] = L"Software\\ZentrakKeyTreeTest";

// The accesses asked for, in order.
std::vector<ACCESS_MASK> gAccesses;

// Refuses every open that asks for more than deletion, as a key whose access
// list lets everyone delete it and do nothing else does on Windows. Wine
// grants such opens, so only this reaches the fallback there.
NTSTATUS NTAPI OpenForDeletionOnly(PHANDLE key, ACCESS_MASK access,
                                   POBJECT_ATTRIBUTES attributes) {
  gAccesses.push_back(access);
  if (access != DELETE) return kAccessDenied;
  return NtOpenKey(key, access, attributes);
}

UniqueKey CreateKey(HKEY parent, const std::wstring& path) {
  HKEY key = nullptr;
  RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return UniqueKey(key);
}

TEST(DeleteKeyTree, DeletesAKeyThatAllowsDeletionOnly) {
  const UniqueKey parent = CreateKey(HKEY_CURRENT_USER, kTestKey);
  ASSERT_TRUE(parent);
  CreateKey(parent.Get(), L"Locked");
  Win32Calls& calls = SystemCalls();
  const Win32Calls real = calls;
  calls.ntOpenKey = OpenForDeletionOnly;
  gAccesses.clear();
  const bool deleted = DeleteKeyTree(parent.Get(), L"Locked");
  calls = real;
  EXPECT_TRUE(deleted);
  ASSERT_EQ(2u, gAccesses.size());
  EXPECT_NE(static_cast<ACCESS_MASK>(DELETE), gAccesses[0]);
  EXPECT_EQ(static_cast<ACCESS_MASK>(DELETE), gAccesses[1]);
  HKEY left = nullptr;
  EXPECT_NE(ERROR_SUCCESS,
            RegOpenKeyExW(parent.Get(), L"Locked", 0, KEY_READ, &left));
  RegDeleteKeyW(HKEY_CURRENT_USER, kTestKey);
}

}  // namespace
