// TRegistry over the real per-user registry (advapi32). Key and value names
// are ASCII and go through the A functions; the tree removal is KeyTree's.
#include <windows.h>

#include <optional>
#include <string>

#include "Exceptions.h"
#include "platform/Platform.h"
#include "platform/win32/KeyTree.h"
#include "platform/win32/SystemCalls.h"
#include "platform/win32/UniqueObject.h"
#include "platform/win32/WideText.h"

namespace {

// Each call's result, ERROR_SUCCESS or the reason, goes to `result`.
HKEY OpenWith(HKEY parent, const std::string& path, REGSAM access,
              LSTATUS& result) {
  HKEY key = nullptr;
  result = SystemCalls().regOpenKeyEx(parent, path.c_str(), 0, access, &key);
  return result == ERROR_SUCCESS ? key : nullptr;
}

HKEY CreateFullAccess(HKEY parent, const std::string& path, LSTATUS& result) {
  HKEY key = nullptr;
  result = RegCreateKeyExA(parent, path.c_str(), 0, nullptr,
                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                           &key, nullptr);
  return result == ERROR_SUCCESS ? key : nullptr;
}

constexpr char kRootName[] = "HKEY_CURRENT_USER\\";

// A handle of this user's key: the predefined HKEY_CURRENT_USER is no handle
// that a key can be opened below by a counted name.
UniqueKey OpenCurrentUser() {
  HKEY key = nullptr;
  return UniqueKey(RegOpenCurrentUser(KEY_ENUMERATE_SUB_KEYS, &key) ==
                           ERROR_SUCCESS
                       ? key
                       : nullptr);
}

}  // namespace

struct TRegistry::Impl {
  // Notes where `result` failed; nothing when it did not.
  void Note(const std::string& place, LSTATUS result) {
    if (result == ERROR_SUCCESS) return;
    std::string why = SystemErrorText(static_cast<DWORD>(result));
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) {
      why.pop_back();
    }
    failure = kRootName + place + ": " + why;
  }

  UniqueKey key;
  std::string keyPath;
  std::optional<std::string> failure;
};

TRegistry::TRegistry() : impl_(std::make_unique<Impl>()) {}

TRegistry::~TRegistry() = default;

bool TRegistry::OpenKey(const std::string& path, bool canCreate) {
  CloseKey();
  LSTATUS result = ERROR_SUCCESS;
  impl_->key.Reset(
      canCreate ? CreateFullAccess(HKEY_CURRENT_USER, path, result)
                : OpenWith(HKEY_CURRENT_USER, path, KEY_ALL_ACCESS, result));
  impl_->keyPath = path;
  impl_->Note(path, result);
  return impl_->key.Get() != nullptr;
}

bool TRegistry::OpenKeyReadOnly(const std::string& path) {
  CloseKey();
  LSTATUS result = ERROR_SUCCESS;
  impl_->key.Reset(OpenWith(HKEY_CURRENT_USER, path, KEY_READ, result));
  impl_->keyPath = path;
  impl_->Note(path, result);
  return impl_->key.Get() != nullptr;
}

void TRegistry::WriteInteger(const std::string& name, std::int32_t value) {
  const auto data = static_cast<DWORD>(value);
  if (impl_->key.Get() == nullptr) {
    throw ERegistryException("Failed to set data for '" + name + "'");
  }
  const LSTATUS result =
      RegSetValueExA(impl_->key.Get(), name.c_str(), 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&data), sizeof data);
  if (result != ERROR_SUCCESS) {
    impl_->Note(impl_->keyPath + "\\" + name, result);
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
  if (impl_->key) return DeleteKeyTree(impl_->key.Get(), WideFromWtf8(path));
  const UniqueKey root = OpenCurrentUser();
  return root && DeleteKeyTree(root.Get(), WideFromWtf8(path));
}

void TRegistry::CloseKey() { impl_->key.Reset(); }

std::optional<std::string> TRegistry::LastFailure() const {
  return impl_->failure;
}
