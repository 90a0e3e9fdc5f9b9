/*
 * Tests the Windows file primitives by swapping entries of SystemCalls() for fakes, then driving
 * AppendLine and ReplaceFileAtOnce through them. Each fake records what it saw in gCalls and the
 * globals below, and either fails with a chosen error or forwards to the real Win32 call. SetUp
 * saves the real table and clears the globals; TearDown restores the table, so each test starts
 * from the real calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/SharedFiles.h"
#include "platform/TemporaryFolder_testing.h"
#include "platform/win32/SystemCalls.h"
#include "platform/win32/WideText.h"

namespace {

// What the replaced calls saw, in order.
std::vector<std::string> gCalls;
// The access mask of the latest createFile; a later open overwrites an earlier one.
DWORD gAccess = 0;
DWORD gLockFlags = 0;
DWORD gRenameFlags = 0;
// How many more calls of MoveWhenFree and OpenWhenFree fail as busy before they forward to the
// system.
int gBusyRenames = 0;
int gBusyOpens = 0;
// A reader's handle on a rename's target, which shares no deletion.
HANDLE gHolder = INVALID_HANDLE_VALUE;

HANDLE WINAPI NoteAccess(LPCWSTR name, DWORD access, DWORD share,
                         LPSECURITY_ATTRIBUTES security, DWORD disposition,
                         DWORD flags, HANDLE model) {
  // Forwarding keeps the append working, so the test checks both the mask and the outcome.
  gAccess = access;
  return CreateFileW(name, access, share, security, disposition, flags, model);
}

BOOL WINAPI RefuseTheLock(HANDLE, DWORD flags, DWORD, DWORD, DWORD,
                          LPOVERLAPPED) {
  gCalls.push_back("lock");
  gLockFlags = flags;
  // Fails on every call, so only AppendLine's own give-up ends the test.
  SetLastError(ERROR_LOCK_VIOLATION);
  return FALSE;
}

// As a system before Windows 10 1809, and Wine, answer the POSIX rename.
BOOL WINAPI KnowNoPosixRename(HANDLE, FILE_INFO_BY_HANDLE_CLASS kind,
                              LPVOID data, DWORD) {
  gCalls.push_back("rename " + std::to_string(kind));
  // Reading data as FILE_RENAME_INFO holds because RenameWithPosixSemantics passes one;
  // ERROR_INVALID_PARAMETER sends TFolder::Rename on to moveFileEx.
  gRenameFlags = static_cast<FILE_RENAME_INFO*>(data)->Flags;
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// A reader holds the target for the first two tries.
BOOL WINAPI MoveWhenFree(LPCWSTR from, LPCWSTR to, DWORD flags) {
  gCalls.push_back("move");
  if (gBusyRenames > 0) {
    --gBusyRenames;
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  return MoveFileExW(from, to, flags);
}

// A reader that shares no writing holds the file for the first two opens.
HANDLE WINAPI OpenWhenFree(LPCWSTR name, DWORD access, DWORD share,
                           LPSECURITY_ATTRIBUTES security, DWORD disposition,
                           DWORD flags, HANDLE model) {
  gCalls.push_back("open");
  if (gBusyOpens > 0) {
    --gBusyOpens;
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(name, access, share, security, disposition, flags, model);
}

// The system's rename; the reader lets go before the second.
BOOL WINAPI LetGoAtTheSecondMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
  gCalls.push_back("move");
  // The size is checked after this call's own entry: on the first try gCalls holds "rename 22" and
  // "move" (2), so the holder stays; on the second it holds 4 and is closed before the move.
  if (gCalls.size() > 2 && gHolder != INVALID_HANDLE_VALUE) {
    CloseHandle(gHolder);
    gHolder = INVALID_HANDLE_VALUE;
  }
  return MoveFileExW(from, to, flags);
}

// Every rename refused, as over a folder or a file this account may not
// replace.
BOOL WINAPI RefuseTheMove(LPCWSTR, LPCWSTR, DWORD) {
  gCalls.push_back("move");
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = SystemCalls();
    gCalls.clear();
    gAccess = gLockFlags = gRenameFlags = 0;
    gBusyRenames = gBusyOpens = 0;
  }
  // Restores the real calls so no fake outlives its test.
  void TearDown() override { SystemCalls() = real_; }

  TemporaryFolder folder_;

 private:
  Win32Calls real_;
};

TEST_F(FilesTest, TheRecordIsOpenedToReadItsLastByteAndToLock) {
  SystemCalls().createFile = NoteAccess;
  EXPECT_EQ(std::nullopt, AppendLine(folder_.PathOf("record"), "{}\n"));
  EXPECT_EQ(static_cast<DWORD>(FILE_APPEND_DATA | FILE_READ_DATA), gAccess);
}

TEST_F(FilesTest, ARefusedLockIsAnErrorNotAWait) {
  SystemCalls().lockFileEx = RefuseTheLock;
  EXPECT_EQ(std::optional<std::uint32_t>(ERROR_LOCK_VIOLATION),
            AppendLine(folder_.PathOf("record"), "{}\n"));
  EXPECT_EQ(
      static_cast<DWORD>(LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY),
      gLockFlags);
  // More than one lock attempt shows AppendLine retried the busy lock before returning its error.
  EXPECT_GT(gCalls.size(), 1u) << "tried again while it was busy";
  // Without the lock nothing is written, though the open may have created the empty file.
  EXPECT_EQ("", folder_.Contents("record"));
}

TEST_F(FilesTest, ARenameTriesPosixSemanticsThenWaitsOutAReader) {
  SystemCalls().setFileInformationByHandle = KnowNoPosixRename;
  SystemCalls().moveFileEx = MoveWhenFree;
  // The first two moves fail as busy, so the third try succeeds: three rename/move pairs below.
  gBusyRenames = 2;
  folder_.Write("zentrak_x.prom", "old\n");
  TFolder folder(folder_.Path());
  EXPECT_EQ(std::nullopt,
            ReplaceFileAtOnce(folder, "zentrak_x.prom", "new\n", 0644));
  EXPECT_EQ("new\n", folder_.Contents("zentrak_x.prom"));
  EXPECT_EQ(static_cast<DWORD>(FILE_RENAME_FLAG_REPLACE_IF_EXISTS |
                               FILE_RENAME_FLAG_POSIX_SEMANTICS),
            gRenameFlags);
  EXPECT_EQ((std::vector<std::string>{"rename 22", "move", "rename 22", "move",
                                      "rename 22", "move"}),
            gCalls);
  // Only the target remains, so the content went through a rename, not a leftover second file.
  EXPECT_EQ(std::vector<std::string>{"zentrak_x.prom"}, folder.Names());
}

TEST_F(FilesTest, ARecordThatAReaderHoldsIsOpenedOnceItLetsGo) {
  SystemCalls().createFile = OpenWhenFree;
  // Two sharing violations, then a real open; only createFile calls are recorded, so three "open"
  // entries.
  gBusyOpens = 2;
  EXPECT_EQ(std::nullopt, AppendLine(folder_.PathOf("record"), "{}\n"));
  EXPECT_EQ((std::vector<std::string>{"open", "open", "open"}), gCalls);
  EXPECT_EQ("{}\n", folder_.Contents("record"));
}

TEST_F(FilesTest, ARenameOverAHeldFileWaitsButARefusalDoesNot) {
  SystemCalls().setFileInformationByHandle = KnowNoPosixRename;
  folder_.Write("zentrak_x.prom", "old\n");
  TFolder folder(folder_.Path());

  // Held by a reader that shares reading alone (.NET's File.OpenRead): the
  // rename is refused as access denied, and waited out.
  gHolder = CreateFileW(WideFromWtf8(folder_.PathOf("zentrak_x.prom")).c_str(),
                        GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, gHolder);
  SystemCalls().moveFileEx = LetGoAtTheSecondMove;
  EXPECT_EQ(std::nullopt,
            ReplaceFileAtOnce(folder, "zentrak_x.prom", "new\n", 0644));
  EXPECT_EQ("new\n", folder_.Contents("zentrak_x.prom"));
  // The holder is gone, so the rename succeeded only after LetGoAtTheSecondMove closed it.
  EXPECT_EQ(INVALID_HANDLE_VALUE, gHolder) << "renamed while still held";

  // Refused for good: one try, and the error at once.
  gCalls.clear();
  // With no holder left, HeldByAnother finds the target free, so ERROR_ACCESS_DENIED is returned
  // as is and not retried.
  SystemCalls().moveFileEx = RefuseTheMove;
  EXPECT_EQ(std::optional<std::uint32_t>(ERROR_ACCESS_DENIED),
            ReplaceFileAtOnce(folder, "zentrak_x.prom", "newer\n", 0644));
  EXPECT_EQ((std::vector<std::string>{"rename 22", "move"}), gCalls);
  EXPECT_EQ("new\n", folder_.Contents("zentrak_x.prom"));
  // After the failed rename no second name is left in the folder.
  EXPECT_EQ(std::vector<std::string>{"zentrak_x.prom"}, folder.Names());
}

}  // namespace
