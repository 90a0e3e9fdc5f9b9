#include "platform/win32/KeyTree.h"

#include <winternl.h>

#include <string>
#include <vector>

#include "platform/win32/SystemCalls.h"
#include "platform/win32/UniqueObject.h"

namespace {

constexpr NTSTATUS kSuccess = 0;

// What deleting a key and what lies below it takes.
constexpr ACCESS_MASK kListAndDelete =
    DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;

// Opens the key `name` below `parent` as a link, by its counted name: the
// string functions would stop at a NUL inside it, and a name such as "\0abc"
// would open the parent itself.
UniqueKey OpenCountedName(HKEY parent, std::wstring_view name,
                          ACCESS_MASK access) {
  UNICODE_STRING counted{};
  counted.Buffer = const_cast<wchar_t*>(name.data());
  counted.Length = counted.MaximumLength =
      static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &counted,
                             OBJ_CASE_INSENSITIVE | OBJ_OPENLINK, parent,
                             nullptr);
  HANDLE key = nullptr;
  if (SystemCalls().ntOpenKey(&key, access, &attributes) != kSuccess) {
    return UniqueKey();
  }
  return UniqueKey(static_cast<HKEY>(key));
}

// The names of the subkeys of `key`, counted, in index order.
std::vector<std::wstring> SubkeyNames(HKEY key) {
  DWORD count = 0;
  DWORD longest = 0;
  std::vector<std::wstring> names;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, &longest,
                       nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr) != ERROR_SUCCESS) {
    return names;
  }
  std::wstring name(longest + 1, L'\0');
  for (DWORD index = 0; index < count; ++index) {
    DWORD length = longest + 1;
    if (RegEnumKeyExW(key, index, name.data(), &length, nullptr, nullptr,
                      nullptr, nullptr) == ERROR_SUCCESS) {
      names.emplace_back(name, 0, length);
    }
  }
  return names;
}

// A key on the way down, with the subkeys not yet deleted.
struct KeyOnPath {
  UniqueKey key;
  std::vector<std::wstring> subkeys;
};

// Opens the key for deletion and adds it to the path with its subkeys; a key
// that may be deleted but not listed joins with none. False when it cannot
// be opened for deletion at all.
bool EnterKey(HKEY parent, std::wstring_view name,
              std::vector<KeyOnPath>& path) {
  if (UniqueKey key = OpenCountedName(parent, name, kListAndDelete)) {
    std::vector<std::wstring> subkeys = SubkeyNames(key.Get());
    path.push_back({std::move(key), std::move(subkeys)});
    return true;
  }
  if (UniqueKey key = OpenCountedName(parent, name, DELETE)) {
    path.push_back({std::move(key), {}});
    return true;
  }
  return false;
}

}  // namespace

bool DeleteKeyTree(HKEY parent, std::wstring_view name) {
  std::vector<KeyOnPath> path;
  if (!EnterKey(parent, name, path)) return false;
  for (;;) {
    std::vector<std::wstring>& subkeys = path.back().subkeys;
    if (!subkeys.empty()) {
      // From the highest index down, as deleting shifts the lower ones.
      const std::wstring subkey = std::move(subkeys.back());
      subkeys.pop_back();
      EnterKey(path.back().key.Get(), subkey, path);
      continue;
    }
    const bool deleted = NtDeleteKey(path.back().key.Get()) == kSuccess;
    path.pop_back();
    if (path.empty()) return deleted;
  }
}
