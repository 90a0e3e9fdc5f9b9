// The POSIX calls whose failure or order changes what the program reports,
// reached through one table so that a unit test can replace them: an
// interrupted, short or refused write, a full disk, a busy lock, a refused
// rename, a command that cannot start or whose end cannot be waited for.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

struct PosixCalls {
  // Files that others read and write, and the store.
  decltype(&::open) open = ::open;
  decltype(&::openat) openat = ::openat;
  decltype(&::write) write = ::write;
  decltype(&::send) send = ::send;
  decltype(&::ppoll) ppoll = ::ppoll;
  decltype(&::flock) flock = ::flock;
  decltype(&::fcntl) fcntl = ::fcntl;
  decltype(&::fallocate) fallocate = ::fallocate;
  decltype(&::ftruncate) ftruncate = ::ftruncate;
  decltype(&::fstat) fstat = ::fstat;
  decltype(&::fchmod) fchmod = ::fchmod;
  decltype(&::read) read = ::read;
  decltype(&::pread) pread = ::pread;
  decltype(&::close) close = ::close;
  decltype(&::renameat) renameat = ::renameat;
  decltype(&::unlinkat) unlinkat = ::unlinkat;
  decltype(&::mkdirat) mkdirat = ::mkdirat;
  // The command.
  decltype(&::posix_spawn) posixSpawn = ::posix_spawn;
  decltype(&::waitid) waitid = ::waitid;
  decltype(&::wait4) wait4 = ::wait4;
};

// The table in use. Tests replace an entry and put it back.
PosixCalls& SystemCalls();
