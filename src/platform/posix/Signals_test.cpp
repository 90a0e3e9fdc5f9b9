#include "platform/posix/Signals.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A core handler behind a pipe, as systemd-coredump and apport are, ignores
// the core size limit; only a process that is not dumpable escapes it. The
// handler is machine-wide, so the state is checked instead of a dump.
TEST(PreventCoreDump, LeavesTheProcessWithNoCoreAndNotDumpable) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    PreventCoreDump();
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    const bool noCore = core.rlim_cur == 0;
    const bool notDumpable = prctl(PR_GET_DUMPABLE) == 0;
    _exit((noCore ? 0 : 1) | (notDumpable ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1: a core limit, 2: still dumpable";
}

}  // namespace
