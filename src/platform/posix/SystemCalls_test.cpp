// The fault paths of the POSIX backend, reached through its table of system
// calls: what a write, a lock, a rename, a spawn or a wait that fails, stops
// short or is interrupted makes of the record, the textfile and the command.
#include "platform/posix/SystemCalls.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/SharedFiles.h"
#include "platform/TemporaryFolder_testing.h"
#include "platform/posix/FileDescriptor.h"

namespace {

// What the replaced calls saw, in order, and the faults they still owe.
std::vector<std::string> gCalls;
std::vector<int> gWriteFaults;  // an errno, or -N for a write of N bytes
int gBusyLocks = 0;

ssize_t FaultyWrite(int fd, const void* bytes, size_t count) {
  gCalls.push_back("write");
  if (gWriteFaults.empty()) return ::write(fd, bytes, count);
  const int fault = gWriteFaults.front();
  gWriteFaults.erase(gWriteFaults.begin());
  if (fault < 0) return ::write(fd, bytes, static_cast<size_t>(-fault));
  errno = fault;
  return -1;
}

int gPolls = 0;

int CountedPoll(pollfd* watched, nfds_t count, const timespec* limit,
                const sigset_t* mask) {
  ++gPolls;
  return ::ppoll(watched, count, limit, mask);
}

int BusyLock(int fd, int operation) noexcept {
  gCalls.push_back("flock");
  if (gBusyLocks > 0) {
    --gBusyLocks;
    errno = EWOULDBLOCK;
    return -1;
  }
  return ::flock(fd, operation);
}

int RefusedRename(int, const char*, int, const char*) noexcept {
  gCalls.push_back("renameat");
  errno = EACCES;
  return -1;
}

int FullDisk(int, int, off_t, off_t) {
  errno = ENOSPC;
  return -1;
}

int NoRoomTaken(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}

int RefusedSpawn(pid_t*, const char*, const posix_spawn_file_actions_t*,
                 const posix_spawnattr_t*, char* const[], char* const[]) {
  gCalls.push_back("spawn");
  return E2BIG;
}

int LostChild(idtype_t, id_t, siginfo_t*, int) {
  errno = ECHILD;
  return -1;
}

// A close that reports a write error, as a network file system does, and a
// mode that may not be set.
int FailingClose(int fd) {
  ::close(fd);
  errno = EIO;
  return -1;
}

int RefusedMode(int, mode_t) noexcept {
  errno = EPERM;
  return -1;
}

// Opens a regular file where a folder was asked for: a listing of it fails.
int NoFolder(int, const char*, int flags, ...) {
  return ::open("/dev/null", (flags & ~O_DIRECTORY) | O_RDONLY);
}

// How many descriptors this process holds.
std::size_t OpenDescriptors() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(
      std::filesystem::begin(entries), std::filesystem::end(entries)));
}

class SystemCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = SystemCalls();
    gCalls.clear();
    gWriteFaults.clear();
    gBusyLocks = 0;
  }
  void TearDown() override { SystemCalls() = real_; }

  // Names of the folder's entries.
  std::vector<std::string> Names() const {
    return TFolder(folder_.Path()).Names();
  }

  TemporaryFolder folder_;

 private:
  PosixCalls real_;
};

TEST_F(SystemCallsTest, AnInterruptedOrShortAppendStillWritesTheWholeLine) {
  SystemCalls().write = FaultyWrite;
  const std::string line(100, 'x');
  for (const std::vector<int>& faults :
       {std::vector<int>{EINTR}, {-40}, {-1, EINTR, -59}}) {
    gWriteFaults = faults;
    EXPECT_EQ(std::nullopt, AppendLine(folder_.PathOf("record"), line + "\n"));
    EXPECT_TRUE(gWriteFaults.empty());
  }
  EXPECT_EQ(line + "\n" + line + "\n" + line + "\n",
            folder_.Contents("record"));
}

TEST_F(SystemCallsTest, AFullDiskOrSizeLimitIsTheAppendsError) {
  SystemCalls().write = FaultyWrite;
  for (const int error : {ENOSPC, EFBIG, EIO}) {
    gWriteFaults = {-10, error};
    EXPECT_EQ(std::optional<std::uint32_t>(error),
              AppendLine(folder_.PathOf("record"), std::string(30, 'x')))
        << error;
  }
  // Each line after a cut one starts on a line of its own.
  EXPECT_EQ(std::nullopt, AppendLine(folder_.PathOf("record"), "{}\n"));
  EXPECT_EQ(std::string(10, 'x') + "\n" + std::string(9, 'x') + "\n" +
                std::string(9, 'x') + "\n{}\n",
            folder_.Contents("record"));
}

TEST_F(SystemCallsTest, AFullStreamIsWaitedForAndLosesNoByte) {
  // A pipe whose reader is slow: each write that finds it full is waited
  // out with ppoll, then the rest is written.
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  const UniqueFd reader(ends[0]);
  const UniqueFd writer(ends[1]);
  SystemCalls().write = FaultyWrite;
  SystemCalls().ppoll = CountedPoll;
  gPolls = 0;
  gWriteFaults = {EAGAIN, -3, EAGAIN};
  ASSERT_EQ(0, WriteAll(writer.Get(), "a line\n"));
  EXPECT_EQ(2, gPolls);
  // Never blocks: a test of a broken write fails, it does not hang.
  ASSERT_EQ(0, fcntl(reader.Get(), F_SETFL, O_NONBLOCK));
  char bytes[16] = {};
  EXPECT_EQ(7, read(reader.Get(), bytes, sizeof bytes));
  EXPECT_EQ("a line\n", std::string(bytes, 7));
}

TEST_F(SystemCallsTest, ABusyLockIsWaitedForThenTaken) {
  SystemCalls().flock = BusyLock;
  gBusyLocks = 3;
  EXPECT_EQ(std::nullopt, AppendLine(folder_.PathOf("record"), "{}\n"));
  EXPECT_EQ(4u, gCalls.size());
  EXPECT_EQ("{}\n", folder_.Contents("record"));
}

TEST_F(SystemCallsTest, ARefusedRenameKeepsTheOldFileAndIsNotWaitedOn) {
  SystemCalls().renameat = RefusedRename;
  folder_.Write("zentrak_x.prom", "old\n");
  TFolder folder(folder_.Path());
  EXPECT_EQ(std::optional<std::uint32_t>(EACCES),
            ReplaceFileAtOnce(folder, "zentrak_x.prom", "new\n", 0644));
  EXPECT_EQ(std::vector<std::string>{"renameat"}, gCalls);
  EXPECT_EQ("old\n", folder_.Contents("zentrak_x.prom"));
  EXPECT_EQ(std::vector<std::string>{"zentrak_x.prom"}, Names());
}

TEST_F(SystemCallsTest, RoomThatCannotBeSetAsideIsAnErrorUnlessUnsupported) {
  TFolder folder(folder_.Path());
  SystemCalls().fallocate = FullDisk;
  PreparedReplacement refused(folder, "zentrak_x.prom", 16 * 1024);
  EXPECT_EQ(std::optional<std::uint32_t>(ENOSPC), refused.Error());
  EXPECT_EQ(std::vector<std::string>{}, Names());

  SystemCalls().fallocate = NoRoomTaken;
  PreparedReplacement unsupported(folder, "zentrak_x.prom", 16 * 1024);
  EXPECT_EQ(std::nullopt, unsupported.Error());
  EXPECT_EQ(std::nullopt, unsupported.Fill("new\n", 0644));
  EXPECT_EQ(std::nullopt, unsupported.Commit(folder));
  EXPECT_EQ("new\n", folder_.Contents("zentrak_x.prom"));
}

TEST_F(SystemCallsTest, ACommandThatCannotStartOrBeWaitedForTellsWhy) {
  SystemCalls().posixSpawn = RefusedSpawn;
  TChildProcess refused("true", {});
  EXPECT_EQ(std::optional<std::uint32_t>(E2BIG), refused.Start());
  EXPECT_EQ(std::vector<std::string>{"spawn"}, gCalls);

  SystemCalls() = PosixCalls();
  SystemCalls().waitid = LostChild;
  TChildProcess lost("true", {});
  ASSERT_EQ(std::nullopt, lost.Start());
  SystemCalls().wait4 = [](pid_t, int*, int, struct rusage*) noexcept -> pid_t {
    errno = ECHILD;
    return -1;
  };
  EXPECT_EQ(std::optional<std::uint32_t>(ECHILD), lost.Wait());
  SystemCalls() = PosixCalls();
  while (waitpid(-1, nullptr, 0) > 0) {
  }
}

TEST_F(SystemCallsTest, AListingThatCannotBeMadeKeepsNoDescriptor) {
  TFolder folder(folder_.Path());
  ASSERT_EQ(std::nullopt, folder.OpenError());
  SystemCalls().openat = NoFolder;
  const std::size_t before = OpenDescriptors();
  EXPECT_TRUE(folder.Names().empty());
  EXPECT_EQ(before, OpenDescriptors());
}

TEST_F(SystemCallsTest, AReplacementWhoseCloseOrModeFailsLeavesTheOldFile) {
  const struct {
    const char* label;
    void (*fault)(PosixCalls&);
    std::uint32_t error;
  } cases[] = {
      {"close", [](PosixCalls& calls) { calls.close = FailingClose; }, EIO},
      {"fchmod", [](PosixCalls& calls) { calls.fchmod = RefusedMode; }, EPERM},
  };
  for (const auto& c : cases) {
    folder_.Write("zentrak_x.prom", "old\n");
    TFolder folder(folder_.Path());
    const PosixCalls real = SystemCalls();
    c.fault(SystemCalls());
    const auto error =
        ReplaceFileAtOnce(folder, "zentrak_x.prom", "new\n", 0644);
    SystemCalls() = real;
    EXPECT_EQ(c.error, error) << c.label;
    EXPECT_EQ("old\n", folder_.Contents("zentrak_x.prom")) << c.label;
    EXPECT_EQ(std::vector<std::string>{"zentrak_x.prom"}, Names()) << c.label;
  }
}

}  // namespace
