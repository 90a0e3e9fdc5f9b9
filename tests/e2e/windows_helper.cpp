// Makes what the end-to-end tests of the Windows build need and reg.exe and
// cmd.exe cannot: registry shapes below HKEY_CURRENT_USER, a full pipe, a
// Ctrl+C on the console, and a command that sleeps.
//
//   windows_helper link KEY TARGET        creates KEY as a symbolic link to
//                                         TARGET
//   windows_helper unicode KEY            gives KEY a subkey whose name the
//                                         ANSI code page cannot hold
//   windows_helper nul-names KEY          gives KEY the subkeys "\0abc" and
//                                         "a\0bc", each with a subkey
//   windows_helper delete-only KEY        lets everyone delete KEY and
//                                         nothing else
//   windows_helper chain KEY DEPTH        hangs a chain of DEPTH subkeys
//                                         below KEY
//   windows_helper nowait-pipe ROOM COMMAND [LINGER]
//                                         runs COMMAND with its standard
//                                         output on a PIPE_NOWAIT pipe with
//                                         ROOM bytes free, drains the pipe
//                                         once a `sleep` below COMMAND has
//                                         begun (or, with LINGER, LINGER ms
//                                         after it has slept), and prints
//                                         what came after the filler
//   windows_helper ctrl-c COMMAND         runs COMMAND on this console and,
//                                         once a `sleep` below it has begun
//                                         to sleep, sends Ctrl+C to the
//                                         console
//   windows_helper sleep MILLISECONDS     sleeps, and tells a waiting
//                                         `ctrl-c` when it begins
//   windows_helper job                    prints whether it runs in a job,
//                                         and whether a child it starts
//                                         with CREATE_BREAKAWAY_FROM_JOB
//                                         leaves it
//   windows_helper hold FILE MILLISECONDS opens FILE as Go's os.Open does
//                                         (sharing reading and writing, not
//                                         deletion), says "held", and keeps
//                                         it open that long
//   windows_helper read-hold FILE MILLISECONDS
//                                         opens FILE as .NET's
//                                         File.OpenRead does (sharing
//                                         reading alone), says "held", and
//                                         keeps it open that long
//   windows_helper lock FILE MILLISECONDS locks all of FILE, says "locked",
//                                         and keeps the lock that long
//   windows_helper age FOLDER SECONDS     sets the last write time of every
//                                         file in FOLDER back by SECONDS
//
// KEY and TARGET are paths below HKEY_CURRENT_USER, created when missing.
// Exits 0 on success.
#include <windows.h>
// sddl.h and winternl.h need the declarations of windows.h.
#include <sddl.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" NTSTATUS NTAPI NtCreateKey(PHANDLE key, ACCESS_MASK access,
                                      POBJECT_ATTRIBUTES attributes,
                                      ULONG titleIndex, PUNICODE_STRING type,
                                      ULONG options, PULONG disposition);

namespace {

std::wstring Widen(const char* text) {
  std::wstring wide;
  for (; *text != '\0'; ++text) wide.push_back(static_cast<wchar_t>(*text));
  return wide;
}

HKEY CreateKey(HKEY parent, const std::wstring& path) {
  HKEY key = nullptr;
  RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return key;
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
  const HKEY subkey =
      CreateKey(HKEY_CURRENT_USER, key + L"\\\u65E5\u672C\u8A9E");
  if (subkey == nullptr) return false;
  const DWORD one = 1;
  const LSTATUS status =
      RegSetValueExW(subkey, L"x", 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(subkey);
  return status == ERROR_SUCCESS;
}

// Creates the subkey `name` below `parent` by its counted name, which may
// hold a NUL; nullptr when it cannot.
HKEY CreateCountedKey(HKEY parent, const std::wstring& name) {
  UNICODE_STRING counted{};
  counted.Buffer = const_cast<wchar_t*>(name.data());
  counted.Length = counted.MaximumLength =
      static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE,
                             parent, nullptr);
  HANDLE key = nullptr;
  return NtCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr,
                     REG_OPTION_NON_VOLATILE, nullptr) == 0
             ? static_cast<HKEY>(key)
             : nullptr;
}

bool CreateNulNamedSubkeys(const std::wstring& key) {
  const HKEY parent = CreateKey(HKEY_CURRENT_USER, key);
  bool done = parent != nullptr;
  for (const std::wstring& name :
       {std::wstring(L"\0abc", 4), std::wstring(L"a\0bc", 4)}) {
    const HKEY subkey = done ? CreateCountedKey(parent, name) : nullptr;
    const HKEY below = subkey ? CreateKey(subkey, L"below") : nullptr;
    done = below != nullptr;
    if (below) RegCloseKey(below);
    if (subkey) RegCloseKey(subkey);
  }
  if (parent) RegCloseKey(parent);
  return done;
}

bool AllowDeleteOnly(const std::wstring& key) {
  const HKEY opened = CreateKey(HKEY_CURRENT_USER, key);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool done = opened != nullptr &&
              ConvertStringSecurityDescriptorToSecurityDescriptorW(
                  L"D:(A;;SD;;;WD)", SDDL_REVISION_1, &descriptor, nullptr);
  if (done) {
    done = RegSetKeySecurity(opened, DACL_SECURITY_INFORMATION, descriptor) ==
           ERROR_SUCCESS;
    LocalFree(descriptor);
  }
  if (opened) RegCloseKey(opened);
  return done;
}

bool CreateChain(const std::wstring& key, int depth) {
  HKEY level = CreateKey(HKEY_CURRENT_USER, key);
  for (int i = 0; level != nullptr && i < depth; ++i) {
    const HKEY deeper = CreateKey(level, L"k");
    RegCloseKey(level);
    level = deeper;
  }
  if (level) RegCloseKey(level);
  return level != nullptr;
}

// Set by `sleep` when it begins, for `ctrl-c` and `nowait-pipe`.
const wchar_t kSleepingEvent[] = L"Local\\ZentrakHelperSleeping";
// Set by `sleep` when it has slept, for `nowait-pipe`.
const wchar_t kWokeEvent[] = L"Local\\ZentrakHelperWoke";

void Tell(const wchar_t* event) {
  if (const HANDLE told = OpenEventW(EVENT_MODIFY_STATE, FALSE, event)) {
    SetEvent(told);
    CloseHandle(told);
  }
}

void SleepAndTell(DWORD milliseconds) {
  Tell(kSleepingEvent);
  ::Sleep(milliseconds);
  Tell(kWokeEvent);
}

// Starts `command` with `startup`, inheriting handles when asked.
bool Start(const char* command, STARTUPINFOW& startup, BOOL inherit,
           PROCESS_INFORMATION& created) {
  std::wstring commandLine = Widen(command);
  return CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, inherit,
                        0, nullptr, nullptr, &startup, &created) != 0;
}

// Writes to `pipe` until it takes no more; the bytes written.
DWORD FillPipe(HANDLE pipe) {
  static const char kFiller[4096] = {};
  DWORD total = 0;
  for (const DWORD chunk : {DWORD{sizeof kFiller}, DWORD{1}}) {
    DWORD written = 0;
    while (WriteFile(pipe, kFiller, chunk, &written, nullptr) && written > 0) {
      total += written;
    }
  }
  return total;
}

// Creates the event that `sleep` sets as it begins.
HANDLE CreateSleepingEvent() {
  return CreateEventW(nullptr, TRUE, FALSE, kSleepingEvent);
}

// Waits until `event` is set, or `process` has ended; true for the first.
bool WaitUntilSleeping(HANDLE event, HANDLE process) {
  const HANDLE either[] = {event, process};
  return WaitForMultipleObjects(2, either, FALSE, 60000) == WAIT_OBJECT_0;
}

bool RunOnFullNowaitPipe(DWORD room, const char* command, DWORD linger) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  if (!CreatePipe(&reader, &writer, &inheritable, 0)) return false;
  SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
  DWORD mode = PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(writer, &mode, nullptr, nullptr)) return false;
  const DWORD filler = FillPipe(writer) - room;
  std::string freed(room, '\0');
  DWORD got = 0;
  if (!ReadFile(reader, freed.data(), room, &got, nullptr) || got != room) {
    return false;
  }
  const HANDLE sleeping = CreateSleepingEvent();
  const HANDLE woke = CreateEventW(nullptr, TRUE, FALSE, kWokeEvent);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writer;
  startup.hStdError = writer;
  PROCESS_INFORMATION created{};
  if (!Start(command, startup, TRUE, created)) return false;
  CloseHandle(writer);
  // The first line fits in the room; the next, written once the command has
  // started its child, meets the full pipe.
  WaitUntilSleeping(sleeping, created.hProcess);
  CloseHandle(sleeping);
  // With a linger, the pipe stays full that long after the `sleep` ended.
  if (linger > 0 && WaitUntilSleeping(woke, created.hProcess)) Sleep(linger);
  CloseHandle(woke);
  std::string drained;
  char buffer[4096];
  while (ReadFile(reader, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    drained.append(buffer, got);
  }
  WaitForSingleObject(created.hProcess, INFINITE);
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
  CloseHandle(reader);
  if (drained.size() < filler) return false;
  // Unchanged: the C runtime's text mode would add a CR to every LF.
  DWORD written = 0;
  return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), drained.data() + filler,
                   static_cast<DWORD>(drained.size() - filler), &written,
                   nullptr) != 0;
}

// Runs `command` on this console, ignores Ctrl+C itself (after the start,
// since a child inherits that), and sends Ctrl+C to every process on the
// console once a `sleep` below the command has begun: then every process
// on the way is running and on the console. Exits with the command's exit
// code; fails when it does not end within a minute.
bool SendCtrlCToCommand(const char* command, DWORD& exitCode) {
  const HANDLE sleeping = CreateSleepingEvent();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (sleeping == nullptr || !Start(command, startup, FALSE, created)) {
    return false;
  }
  SetConsoleCtrlHandler(nullptr, TRUE);
  const bool sent = WaitUntilSleeping(sleeping, created.hProcess) &&
                    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  CloseHandle(sleeping);
  const bool ended =
      WaitForSingleObject(created.hProcess, 60000) == WAIT_OBJECT_0;
  GetExitCodeProcess(created.hProcess, &exitCode);
  if (!ended) TerminateProcess(created.hProcess, 1);
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
  return sent && ended;
}

// Says `word` on standard output at once, for a test that waits for it.
void Say(const char* word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
}

// Prints "in job: yes|no" and "breakaway: yes|no", the second for a child
// (this program, sleeping) started with CREATE_BREAKAWAY_FROM_JOB.
bool TellJob() {
  BOOL inJob = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob)) return false;
  std::printf("in job: %s\n", inJob ? "yes" : "no");
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" sleep 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_BREAKAWAY_FROM_JOB | CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &created)) {
    std::printf("breakaway: no (error %lu)\n", GetLastError());
    return true;
  }
  BOOL childInJob = TRUE;
  IsProcessInJob(created.hProcess, nullptr, &childInJob);
  std::printf("breakaway: %s\n", childInJob ? "no" : "yes");
  ResumeThread(created.hThread);
  WaitForSingleObject(created.hProcess, INFINITE);
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
  return true;
}

// Keeps `file` open for reading, with `sharing`, for `milliseconds`.
bool HoldOpen(const char* file, DWORD sharing, DWORD milliseconds) {
  const HANDLE held =
      CreateFileW(Widen(file).c_str(), GENERIC_READ, sharing, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return false;
  Say("held");
  Sleep(milliseconds);
  CloseHandle(held);
  return true;
}

// Keeps all of `file` locked for `milliseconds`.
bool HoldLocked(const char* file, DWORD milliseconds) {
  const HANDLE locked = CreateFileW(
      Widen(file).c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (locked == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED all{};
  if (!LockFileEx(locked, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD,
                  &all)) {
    CloseHandle(locked);
    return false;
  }
  Say("locked");
  Sleep(milliseconds);
  UnlockFileEx(locked, 0, MAXDWORD, MAXDWORD, &all);
  CloseHandle(locked);
  return true;
}

// Sets the last write time of every file in `folder` back by `seconds`.
bool AgeFiles(const char* folder, long long seconds) {
  const std::wstring path = Widen(folder) + L"\\";
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((path + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  constexpr long long kTicksPerSecond = 10'000'000;
  bool aged = true;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const HANDLE file = CreateFileW(
        (path + found.cFileName).c_str(), FILE_WRITE_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ULARGE_INTEGER when{};
    when.LowPart = found.ftLastWriteTime.dwLowDateTime;
    when.HighPart = found.ftLastWriteTime.dwHighDateTime;
    when.QuadPart -= static_cast<ULONGLONG>(seconds * kTicksPerSecond);
    FILETIME written{when.LowPart, when.HighPart};
    aged = file != INVALID_HANDLE_VALUE &&
           SetFileTime(file, nullptr, nullptr, &written) && aged;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return aged;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string action = argc > 1 ? argv[1] : "";
  bool done = false;
  if (argc == 4 && action == "link") {
    done = CreateLink(Widen(argv[2]), Widen(argv[3]));
  } else if (argc == 3 && action == "unicode") {
    done = CreateUnicodeSubkey(Widen(argv[2]));
  } else if (argc == 3 && action == "nul-names") {
    done = CreateNulNamedSubkeys(Widen(argv[2]));
  } else if (argc == 3 && action == "delete-only") {
    done = AllowDeleteOnly(Widen(argv[2]));
  } else if (argc == 4 && action == "chain") {
    done = CreateChain(Widen(argv[2]), std::atoi(argv[3]));
  } else if ((argc == 4 || argc == 5) && action == "nowait-pipe") {
    const DWORD linger = argc == 5 ? static_cast<DWORD>(std::atoi(argv[4])) : 0;
    done = RunOnFullNowaitPipe(static_cast<DWORD>(std::atoi(argv[2])), argv[3],
                               linger);
  } else if (argc == 3 && action == "ctrl-c") {
    DWORD exitCode = 0;
    done = SendCtrlCToCommand(argv[2], exitCode);
    if (done) return static_cast<int>(exitCode);
  } else if (argc == 3 && action == "sleep") {
    SleepAndTell(static_cast<DWORD>(std::atoi(argv[2])));
    done = true;
  } else if (argc == 2 && action == "job") {
    done = TellJob();
  } else if (argc == 4 && action == "hold") {
    done = HoldOpen(argv[2], FILE_SHARE_READ | FILE_SHARE_WRITE,
                    static_cast<DWORD>(std::atoi(argv[3])));
  } else if (argc == 4 && action == "read-hold") {
    done = HoldOpen(argv[2], FILE_SHARE_READ,
                    static_cast<DWORD>(std::atoi(argv[3])));
  } else if (argc == 4 && action == "lock") {
    done = HoldLocked(argv[2], static_cast<DWORD>(std::atoi(argv[3])));
  } else if (argc == 4 && action == "age") {
    done = AgeFiles(argv[2], std::atoll(argv[3]));
  } else {
    std::fputs(
        "usage: windows_helper link KEY TARGET | unicode KEY | "
        "nul-names KEY | delete-only KEY | chain KEY DEPTH | "
        "nowait-pipe ROOM COMMAND [LINGER] | ctrl-c COMMAND | sleep "
        "MILLISECONDS | job | hold FILE MILLISECONDS | read-hold FILE "
        "MILLISECONDS | lock FILE MILLISECONDS | age FOLDER SECONDS\n",
        stderr);
    return 2;
  }
  if (!done) std::fprintf(stderr, "windows_helper %s failed\n", action.c_str());
  return done ? 0 : 1;
}
