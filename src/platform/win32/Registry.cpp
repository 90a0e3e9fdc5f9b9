// TRegistry over the real per-user registry (advapi32).
#include <windows.h>

#include <string>

#include "platform/Platform.h"
#include "platform/win32/UniqueObject.h"

namespace {

HKEY OpenFullAccess(HKEY parent, const std::string& path) {
  HKEY key = nullptr;
  return RegOpenKeyExA(parent, path.c_str(), 0, KEY_ALL_ACCESS, &key) ==
                 ERROR_SUCCESS
             ? key
             : nullptr;
}

HKEY CreateFullAccess(HKEY parent, const std::string& path) {
  HKEY key = nullptr;
  return RegCreateKeyExA(parent, path.c_str(), 0, nullptr,
                         REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                         nullptr) == ERROR_SUCCESS
             ? key
             : nullptr;
}

// Deletes the key a handle refers to. Opened with REG_OPTION_OPEN_LINK, that
// is a symbolic link itself; RegDeleteKey would open the name again and so
// delete the key the link points at.
extern "C" NTSTATUS NTAPI NtDeleteKey(HANDLE key);

// What deleting a key takes: listing its subkeys and the deletion itself.
constexpr REGSAM kDeleteAccess =
    DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;

std::wstring WidenAnsi(const std::string& text) {
  const int length = MultiByteToWideChar(
      CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                      wide.data(), length);
  return wide;
}

// Deletes the subkeys of `name`, from the highest index down and depth first,
// then `name` itself. A subkey that cannot be enumerated is skipped. Names go
// through the wide functions, so that a subkey named outside the ANSI code
// page is found and deleted too; a link is deleted, never what it points at.
bool DeleteKeyTree(HKEY parent, const std::wstring& name) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(parent, name.c_str(), REG_OPTION_OPEN_LINK, kDeleteAccess,
                    &opened) != ERROR_SUCCESS) {
    return false;
  }
  const UniqueKey key(opened);
  DWORD count = 0;
  DWORD longest = 0;
  if (RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &count, &longest,
                       nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr) == ERROR_SUCCESS) {
    std::wstring subkey(longest + 1, L'\0');
    for (DWORD index = count; index-- > 0;) {
      DWORD length = longest + 1;
      if (RegEnumKeyExW(key.Get(), index, subkey.data(), &length, nullptr,
                        nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        DeleteKeyTree(key.Get(), subkey.substr(0, length));
      }
    }
  }
  return NtDeleteKey(key.Get()) == 0;  // STATUS_SUCCESS
}

}  // namespace

struct TRegistry::Impl {
  UniqueKey key;
};

TRegistry::TRegistry() : impl_(std::make_unique<Impl>()) {}

TRegistry::~TRegistry() = default;

bool TRegistry::OpenKey(const std::string& path, bool canCreate) {
  CloseKey();
  impl_->key.Reset(canCreate ? CreateFullAccess(HKEY_CURRENT_USER, path)
                             : OpenFullAccess(HKEY_CURRENT_USER, path));
  return impl_->key.Get() != nullptr;
}

void TRegistry::WriteInteger(const std::string& name, std::int32_t value) {
  const auto data = static_cast<DWORD>(value);
  if (impl_->key.Get() == nullptr ||
      RegSetValueExA(impl_->key.Get(), name.c_str(), 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&data),
                     sizeof data) != ERROR_SUCCESS) {
    throw ERegistryException("Failed to set data for '" + name + "'");
  }
}

std::int32_t TRegistry::ReadInteger(const std::string& name) {
  if (impl_->key.Get() == nullptr) {
    throw ERegistryException("Failed to get data for '" + name + "'");
  }
  DWORD type = REG_NONE;
  DWORD data = 0;
  DWORD size = sizeof data;
  // A longer value does not fit the buffer and fails with ERROR_MORE_DATA.
  if (RegQueryValueExA(impl_->key.Get(), name.c_str(), nullptr, &type,
                       reinterpret_cast<BYTE*>(&data),
                       &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof data) {
    throw ERegistryException("Invalid data type for '" + name + "'");
  }
  return static_cast<std::int32_t>(data);
}

bool TRegistry::DeleteKey(const std::string& path) {
  const HKEY base =
      impl_->key.Get() != nullptr ? impl_->key.Get() : HKEY_CURRENT_USER;
  return DeleteKeyTree(base, WidenAnsi(path));
}

void TRegistry::CloseKey() { impl_->key.Reset(); }
