"""The POSIX store of the start mark."""

import os
import pwd
import resource
import shutil
import signal
import subprocess
import tempfile
import threading

from support import (
    CANNOT_WRITE, CLEARING, DRIVER, ELAPSED, EMULATOR_CANNOT, MARK_NOT_WRITTEN,
    require_namespace, require_tool, skip_for_want_of, skip_when_emulated,
    STARTING, STOPPED, strace_env, under_strace, ZentrakTestCase)
from zentrak_driver import run_for_lines


def write_file(path, data):
    with open(path, "wb") as file:
        file.write(data)


class PosixStoreTest(ZentrakTestCase):

    SYSTEMS = ("posix",)

    def setUp(self):
        self.assertRun("-clear", [CLEARING])

    def outside_folder(self):
        """A new folder outside the store, for what the store must not touch."""
        return tempfile.mkdtemp(dir=DRIVER.home)

    def assertOnlyTheMarkIsStored(self):
        key = os.path.dirname(DRIVER.value_path())
        self.assertEqual(["tickcount"], os.listdir(key))

    def test_a_store_that_cannot_be_written(self):
        not_a_directory = os.path.join(DRIVER.home, "a-file")
        open(not_a_directory, "w").close()
        # A file size limit must fail the write, not kill by SIGXFSZ. The
        # start fails, for a caller who asks for the status of what it did.
        # The line after the store's own says where and why.
        cases = [("", {"XDG_STATE_HOME": not_a_directory},
                  f"{not_a_directory}/zentrak: Not a directory"),
                 ("", {"XDG_STATE_HOME": "relative", "HOME": not_a_directory},
                  f"{not_a_directory}/.local/state/zentrak: Not a directory"),
                 ("ulimit -f 0;", {}, f"{DRIVER.value_path()}: File too large")]
        for before, env, why in cases:
            for asked, status in [({}, 0), ({"ZENTRAK_EXIT": "command"}, 1)]:
                with self.subTest(before=before, env=env, asked=asked):
                    result = run_for_lines(DRIVER.command("-start", before),
                                           dict(DRIVER.env, **env, **asked),
                                           DRIVER.eol)
                    self.assertEqual([STARTING, CANNOT_WRITE], result.stdout)
                    self.assertEqual(
                        [CANNOT_WRITE, f"Cannot write the start mark to {why}"],
                        result.stderr)
                    self.assertEqual(status, result.status)

    def test_a_read_only_key(self):
        if os.geteuid() == 0:
            self.skipTest("root writes to read-only directories")
        self.assertRun("-start", [STARTING])
        key = os.path.dirname(DRIVER.value_path())
        os.chmod(key, 0o500)
        try:
            self.assertRun("-start", [STARTING, CANNOT_WRITE],
                           [CANNOT_WRITE, MARK_NOT_WRITTEN])
            # -stop only reads: the mark of the first -start still times.
            self.assertEqual(STOPPED, DRIVER.run("-stop").stdout[0])
        finally:
            os.chmod(key, 0o700)

    def test_the_store_is_private_to_the_user(self):
        self.assertRun("-start", [STARTING])
        path = DRIVER.value_path()
        self.assertEqual(0o600, os.stat(path).st_mode & 0o777)
        self.assertEqual(0o700, os.stat(os.path.dirname(path)).st_mode & 0o777)
        self.assertOnlyTheMarkIsStored()

    def test_a_corrupted_value_is_a_read_failure(self):
        path = DRIVER.value_path()

        def replace_with(make):
            self.assertRun("-clear", [CLEARING])
            os.makedirs(os.path.dirname(path))
            make()

        corruptions = {
            "empty file": lambda: open(path, "wb").close(),
            "garbage": lambda: write_file(path, b"\x04\0\0"),
            "too long": lambda: write_file(path, b"\x04\0\0\0\1\0\0\0\0"),
            "directory": lambda: os.mkdir(path),
            "dangling link": lambda: os.symlink("/nonexistent/zentrak", path),
            "link to a good value": lambda: (
                write_file(path + "2", b"\x04\0\0\0\1\0\0\0"),
                os.symlink(path + "2", path)),
            "fifo": lambda: os.mkfifo(path),
        }
        if os.geteuid() != 0:
            corruptions["unreadable"] = lambda: (
                write_file(path, b"\x04\0\0\0\1\0\0\0"), os.chmod(path, 0))
        for name, make in corruptions.items():
            with self.subTest(corruption=name):
                replace_with(make)
                self.assertStopFindsNoMark()

    def test_clear_does_not_follow_links_out_of_the_store(self):
        outside = self.outside_folder()
        open(os.path.join(outside, "keep"), "w").close()
        self.assertRun("-start", [STARTING])
        os.symlink(outside, os.path.join(os.path.dirname(DRIVER.value_path()),
                                         "link"))
        self.assertRun("-clear", [CLEARING])
        self.assertFalse(DRIVER.key_exists())
        self.assertTrue(os.path.exists(os.path.join(outside, "keep")))

    def test_concurrent_starts_and_stops_never_see_a_torn_value(self):
        # Also from pid namespaces of their own, as in containers that share
        # a home: there every writer may have the same pid.
        own_namespace = ["unshare", "--pid", "--fork"]
        for prefix in [[], own_namespace]:
            with self.subTest(prefix=prefix):
                if prefix:
                    require_namespace(self, prefix, "pid namespaces")
                self.assertRun("-start", [STARTING])
                self.assertEqual([], self.hammer_starts_and_stops(prefix)[:3])
                self.assertOnlyTheMarkIsStored()

    def hammer_starts_and_stops(self, prefix):
        """Four threads of -start against four of -stop, each of
        ZENTRAK_HAMMER_RUNS runs (few by default, many in the full test
        command); the failed runs."""
        runs = int(os.environ.get("ZENTRAK_HAMMER_RUNS", "25"))
        failures = []

        def hammer(tail, expected_first):
            try:
                hammer_runs(tail, expected_first)
            except Exception as error:  # a thread's failure is the test's
                failures.append((tail, error))

        def hammer_runs(tail, expected_first):
            for _ in range(runs):
                done = subprocess.run(prefix + DRIVER.command(tail),
                                      env=DRIVER.env, capture_output=True,
                                      timeout=60, check=False)
                lines = done.stdout.decode().splitlines()
                ok = (done.returncode == 0 and not done.stderr and
                      lines[:1] == [expected_first] and
                      (tail == "-start" or ELAPSED.fullmatch(lines[-1])))
                if not ok:
                    failures.append((tail, done))

        workers = [threading.Thread(target=hammer, args=(tail, first))
                   for tail, first in [("-start", STARTING),
                                       ("-stop", STOPPED)] for _ in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        return failures

    def test_start_is_not_misled_by_files_planted_beside_the_mark(self):
        # Planted at the name a temporary file of this process would once
        # have had: the shell's pid, which the program keeps through exec.
        outside = os.path.join(self.outside_folder(), "file")
        with open(outside, "w") as text:
            text.write("keep")
        plants = {"fifo": 'mkfifo "$T"', "hard link": 'ln "$OUTSIDE" "$T"'}
        for name, plant in plants.items():
            with self.subTest(plant=name):
                self.assertRun("-start", [STARTING])
                key = os.path.dirname(DRIVER.value_path())
                script = (f'T="$KEY/.tickcount.$$.tmp"; {plant}; '
                          'exec "$ZENTRAK" -start')
                done = subprocess.run(
                    ["sh", "-c", script], capture_output=True, timeout=20,
                    env=dict(DRIVER.env, KEY=key, OUTSIDE=outside), check=False)
                self.assertEqual((0, STARTING.encode() + b"\n", b""),
                                 (done.returncode, done.stdout, done.stderr))
                DRIVER.read_mark()
                with open(outside) as text:
                    self.assertEqual("keep", text.read())

    def test_an_interrupted_start_leaves_no_temporary_file(self):
        skip_when_emulated(self, "ptrace")
        # strace sends SIGTERM as the value file is written (the second
        # write; the first is the line "Starting Zentrak...").
        self.assertRun("-start", [STARTING])
        done = subprocess.run(
            [*under_strace("trace=write", "inject=write:signal=SIGTERM:when=2"),
             DRIVER.program, "-start"],
            env=DRIVER.env, capture_output=True, timeout=20, check=False)
        if b"PTRACE" in done.stderr or b"ptrace" in done.stderr:
            skip_for_want_of(self, f"strace cannot trace here: {done.stderr!r}")
        self.assertEqual(-signal.SIGTERM, done.returncode, done.stderr)
        self.assertOnlyTheMarkIsStored()

    def test_clear_removes_a_link_or_file_in_the_keys_place(self):
        outside = self.outside_folder()
        open(os.path.join(outside, "keep"), "w").close()
        key = os.path.dirname(DRIVER.value_path())
        shapes = {
            "link to a directory": lambda: os.symlink(outside, key),
            "dangling link": lambda: os.symlink("/nonexistent/zentrak", key),
            "file": lambda: open(key, "w").close(),
        }
        for name, make in shapes.items():
            with self.subTest(shape=name):
                os.makedirs(os.path.dirname(key), exist_ok=True)
                make()
                self.assertRun("-start", [STARTING, CANNOT_WRITE],
                               [CANNOT_WRITE, MARK_NOT_WRITTEN])
                self.assertRun("-clear", [CLEARING])
                self.assertFalse(os.path.lexists(key))
                self.assertRun("-start", [STARTING])
                self.assertRun("-clear", [CLEARING])
        self.assertEqual(["keep"], os.listdir(outside))

    def test_clear_leaves_file_systems_mounted_inside_the_key(self):
        # A tmpfs, and a bind mount of a folder on the store's own file
        # system, which only a mount id tells apart: from statx, else from
        # /proc or a file handle. Without any, no subkey is entered at all.
        mount_namespace = ["unshare", "--map-root-user", "--mount"]
        require_namespace(self, mount_namespace, "mount namespaces")
        no_statx = " ".join(under_strace("inject=statx:error=ENOSYS")) + " "
        no_handle = "-e inject=name_to_handle_at:error=EOPNOTSUPP "
        cases = [("statx", "", ["bind", "tmpfs"]),
                 ("/proc", no_statx, ["bind", "tmpfs"]),
                 ("no mount id", "mount -t tmpfs none /proc && " + no_statx +
                  no_handle, ["bind", "plain", "tmpfs"])]
        for way, before, left in cases:
            with self.subTest(way=way):
                if before and DRIVER.emulated:
                    self.skipTest(f"under the emulator: {EMULATOR_CANNOT['ptrace']}")
                if "/proc" in before and DRIVER.sanitized:
                    self.skipTest("AddressSanitizer cannot start without /proc")
                outside = self.outside_folder()
                open(os.path.join(outside, "keep"), "w").close()
                done = self.clear_with_mounts(mount_namespace, outside, before)
                self.assertEqual(([CLEARING, "kept"], [], 0),
                                 (done.stdout, done.stderr, done.status))
                self.assertEqual(["keep"], os.listdir(outside))
                key = os.path.dirname(DRIVER.value_path())
                self.assertEqual(left, sorted(os.listdir(key)))
                self.assertRun("-clear", [CLEARING])
                self.assertFalse(DRIVER.key_exists())

    def test_a_store_that_may_only_be_read_gives_its_mark(self):
        # A locked-down account: its key may be read, not changed. -stop
        # only reads. Root may do anything, so the account is another one.
        skip_when_emulated(self, "another account")
        require_tool(self, "setpriv")
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        state = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, state, ignore_errors=True)
        os.chmod(state, 0o755)
        # A copy the other account may run, wherever the build lies.
        program = shutil.copy(DRIVER.program, os.path.join(state, "timer"))
        os.chown(state, 65534, 65534)
        env = dict(DRIVER.env, XDG_STATE_HOME=state)
        started = run_for_lines(nobody + [program, "-start"], env, DRIVER.eol)
        self.assertEqual(([STARTING], []), (started.stdout, started.stderr))
        key = os.path.join(state, "zentrak", "Software", "Varlo_Zentrak")
        os.chmod(key, 0o500)
        stopped = run_for_lines(nobody + [program, "-stop"], env, DRIVER.eol)
        self.assertEqual([], stopped.stderr)
        self.assertEqual([STOPPED, ""], stopped.stdout[:2])
        self.assertTrue(ELAPSED.fullmatch(stopped.stdout[2]), stopped.stdout)

    def test_clear_says_when_the_mark_stays(self):
        # A mount on the value itself: nothing can remove it, and the mark
        # still times the next -stop. Standard output stays as it was.
        mount_namespace = ["unshare", "--map-root-user", "--mount"]
        require_namespace(self, mount_namespace, "mount namespaces")
        self.assertRun("-start", [STARTING])
        copy = os.path.join(self.outside_folder(), "tickcount")
        shutil.copy(DRIVER.value_path(), copy)
        script = (f'mount --bind "$COPY" "$VALUE" && {DRIVER.invocation} -clear'
                  f' && {DRIVER.invocation} -stop')
        done = run_for_lines(mount_namespace + ["sh", "-c", script],
                             dict(DRIVER.env, COPY=copy,
                                  VALUE=DRIVER.value_path()), DRIVER.eol)
        self.assertEqual(([CLEARING, STOPPED, ""],
                          ["Cannot remove the start mark from the registry"]),
                         (done.stdout[:3], done.stderr))

    def clear_with_mounts(self, mount_namespace, outside, before):
        """Runs -clear, after the shell code `before`, in a mount namespace
        where the key holds a tmpfs, a bind mount of `outside` and a plain
        subkey; the result, with the tmpfs file read after the run."""
        self.assertRun("-clear", [CLEARING])
        self.assertRun("-start", [STARTING])
        key = os.path.dirname(DRIVER.value_path())
        for folder in ["bind", "plain", "tmpfs"]:
            os.mkdir(os.path.join(key, folder))
        open(os.path.join(key, "plain", "value"), "w").close()
        script = " && ".join([
            'mount -t tmpfs none "$KEY/tmpfs"', 'echo kept > "$KEY/tmpfs/keep"',
            'mount --bind "$OUTSIDE" "$KEY/bind"',
            f"{before}{DRIVER.invocation} -clear", 'cat "$KEY/tmpfs/keep"'])
        return run_for_lines(mount_namespace + ["sh", "-c", script],
                             strace_env(KEY=key, OUTSIDE=outside), DRIVER.eol)

    def test_without_home_the_store_is_in_the_accounts_home(self):
        # A system service without User= and some containers have no HOME;
        # a relative one is no home either.
        mount_namespace = ["unshare", "--map-root-user", "--mount"]
        require_namespace(self, mount_namespace, "mount namespaces")
        home = pwd.getpwuid(0).pw_dir  # the namespace's user is root
        # The account file is read into memory of its own size: the run fits
        # in a small address space (an emulator or AddressSanitizer needs far
        # more of its own).
        small = ("" if DRIVER.emulated or DRIVER.sanitized
                 else f"prlimit --as={12 << 20} ")
        for home_setting in ["-u HOME", "HOME=relative"]:
            with self.subTest(home=home_setting):
                bare = (f"env -u XDG_STATE_HOME {home_setting} "
                        f"{small}{DRIVER.invocation}")
                script = " && ".join([
                    'mount -t tmpfs none "$ACCOUNT_HOME"', f"{bare} -start",
                    f"{bare} -stop", 'ls "$ACCOUNT_HOME/.local/state/zentrak/'
                    'Software/Varlo_Zentrak"'])
                done = run_for_lines(mount_namespace + ["sh", "-c", script],
                                     dict(DRIVER.env, ACCOUNT_HOME=home),
                                     DRIVER.eol)
                self.assertEqual(([], 0), (done.stderr, done.status))
                self.assertEqual([STARTING, STOPPED, ""], done.stdout[:3])
                self.elapsed_of(done.stdout[3])
                self.assertEqual(["tickcount"], done.stdout[4:])

    def test_clear_removes_a_tree_of_any_depth(self):
        # Deeper than a 2 MiB stack holds when each level costs a call, and
        # than the descriptors when each level holds one open.
        levels = 12000
        key = os.path.dirname(DRIVER.value_path())
        os.makedirs(key)
        folder = os.open(key, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(levels):
            os.mkdir("k", dir_fd=folder)
            deeper = os.open("k", os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
            os.close(folder)
            folder = deeper
        os.close(folder)

        def small_stack_many_descriptors():
            resource.setrlimit(resource.RLIMIT_STACK, (2 << 20, 2 << 20))
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            wanted = levels + 100
            if hard != resource.RLIM_INFINITY:
                wanted = min(wanted, hard)
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))

        done = subprocess.run([DRIVER.program, "-clear"], env=DRIVER.env,
                              preexec_fn=small_stack_many_descriptors,
                              capture_output=True, timeout=120, check=False)
        self.assertEqual((0, CLEARING.encode() + b"\n", b""),
                         (done.returncode, done.stdout, done.stderr[:500]))
        self.assertFalse(os.path.lexists(key))
