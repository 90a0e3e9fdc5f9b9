// The file primitives of Platform.h on Windows. Paths cross the API as
// UTF-16, so a folder or file of any name works; the program's manifest lets
// them be longer than MAX_PATH where the system allows it.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/Platform.h"
#include "platform/win32/FileTime.h"
#include "platform/win32/SystemCalls.h"
#include "platform/win32/UniqueObject.h"
#include "platform/win32/WideText.h"

namespace {

// The byte that appenders lock in turn: far past any data, so that the
// lock keeps no reader out.
constexpr std::uint64_t kAppendTurnOffset = std::uint64_t{0x7FFFFFFF} << 32;
// FILE_INFO_BY_HANDLE_CLASS's FileRenameInfoEx (Windows 10 1809 on), which
// MinGW-w64's headers hide behind a version test that never holds.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
// Every sharing mode: others may go on reading, writing and renaming.
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// NTSTATUS of opening a file that is being deleted, which Win32 reports as
// ERROR_ACCESS_DENIED.
constexpr NTSTATUS kStatusDeletePending = static_cast<NTSTATUS>(0xC0000056);

// A file handle, or none for the INVALID_HANDLE_VALUE of a failed open.
UniqueHandle OwnFile(HANDLE handle) {
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

UniqueHandle OpenFile(const std::wstring& path, DWORD access, DWORD sharing,
                      DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return OwnFile(SystemCalls().createFile(
      path.c_str(), access, sharing, nullptr, disposition, flags, nullptr));
}

OVERLAPPED AtOffset(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// The last error of a failed call, never 0.
DWORD LastError() {
  const DWORD error = GetLastError();
  return error != 0 ? error : ERROR_GEN_FAILURE;
}

// The path Windows resolves `path` to: relative and drive-relative paths
// made absolute ("C:" is the current folder of drive C), trailing blanks and
// dots of the last name dropped. A folder is both checked and used in this
// one spelling. A \\?\ path stays as it is.
std::wstring FullPath(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  const DWORD length =
      GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return path;
  full.resize(length);
  return full;
}

// Whether another process holds `path` open without sharing its deletion,
// or is deleting it: Windows refuses a rename over such a file as it
// refuses one over a folder, or over a file this account may not replace
// (access denied), but only the first may pass in a moment.
bool HeldByAnother(const std::wstring& path) {
  const UniqueHandle file = OpenFile(path, DELETE, kShareAll, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) {
    return GetLastError() == ERROR_SHARING_VIOLATION ||
           RtlGetLastNtStatus() == kStatusDeletePending;
  }
  FILE_STANDARD_INFO standard{};
  return GetFileInformationByHandleEx(file.Get(), FileStandardInfo, &standard,
                                      sizeof standard) &&
         standard.DeletePending;
}

// Renames `from` over `to` as POSIX does: readers of the old `to` keep it
// and the name moves to the new file at once (Windows 10 1809 on).
std::optional<DWORD> RenameWithPosixSemantics(const std::wstring& from,
                                              const std::wstring& to) {
  const UniqueHandle source =
      OpenFile(from, DELETE | SYNCHRONIZE, kShareAll, OPEN_EXISTING,
               FILE_FLAG_OPEN_REPARSE_POINT);
  if (!source) return LastError();
  const std::size_t nameBytes = to.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->Flags =
      FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::copy(to.begin(), to.end(), rename->FileName);
  if (SystemCalls().setFileInformationByHandle(
          source.Get(), kFileRenameInfoEx, rename,
          static_cast<DWORD>(buffer.size()))) {
    return std::nullopt;
  }
  return LastError();
}

}  // namespace

// TFile

struct TFile::Impl {
  UniqueHandle file;
  DWORD openError = ERROR_INVALID_HANDLE;
  bool locked = false;  // holds the append turn
};

TFile::TFile() : impl_(std::make_unique<Impl>()) {}

TFile::TFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TFile::~TFile() {
  if (impl_) Close();
}

TFile::TFile(TFile&&) noexcept = default;
TFile& TFile::operator=(TFile&& other) noexcept {
  if (this != &other) {
    if (impl_) Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

namespace {

TFile FileOf(UniqueHandle handle) {
  auto impl = std::make_unique<TFile::Impl>();
  if (!handle) impl->openError = LastError();
  impl->file = std::move(handle);
  return TFile(std::move(impl));
}

}  // namespace

std::optional<std::uint32_t> TFile::OpenError() const {
  if (impl_->file) return std::nullopt;
  return impl_->openError;
}

std::optional<std::uint32_t> TFile::Write(std::string_view bytes) {
  // A write that stops short is one the disk had no room for; the next
  // tells why.
  for (int attempt = 0; attempt < 2 && !bytes.empty(); ++attempt) {
    DWORD written = 0;
    if (!WriteFile(impl_->file.Get(), bytes.data(),
                   static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return LastError();
    }
    bytes.remove_prefix(written);
  }
  if (!bytes.empty()) return ERROR_DISK_FULL;
  return std::nullopt;
}

std::optional<char> TFile::LastByte() {
  const HANDLE file = impl_->file.Get();
  LARGE_INTEGER size{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size) ||
      size.QuadPart <= 0) {
    return std::nullopt;
  }
  OVERLAPPED where = AtOffset(static_cast<std::uint64_t>(size.QuadPart - 1));
  char byte = 0;
  DWORD got = 0;
  if (!ReadFile(file, &byte, 1, &got, &where) || got != 1) return std::nullopt;
  return byte;
}

std::optional<std::uint32_t> TFile::TryLock() {
  // Without waiting: another program that holds a lock over the whole file
  // must not hang the timer after its report.
  if (const auto error = TryLockByte(kAppendTurnOffset, /*exclusive=*/true)) {
    return error;
  }
  impl_->locked = true;
  return std::nullopt;
}

std::optional<std::uint32_t> TFile::TryLockByte(std::uint64_t offset,
                                                bool exclusive) {
  OVERLAPPED where = AtOffset(offset);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY |
                      (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : DWORD{0});
  if (SystemCalls().lockFileEx(impl_->file.Get(), flags, 0, 1, 0, &where)) {
    return std::nullopt;
  }
  return LastError();
}

void TFile::UnlockByte(std::uint64_t offset) {
  OVERLAPPED where = AtOffset(offset);
  UnlockFileEx(impl_->file.Get(), 0, 1, 0, &where);
}

std::optional<std::uint32_t> TFile::SetMode(FileMode) { return std::nullopt; }

namespace {

// Sets the room the disk keeps for `file` to `bytes`: more than its size
// sets room aside, its size gives back what lies past its end.
std::optional<std::uint32_t> SetAllocation(HANDLE file, LONGLONG bytes) {
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = bytes;
  if (SystemCalls().setFileInformationByHandle(file, FileAllocationInfo,
                                               &allocation, sizeof allocation)) {
    return std::nullopt;
  }
  const DWORD error = LastError();
  // A file system, or a Windows (Wine), that sets no room aside.
  if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
      error == ERROR_CALL_NOT_IMPLEMENTED) {
    return std::nullopt;
  }
  return error;
}

}  // namespace

std::optional<std::uint32_t> TFile::Reserve(std::uint64_t bytes) {
  return SetAllocation(impl_->file.Get(), static_cast<LONGLONG>(bytes));
}

std::optional<std::uint32_t> TFile::GiveBackRoom() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(impl_->file.Get(), &size)) return LastError();
  return SetAllocation(impl_->file.Get(), size.QuadPart);
}

std::optional<std::uint32_t> TFile::Close() {
  if (!impl_->file) return std::nullopt;
  if (impl_->locked) {
    UnlockByte(kAppendTurnOffset);
    impl_->locked = false;
  }
  const BOOL closed = CloseHandle(impl_->file.Release());
  if (!closed) return LastError();
  return std::nullopt;
}

TFile OpenForAppend(const std::string& path) {
  // FILE_APPEND_DATA: every write lands at the end, as one. FILE_READ_DATA:
  // the last byte can be read, and the lock can be taken at all.
  UniqueHandle file =
      OpenFile(FullPath(WideFromWtf8(path)), FILE_APPEND_DATA | FILE_READ_DATA,
               kShareAll, OPEN_ALWAYS);
  // A DOS device name (NUL, AUX, COM1, with any extension, in any folder)
  // opens the device: refused, as no record can be read back from it.
  if (file && GetFileType(file.Get()) != FILE_TYPE_DISK) {
    file.Reset();
    SetLastError(ERROR_BAD_DEVICE);
  }
  return FileOf(std::move(file));
}

bool IsBusyError(std::uint32_t error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_DELETE_PENDING;
}

// TFolder

struct TFolder::Impl {
  std::wstring path;
  DWORD openError = 0;

  std::wstring PathOf(const std::string& name) const {
    const bool separated = !path.empty() && (path.back() == L'\\' ||
                                             path.back() == L'/');
    return path + (separated ? L"" : L"\\") + WideFromWtf8(name);
  }
};

TFolder::TFolder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TFolder::TFolder(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = FullPath(WideFromWtf8(path));
  const DWORD attributes = GetFileAttributesW(impl_->path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    impl_->openError = LastError();
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    impl_->openError = ERROR_DIRECTORY;
  }
}

TFolder::~TFolder() = default;

std::optional<std::uint32_t> TFolder::OpenError() const {
  if (impl_->openError == 0) return std::nullopt;
  return impl_->openError;
}

TFile TFolder::CreateNew(const std::string& name) {
  return FileOf(OpenFile(impl_->PathOf(name), GENERIC_WRITE, 0, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
}

TFile TFolder::OpenOrCreate(const std::string& name) {
  UniqueHandle file = OpenFile(
      impl_->PathOf(name), GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (file && GetFileType(file.Get()) != FILE_TYPE_DISK) {
    file.Reset();
    SetLastError(ERROR_INVALID_NAME);
  }
  return FileOf(std::move(file));
}

std::optional<std::string> TFolder::Read(const std::string& name,
                                         std::size_t limit) const {
  const UniqueHandle file =
      OpenFile(impl_->PathOf(name), GENERIC_READ, kShareAll, OPEN_EXISTING);
  LARGE_INTEGER size{};
  if (!file || GetFileType(file.Get()) != FILE_TYPE_DISK ||
      !GetFileSizeEx(file.Get(), &size)) {
    return std::nullopt;
  }
  std::string bytes(std::min(limit, static_cast<std::size_t>(size.QuadPart)),
                    '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    DWORD got = 0;
    if (!ReadFile(file.Get(), bytes.data() + filled,
                  static_cast<DWORD>(bytes.size() - filled), &got, nullptr)) {
      return std::nullopt;
    }
    if (got == 0) break;
    filled += got;
  }
  bytes.resize(filled);
  return bytes;
}

std::optional<FileFacts> TFolder::Facts(const std::string& name) const {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(impl_->PathOf(name).c_str(), GetFileExInfoStandard,
                            &data)) {
    return std::nullopt;
  }
  const bool regular = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY |
                                                 FILE_ATTRIBUTE_REPARSE_POINT |
                                                 FILE_ATTRIBUTE_DEVICE)) == 0;
  return FileFacts{regular, 0, UnixMilliseconds(data.ftLastWriteTime)};
}

std::vector<std::string> TFolder::Names() const {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry{};
  const HANDLE first =
      FindFirstFileExW((impl_->path + L"\\*").c_str(), FindExInfoBasic, &entry,
                       FindExSearchNameMatch, nullptr, 0);
  if (first == INVALID_HANDLE_VALUE) return names;
  const UniqueSearch search(first);
  do {
    const std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(Wtf8FromWide(name));
  } while (FindNextFileW(search.Get(), &entry));
  return names;
}

std::optional<std::uint32_t> TFolder::Rename(const std::string& from,
                                             const std::string& to) {
  const std::wstring source = impl_->PathOf(from);
  const std::wstring target = impl_->PathOf(to);
  if (!RenameWithPosixSemantics(source, target)) return std::nullopt;
  // Older systems, and Wine, know no POSIX semantics.
  if (SystemCalls().moveFileEx(source.c_str(), target.c_str(),
                               MOVEFILE_REPLACE_EXISTING)) {
    return std::nullopt;
  }
  const DWORD error = LastError();
  if (error == ERROR_ACCESS_DENIED && HeldByAnother(target)) {
    return ERROR_SHARING_VIOLATION;
  }
  return error;
}

bool TFolder::Remove(const std::string& name) {
  return DeleteFileW(impl_->PathOf(name).c_str()) != 0;
}

// TSignalsHeld: Windows delivers no signal that could cut a write.

struct TSignalsHeld::Impl {};

TSignalsHeld::TSignalsHeld() = default;

TSignalsHeld::~TSignalsHeld() = default;
