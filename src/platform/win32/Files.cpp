// The environment, the wall clock, the machine's name and whole-file writes
// on Windows, for the results that programs read. Paths cross the API as
// UTF-16, so a folder or file of any name works.
// rand_s, the C runtime's call of the system's random source.
#define _CRT_RAND_S
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/Platform.h"
#include "platform/win32/UniqueObject.h"
#include "platform/win32/WideText.h"

namespace {

// FILETIME counts 100 ns units from 1601-01-01; Unix time starts 1970-01-01.
constexpr std::uint64_t kUnixEpochInFileTime = 116'444'736'000'000'000;
constexpr std::uint64_t kFileTimeUnitsPerMilli = 10'000;
// Names a temporary file may try before the write gives up.
constexpr int kTemporaryNameAttempts = 16;
// The high half of the offset of the byte that appenders lock in turn.
constexpr DWORD kAppendTurnOffsetHigh = 0x7FFFFFFF;

// A file handle, or none for the INVALID_HANDLE_VALUE of a failed open.
UniqueHandle OwnFile(HANDLE handle) {
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Opens the file at `path` as others may go on using it: reading, writing,
// renaming it over.
UniqueHandle OpenShared(const std::string& path, DWORD access,
                        DWORD disposition) {
  return OwnFile(
      CreateFileW(WideFromWtf8(path).c_str(), access,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The last error of a failed call, never 0.
DWORD LastError() {
  const DWORD error = GetLastError();
  return error != 0 ? error : ERROR_GEN_FAILURE;
}

// Writes all of `bytes`; the error of a failure.
std::optional<std::uint32_t> WriteWhole(HANDLE file, std::string_view bytes) {
  DWORD written = 0;
  if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                 nullptr)) {
    return LastError();
  }
  // Short only when the disk is full: report it rather than leave it unsaid.
  if (written != bytes.size()) return ERROR_DISK_FULL;
  return std::nullopt;
}

// 64 random bits for a name no one can guess.
std::uint64_t RandomNumber() {
  unsigned int high = 0;
  unsigned int low = 0;
  rand_s(&high);
  rand_s(&low);
  return static_cast<std::uint64_t>(high) << 32 | low;
}

// Creates a new temporary file in `folder` beside `name`, exclusively, under
// a random name, which goes to `path`. A planted file or link at a name only
// makes it pick another.
UniqueHandle CreateTemporaryFile(const std::wstring& folder,
                                 const std::wstring& name, std::wstring& path) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    wchar_t suffix[17];
    std::swprintf(suffix, 17, L"%016llx",
                  static_cast<unsigned long long>(RandomNumber()));
    path = folder + L"\\." + name + L"." + suffix + L".tmp";
    UniqueHandle file = OwnFile(CreateFileW(
        path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return UniqueHandle();
}

}  // namespace

std::optional<std::string> EnvironmentValue(const char* name) {
  const std::wstring wideName = WideFromWtf8(name);
  std::wstring value(1, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(
        wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      return std::nullopt;
    }
    if (length < value.size()) {
      value.resize(length);
      return Wtf8FromWide(value);
    }
    value.resize(length);  // the size asked for, with its terminating NUL
  }
}

std::int64_t WallClockMilliseconds() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const ULARGE_INTEGER units{{now.dwLowDateTime, now.dwHighDateTime}};
  return static_cast<std::int64_t>((units.QuadPart - kUnixEpochInFileTime) /
                                   kFileTimeUnitsPerMilli);
}

std::string HostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
    return {};
  }
  name.resize(size);
  return Wtf8FromWide(name);
}

bool TextIsWtf8() { return true; }

std::string_view PathSeparator() { return "\\"; }

std::uint32_t InvalidNameError() { return ERROR_INVALID_NAME; }

std::optional<std::uint32_t> AppendToFile(const std::string& path,
                                          std::string_view bytes) {
  // FILE_APPEND_DATA alone: every write lands at the end, as one.
  const UniqueHandle file = OpenShared(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (!file) return LastError();
  // Writers also take turns through a lock on a byte far past any data, so
  // that no reader is locked out: not every file system (Wine's among them)
  // keeps concurrent appends whole.
  OVERLAPPED turn{};
  turn.OffsetHigh = kAppendTurnOffsetHigh;
  const bool locked =
      LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn) != 0;
  const std::optional<std::uint32_t> error = WriteWhole(file.Get(), bytes);
  if (locked) UnlockFileEx(file.Get(), 0, 1, 0, &turn);
  return error;
}

std::optional<std::uint32_t> ReplaceFileAtomically(const std::string& folder,
                                                   const std::string& name,
                                                   std::string_view bytes) {
  const std::wstring wideFolder = WideFromWtf8(folder);
  const std::wstring target = wideFolder + L"\\" + WideFromWtf8(name);
  std::wstring temporary;
  UniqueHandle file =
      CreateTemporaryFile(wideFolder, WideFromWtf8(name), temporary);
  if (!file) return LastError();
  std::optional<std::uint32_t> error = WriteWhole(file.Get(), bytes);
  file.Reset();
  if (!error && !MoveFileExW(temporary.c_str(), target.c_str(),
                             MOVEFILE_REPLACE_EXISTING)) {
    error = LastError();
  }
  if (error) DeleteFileW(temporary.c_str());
  return error;
}

std::optional<std::string> ReadSmallFile(const std::string& path,
                                         std::size_t limit) {
  const UniqueHandle file = OpenShared(path, GENERIC_READ, OPEN_EXISTING);
  if (!file || GetFileType(file.Get()) != FILE_TYPE_DISK) return std::nullopt;
  std::string bytes(limit, '\0');
  DWORD got = 0;
  if (!ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(limit), &got,
                nullptr)) {
    return std::nullopt;
  }
  bytes.resize(got);
  return bytes;
}
