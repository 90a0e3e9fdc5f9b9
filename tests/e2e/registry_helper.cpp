// Makes registry shapes below HKEY_CURRENT_USER that reg.exe cannot, for the
// end-to-end tests of the Windows build.
//
//   registry_helper link KEY TARGET   creates KEY as a symbolic link to TARGET
//   registry_helper unicode KEY       gives KEY a subkey whose name the ANSI
//                                     code page cannot hold, with a value
//
// KEY and TARGET are paths below HKEY_CURRENT_USER. Exits 0 on success.
#include <windows.h>
// sddl.h needs the declarations of windows.h.
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::wstring Widen(const char* text) {
  std::wstring wide;
  for (; *text != '\0'; ++text) wide.push_back(static_cast<wchar_t>(*text));
  return wide;
}

// The string form of this user's SID, which names HKEY_CURRENT_USER in the
// kernel's namespace.
std::wstring UserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  unsigned char buffer[256];
  DWORD size = 0;
  std::wstring text;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid,
                               &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

bool CreateLink(const std::wstring& key, const std::wstring& target) {
  HKEY link = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr,
                      REG_OPTION_CREATE_LINK | REG_OPTION_VOLATILE,
                      KEY_ALL_ACCESS | KEY_CREATE_LINK, nullptr, &link,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // The link's target is a kernel path, stored without a terminating NUL.
  const std::wstring path = L"\\Registry\\User\\" + UserSid() + L"\\" + target;
  const LSTATUS status =
      RegSetValueExW(link, L"SymbolicLinkValue", 0, REG_LINK,
                     reinterpret_cast<const BYTE*>(path.data()),
                     static_cast<DWORD>(path.size() * sizeof(wchar_t)));
  RegCloseKey(link);
  return status == ERROR_SUCCESS;
}

bool CreateUnicodeSubkey(const std::wstring& key) {
  const std::wstring name = key + L"\\\u65E5\u672C\u8A9E";
  HKEY subkey = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &subkey,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const DWORD one = 1;
  const LSTATUS status =
      RegSetValueExW(subkey, L"x", 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(subkey);
  return status == ERROR_SUCCESS;
}

}  // namespace

int main(int argc, char* argv[]) {
  bool done = false;
  if (argc == 4 && std::strcmp(argv[1], "link") == 0) {
    done = CreateLink(Widen(argv[2]), Widen(argv[3]));
  } else if (argc == 3 && std::strcmp(argv[1], "unicode") == 0) {
    done = CreateUnicodeSubkey(Widen(argv[2]));
  } else {
    std::fputs("usage: registry_helper link KEY TARGET | unicode KEY\n",
               stderr);
    return 2;
  }
  if (!done) std::fprintf(stderr, "registry_helper %s failed\n", argv[1]);
  return done ? 0 : 1;
}
