#!/usr/bin/env python3
"""End-to-end tests: the built program, run as a user runs it, byte for byte.

    run.py --program build/linux/zentrak --system posix
    run.py --program build/windows/Zentrak.exe --system windows

One table of cases serves both systems; a case names a different command tail
or different lines only where the two systems really differ.
"""

import argparse
import fcntl
import json
import os
import pty
import pwd
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

from zentrak_driver import (EXAMPLES, make_driver, parse_elapsed, run_for_lines,
                            split_lines)

DRIVER = None  # set in main()
# The exit status of a run that skipped every test, as ctest's
# SKIP_RETURN_CODE takes it.
SKIPPED = 77
# The one version, as CMakeLists.txt's project() gives it.
PROJECT_VERSION = re.search(
    r"project\(Zentrak VERSION (\S+)",
    (EXAMPLES.parent / "CMakeLists.txt").read_text())[1]

HELP = [
    "",
    "Zentrak v# - times batch jobs and commands",  # the version: main()
    "",
    " Zentrak is a utility that measures the execution time of a batch job or command.",
    " You can use it in a batch file to start and stop a timer, before and after a set of",
    ' commands. For more "immediate" measurements you can just supply a command line ',
    " which will be executed as a child process.",
    "",
    '    Usage: Zentrak [-start|-stop|-clear|-C"command line"]',
    "",
    "           -start   starts the timer (writes the current Windows Tick count to the registry)",
    '           -stop    stops the timer (displays the time passed since "-start"  was executed.',
    "                    You can run -stop multiple times, to display lap times.",
    "           -clear   removes the timer entries from the registry",
    '           -C"..."  execute the command-line and display the execution time',
    "",
]
# Commands that report what happened to them as Zentrak's child.
CHILD_PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "child_probe.py")
UNKNOWN = "Configuration error: Unknown command line parameter"
STARTING = "Starting Zentrak..."
STOPPED = "Zentrak stopped"
CLEARING = "Clearing Zentrak from the registry..."
CANNOT_READ = "Cannot read from registry"
CANNOT_WRITE = "Cannot write to registry"
NO_MARK = ('Cannot find start time for Zentrak in the registry. '
           'Make sure you run "Zentrak -start" first.')
WAITING = "Waiting for child process to finish..."
ELAPSED = re.compile(r"Elapsed time: (.*)")


def exit_line(code):
    return f"Exit code of child process is {code}. Closing handles..."


def per_system(posix, windows):
    return {"posix": posix, "windows": windows}


def pick(value):
    return value[DRIVER.system] if isinstance(value, dict) else value


# The failure report of a command that cannot start: the system's error 2,
# with its own text (Windows ends that text with a line break of its own).
def creation_failure(command):
    return [f'Execution error: Cannot create process for "{command}"',
            *pick(per_system(["Error 2:No such file or directory"],
                             [re.compile(r"Error 2:\S.*"), ""]))]


# The cases an emulator cannot carry, each with the reason.
EMULATOR_CANNOT = {
    "exec failure": "qemu-user starts a spawned child as a fork that shares "
                    "no memory, so posix_spawn never learns that the exec "
                    "failed: the child just exits with 127",
    "pid 1": "qemu-user as pid 1 waits forever once the program raises its "
             "own fatal signal, which a pid 1 ignores",
    "ptrace": "strace would trace the emulator's own system calls",
}


def strace_env(**more):
    """The environment for the program under strace. LeakSanitizer stops the
    process through ptrace itself, which a traced process cannot allow."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return dict(DRIVER.env, ASAN_OPTIONS=f"{asan}:detect_leaks=0".lstrip(":"),
                **more)


def skip_unless_on(test, system, what):
    if DRIVER.system != system:
        test.skipTest(what)


def skip_for_want_of(test, reason):
    """Skips `test` for want of a tool or a capability of this machine, with
    the reason; fails it instead where every test must run, as the full test
    command asks with ZENTRAK_REQUIRE_ALL=1."""
    if os.environ.get("ZENTRAK_REQUIRE_ALL") == "1":
        test.fail(f"cannot run: {reason}")
    test.skipTest(reason)


def skip_when_emulated(test, what):
    if DRIVER.emulated:
        test.skipTest(f"under the emulator: {EMULATOR_CANNOT[what]}")


class ZentrakTestCase(unittest.TestCase):
    # The systems whose programs the class tests.
    SYSTEMS = ("posix", "windows")

    @classmethod
    def setUpClass(cls):
        if DRIVER.system not in cls.SYSTEMS:
            raise unittest.SkipTest(f"a test of {' and '.join(cls.SYSTEMS)}")

    def assertLines(self, expected, actual, what):
        self.assertEqual(len(expected), len(actual),
                         f"{what}: expected {expected!r}, got {actual!r}")
        for want, got in zip(expected, actual):
            if isinstance(want, re.Pattern):
                self.assertTrue(want.fullmatch(got), f"{what}: {got!r}")
            else:
                self.assertEqual(want, got, f"{what}: in {actual!r}")

    def assertRun(self, tail, stdout, stderr=(), status=0):
        result = DRIVER.run(tail)
        self.assertLines(list(stdout), result.stdout, f"stdout of {tail!r}")
        self.assertLines(list(stderr), result.stderr, f"stderr of {tail!r}")
        self.assertEqual(status, result.status, f"status of {tail!r}")
        return result

    def assertStopFindsNoMark(self):
        """-stop reports a mark that cannot be read, on both streams."""
        self.assertRun("-stop", [STOPPED, CANNOT_READ, "", NO_MARK],
                       [CANNOT_READ])

    def assertChildReport(self, lines, command, child_lines, code):
        """The lines of a timed child, its own output among them.

        The child is running when the waiting line is written, so its first
        output may come before that line; everything else has a fixed place.
        """
        self.assertEqual(f'Creating child process "{command}"', lines[0])
        self.assertEqual([exit_line(code), ""], lines[-3:-1])
        middle = lines[1:-3]
        self.assertIn(WAITING, middle)
        middle.remove(WAITING)
        self.assertEqual(child_lines, middle)
        return self.elapsed_of(lines[-1])

    def elapsed_of(self, line):
        match = ELAPSED.fullmatch(line)
        self.assertTrue(match, f"not an elapsed line: {line!r}")
        value = parse_elapsed(match[1])
        self.assertIsNotNone(value, f"malformed elapsed time: {line!r}")
        return value


class CommandLineTest(ZentrakTestCase):
    def test_no_argument_shows_the_help_screen(self):
        for tail in ["", '""', "   ", '"" ""']:
            with self.subTest(tail=tail):
                self.assertRun(tail, HELP)

    def test_unknown_first_argument_is_rejected_on_both_streams(self):
        for tail in ["-x", "start", "-Start", "-STOP", "-cnotepad", "-clear2",
                     "-x -start", "/start"]:
            with self.subTest(tail=tail):
                self.assertRun(tail, [UNKNOWN], [UNKNOWN],
                               DRIVER.rejected_status)

    def test_error_line_goes_to_standard_error_first(self):
        result = DRIVER.run("-x", merged=True)
        self.assertEqual([UNKNOWN, UNKNOWN], result.stdout)
        if DRIVER.system != "posix":
            return
        # Standard error is a full pipe: the program waits on it, and until
        # it is drained standard output holds nothing.
        output_reader, output_writer = os.pipe()
        error_reader, error_writer = os.pipe()
        os.set_blocking(error_writer, False)
        full = fill_pipe(error_writer)
        os.set_blocking(error_writer, True)
        try:
            process = subprocess.Popen(DRIVER.direct_command("-x"),
                                       env=DRIVER.env, stdout=output_writer,
                                       stderr=error_writer)
        finally:
            os.close(output_writer)
            os.close(error_writer)
        with os.fdopen(output_reader, "rb") as output, \
                os.fdopen(error_reader, "rb") as errors:
            wait_for_state(process.pid, "S")
            os.set_blocking(output.fileno(), False)
            self.assertIsNone(output.read(), "standard output came first")
            self.assertEqual(UNKNOWN.encode() + b"\n", errors.read()[full:])
            os.set_blocking(output.fileno(), True)
            self.assertEqual(UNKNOWN.encode() + b"\n", output.read())
        self.assertEqual(DRIVER.rejected_status, process.wait(timeout=60))

    def test_arguments_after_the_first_are_ignored(self):
        self.assertRun("-clear -start", [CLEARING])
        self.assertRun("-start -stop", [STARTING])
        self.assertRun("-clear -x", [CLEARING])


class StartMarkTest(ZentrakTestCase):
    def setUp(self):
        self.assertRun("-clear", [CLEARING])

    def stop_elapsed(self):
        result = self.assertRun("-stop", [STOPPED, "", ELAPSED])
        return self.elapsed_of(result.stdout[2])

    def test_stop_without_a_mark(self):
        self.assertStopFindsNoMark()

    def test_stop_shows_growing_lap_times_and_leaves_the_mark(self):
        self.assertRun("-start", [STARTING])
        mark = DRIVER.read_mark()
        first = self.stop_elapsed()
        time.sleep(0.05)
        second = self.stop_elapsed()
        self.assertEqual(mark, DRIVER.read_mark())
        self.assertGreaterEqual(first, 0)
        self.assertGreater(second, first)

    def test_stop_measures_from_a_mark_set_a_known_time_ago(self):
        self.assertRun("-start", [STARTING])
        DRIVER.write_mark((DRIVER.read_mark() - 83456) % 2**32)
        elapsed = self.stop_elapsed()
        self.assertGreaterEqual(elapsed, 83456)
        self.assertLess(elapsed, 83456 + 30000)  # the full form, 00:01:2x/3x

    def test_a_stale_mark_reads_as_the_documentation_says(self):
        # The texts the documentation quotes, each for a -stop at the very
        # moment the mark was made: a real -stop comes up to seconds later.
        day = 24 * 3600 * 1000
        cases = [
            # A mark from before a restart, when the system had run longer.
            (3_600_000, -3_600_000, "-01:00:00.000"),
            # ... or shorter: a believable time.
            (-1_855_220, 1_855_220, "00:30:55.220"),
            # Over 2^31 ms (24.8 days) the count reads as negative ...
            (-25 * day, 25 * day - 2**32, "-593:02:47.296"),
            # ... and after 2^32 ms (49.7 days) it has wrapped.
            (-50 * day, 50 * day - 2**32, "06:57:12.704"),
        ]
        for offset, expected, text in cases:
            with self.subTest(text=text):
                self.assertEqual(expected, parse_elapsed(text))
                self.assertRun("-start", [STARTING])
                DRIVER.write_mark((DRIVER.read_mark() + offset) % 2**32)
                elapsed = self.stop_elapsed()
                self.assertGreaterEqual(elapsed, expected)
                self.assertLess(elapsed, expected + 30000)

    def test_a_second_start_replaces_the_mark(self):
        self.assertRun("-start", [STARTING])
        DRIVER.write_mark((DRIVER.read_mark() - 83456) % 2**32)
        self.assertRun("-start", [STARTING])
        self.assertLess(self.stop_elapsed(), 30000)

    def test_a_mark_with_all_bits_set_counts_as_missing(self):
        DRIVER.write_mark(0xFFFFFFFF)
        self.assertRun("-stop", [STOPPED, "", NO_MARK])

    def test_a_value_of_another_type_or_size_cannot_be_read(self):
        for write in [lambda: DRIVER.write_string_value("12345"),
                      lambda: DRIVER.write_qword_value(12345)]:
            with self.subTest(write=write):
                write()
                self.assertStopFindsNoMark()

    def test_clear_removes_the_key_with_everything_below_it(self):
        self.assertRun("-start", [STARTING])
        DRIVER.add_subkey_with_value()
        self.assertRun("-clear", [CLEARING])
        self.assertFalse(DRIVER.key_exists())
        self.assertStopFindsNoMark()
        self.assertRun("-clear", [CLEARING])


class ChildProcessTest(ZentrakTestCase):
    def assertTimed(self, typed, child_lines, code, tail=None):
        # The command as typed inside a shell's double quotes, where \$
        # stands for the $ that reaches the program.
        command = typed.replace("\\$", "$")
        result = DRIVER.run(tail or f'-C"{typed}"')
        self.assertEqual(([], 0), (result.stderr, result.status))
        return self.assertChildReport(result.stdout, command, child_lines, code)

    def test_reports_the_exit_code_and_the_elapsed_time(self):
        cases = per_system(
            posix=[("sh -c 'exit 3'", [], 3),
                   ("sh -c 'echo hi; exit 3'", ["hi"], 3),
                   ("sh -c 'kill -KILL \\$\\$'", [], 137),
                   ("printf '[%s]\\n' 'a  b' c'd e'f", ["[a  b]", "[cd ef]"], 0)],
            windows=[("cmd /c exit 3", [], 3),
                     ("cmd /c echo hi& exit 3", ["hi"], 3),
                     ("cmd /c exit -1073741819", [], 3221225477)])
        for command, child_lines, code in pick(cases):
            with self.subTest(command=command):
                self.assertGreaterEqual(
                    self.assertTimed(command, child_lines, code), 0)

    def test_the_child_output_keeps_its_place_in_one_pipe(self):
        command = pick(per_system("sh -c 'echo out; echo err >&2'",
                                  "cmd /c echo out& echo err>&2"))
        result = DRIVER.run(f'-C"{command}"', merged=True)
        self.assertChildReport(result.stdout, command, ["out", "err"], 0)

    def test_an_argument_quoted_whole_is_one_command(self):
        # As PowerShell passes '-Ccmd /c dir': the whole argument in quotes.
        command = pick(per_system("sh -c 'exit 3'", "cmd /c exit 3"))
        self.assertGreaterEqual(self.assertTimed(command, [], 3, f'"-C{command}"'), 0)

    def test_the_measured_time_covers_the_child(self):
        skip_unless_on(self, "posix", "Wine has no sleep command")
        self.assertGreaterEqual(self.assertTimed("sleep 0.3", [], 0), 300)

    def test_a_command_that_cannot_start_is_reported(self):
        skip_when_emulated(self, "exec failure")
        for command in ["no-such-program-zentrak", ""]:
            with self.subTest(command=command):
                failure = creation_failure(command)
                self.assertRun(f'-C"{command}"',
                               [f'Creating child process "{command}"', *failure],
                               failure)
        failure = creation_failure("")
        self.assertRun("-C", ['Creating child process ""', *failure], failure)


class PosixCallerTest(ZentrakTestCase):
    """Callers and streams only POSIX has: signals, descriptors, terminals."""

    SYSTEMS = ("posix",)

    def run_program(self, argument, **options):
        """Runs the program itself, with no shell between, for its lines."""
        return run_for_lines([DRIVER.program, argument], DRIVER.env,
                             DRIVER.eol, **options)

    def test_signal_actions_reach_the_child_as_they_reached_us(self):
        # `yes` ends quietly on SIGPIPE only if it gets the default action
        # back, although Zentrak itself ignores SIGPIPE.
        command = "sh -c 'yes | head -n 1'"
        result = DRIVER.run(f'-C"{command}"')
        self.assertEqual(([], 0), (result.stderr, result.status))
        self.assertChildReport(result.stdout, command, ["y"], 0)

    def test_the_command_ignores_no_signal_that_its_caller_did_not(self):
        # The C library's posix_spawn leaves the real-time signals it keeps
        # for itself ignored in the child unless asked otherwise.
        skip_when_emulated(self, "exec failure")
        command = "grep SigIgn /proc/self/status"
        direct = subprocess.run(command.split(), env=DRIVER.env, text=True,
                                capture_output=True, check=True).stdout
        result = DRIVER.run(f'-C"{command}"')
        self.assertChildReport(result.stdout, command, [direct.strip()], 0)

    def test_an_interrupt_before_the_command_starts_reaches_it(self):
        # Ctrl+C while the job's textfile is written, before the command
        # exists: the command gets it as it starts, and the caller sees
        # the interrupt, never a run to its end.
        skip_when_emulated(self, "ptrace")
        folder = tempfile.mkdtemp(dir=DRIVER.home)
        done = run_for_lines(
            ["strace", "-qq", "-o", "/dev/null",
             "-e", "inject=renameat,renameat2:signal=SIGINT:when=1",
             DRIVER.program, "-Csleep 30"],
            strace_env(ZENTRAK_TEXTFILE_DIR=folder, ZENTRAK_JOB="nightly"),
            DRIVER.eol)
        self.assertChildReport(done.stdout, "sleep 30", [], 128 + signal.SIGINT)
        self.assertEqual(-signal.SIGINT, done.status)

    def test_a_caller_that_ignores_child_signals_gets_the_exit_code(self):
        # Python, Perl and daemons may ignore SIGCHLD; children inherit that,
        # and the system then reaps them before their status can be read.
        command = "sh -c 'exit 3'"
        result = self.run_program(
            f"-C{command}",
            preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
        self.assertEqual(([], 0), (result.stderr, result.status))
        self.assertChildReport(result.stdout, command, [], 3)

    def test_a_script_without_an_interpreter_line_runs_through_sh(self):
        skip_when_emulated(self, "exec failure")
        folder = os.path.join(DRIVER.home, "scripts")
        os.makedirs(folder, exist_ok=True)
        script = os.path.join(folder, "job")
        with open(script, "w") as text:
            text.write('echo hello "$1"\nexit 4\n')
        os.chmod(script, 0o755)
        env = dict(DRIVER.env, PATH=folder + os.pathsep + os.environ["PATH"])
        for command, greeting in [(f"{script} there", "hello there"),
                                  ("job from PATH", "hello from")]:
            with self.subTest(command=command):
                result = DRIVER.run(f'-C"{command}"', env=env)
                self.assertEqual(([], 0), (result.stderr, result.status))
                self.assertChildReport(result.stdout, command, [greeting], 4)

    def test_the_path_search_runs_the_file_execvp_runs(self):
        # A first match that the kernel cannot start (a missing interpreter
        # or loader) is passed over, as execvp passes it; only a file that
        # it refused as no executable goes to sh, and never a binary one.
        skip_when_emulated(self, "exec failure")
        first, second = (os.path.join(DRIVER.home, name) for name in "ab")
        for folder in (first, second):
            os.makedirs(folder, exist_ok=True)
        write_program(second, "job", b'echo "b ran $1"\nexit 4\n')
        env = dict(DRIVER.env, PATH=f"{first}:{second}:{os.environ['PATH']}")
        shapes = {"interpreter missing": b"#!/nonexistent/interp\necho a ran\n"}
        if loader_missing := program_with_a_missing_loader():
            shapes["loader missing"] = loader_missing
        for shape, content in shapes.items():
            with self.subTest(shape=shape):
                write_program(first, "job", content)
                result = DRIVER.run('-C"job x"', env=env)
                self.assertEqual(([], 0), (result.stderr, result.status))
                self.assertChildReport(result.stdout, "job x", ["b ran x"], 4)
        # A binary that the kernel refuses: sh would run the text after it.
        write_program(first, "job", b"\x7fELF\x00\x00\ntouch planted\n")
        failure = [f'Execution error: Cannot create process for "job"',
                   "Error 8:Exec format error"]
        result = run_for_lines(DRIVER.command('-C"job"'), env, DRIVER.eol,
                               cwd=DRIVER.home)
        self.assertEqual(
            (['Creating child process "job"', *failure], failure, 0),
            (result.stdout, result.stderr, result.status))
        self.assertFalse(os.path.exists(os.path.join(DRIVER.home, "planted")))

    def test_a_failed_wait_is_an_execution_error(self):
        skip_when_emulated(self, "ptrace")
        command = "sh -c 'exit 3'"
        failure = [f'Execution error: Cannot wait for process "{command}"',
                   "Error 10:No child processes"]
        for asked, status in [({}, 0), ({"ZENTRAK_EXIT": "command"}, 125)]:
            with self.subTest(asked=asked):
                done = run_for_lines(
                    ["strace", "-qq", "-o", "/dev/null", "-e",
                     "inject=wait4:error=ECHILD", DRIVER.program, f"-C{command}"],
                    strace_env(**asked), DRIVER.eol)
                self.assertEqual(
                    ([f'Creating child process "{command}"', WAITING, *failure],
                     failure, status), (done.stdout, done.stderr, done.status))

    def test_time_spent_on_a_blocked_output_is_not_counted(self):
        # The waiting line meets a full pipe, which is drained only a while
        # after the command has ended: the time ends with the command.
        reader, writer = os.pipe()
        told_reader, told_writer = os.pipe()
        command = "sh -c 'echo ended >&3'"
        first_line = f'Creating child process "{command}"\n'.encode()
        capacity = fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, os.sysconf("SC_PAGE_SIZE"))
        os.write(writer, b"x" * (capacity - len(first_line)))
        try:
            # The command's descriptor 3 is the timer's, as the caller gave it.
            process = subprocess.Popen(
                ["bash", "-c", f'exec "$ZENTRAK" "-C{command}" 3>&{told_writer}'],
                env=DRIVER.env, stdout=writer, stderr=subprocess.PIPE,
                pass_fds=(told_writer,))
        finally:
            os.close(writer)
            os.close(told_writer)
        self.assertEqual(b"ended\n", os.read(told_reader, 100))
        time.sleep(2)  # a gap to measure, not an order of events
        output = read_to_end(reader)
        os.close(reader)
        os.close(told_reader)
        self.assertEqual(b"", process.stderr.read())
        self.assertEqual(0, process.wait(timeout=60))
        process.stderr.close()
        lines = split_lines(output[capacity - len(first_line):], "\n")
        self.assertLess(self.assertChildReport(lines, command, [], 0), 2000)

    def test_a_command_longer_than_any_cap_runs_whole(self):
        # Cut at 64 KiB, this would run the `:` alone.
        command = "sh -c ': " + "x" * 65540 + "; echo whole'"
        result = DRIVER.run(f'-C"{command}"')
        self.assertEqual(([], 0), (result.stderr, result.status))
        self.assertChildReport(result.stdout, command, ["whole"], 0)

    def test_the_callers_descriptors_reach_the_command(self):
        log = os.path.join(DRIVER.home, "descriptor-3.log")
        command = "sh -c 'echo through 3 >&3'"
        result = DRIVER.run(f'-C"{command}" 3>"{log}"')
        self.assertEqual(([], 0), (result.stderr, result.status))
        self.assertChildReport(result.stdout, command, [], 0)
        with open(log) as written:
            self.assertEqual("through 3\n", written.read())

    def test_a_timed_recursive_make_keeps_its_jobserver(self):
        folder = os.path.join(DRIVER.home, "make")
        os.makedirs(os.path.join(folder, "sub"))
        with open(os.path.join(folder, "Makefile"), "w") as makefile:
            makefile.write('all:\n\t+"$(ZENTRAK)" -C"$(MAKE) -C sub"\n')
        with open(os.path.join(folder, "sub", "Makefile"), "w") as makefile:
            makefile.write("all: a b\na b:\n\t@echo $@\n")
        done = subprocess.run(["make", "-s", "-j4", "-C", folder],
                              env=DRIVER.env, capture_output=True, text=True,
                              timeout=60, check=False)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertNotIn("jobserver unavailable", done.stderr)
        self.assertIn(exit_line(0), done.stdout.splitlines())

    def test_a_full_non_blocking_output_loses_no_line(self):
        # Every line first meets a full non-blocking stream (EAGAIN), which
        # is waited on and written again.
        skip_when_emulated(self, "ptrace")
        done = run_for_lines(
            ["strace", "-qq", "-o", "/dev/null",
             "-e", "inject=write:error=EAGAIN:when=1+2",
             DRIVER.program, "-Ctrue"], strace_env(), DRIVER.eol)
        self.assertEqual(([], 0), (done.stderr, done.status))
        self.assertChildReport(done.stdout, "true", [], 0)

    def test_a_closed_output_does_not_kill_the_timer(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            done = subprocess.run(DRIVER.command('-C"true"'), env=DRIVER.env,
                                  stdout=writer, stderr=subprocess.PIPE,
                                  timeout=60, check=False)
        finally:
            os.close(writer)
        self.assertEqual((0, b""), (done.returncode, done.stderr))

    def test_interrupt_stops_the_child_then_the_timer_after_its_report(self):
        # The timer passes the signal on without a core file of its own,
        # which would overwrite the child's.
        for interrupt in [signal.SIGINT, signal.SIGQUIT]:
            with self.subTest(signal=interrupt.name):
                status, lines, errors = self.interrupt_timed_sleep(interrupt)
                self.assertEqual([exit_line(128 + interrupt), ""], lines[:2])
                self.assertLess(self.elapsed_of(lines[2]), 5000)
                self.assertEqual(b"", errors)
                self.assertEqual(interrupt, os.WTERMSIG(status))
                self.assertFalse(os.WCOREDUMP(status), "the timer dumped core")

    def interrupt_timed_sleep(self, interrupt):
        """Sends `interrupt` to a timed `sleep 5` and its timer, once the
        command is running, where both may dump core in a folder of their
        own; the timer's wait status, its lines after the command's line
        and its standard error."""
        def cores_allowed():
            hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
        command = "sh -c 'echo ready; exec sleep 5'"
        process = subprocess.Popen(
            DRIVER.command(f'-C"{command}"'), env=DRIVER.env,
            cwd=tempfile.mkdtemp(dir=DRIVER.home), preexec_fn=cores_allowed,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        first = process.stdout.readline().decode()
        self.assertEqual(f'Creating child process "{command}"\n', first)
        # The command's first line can come before the waiting line.
        started = {process.stdout.readline().decode() for _ in range(2)}
        self.assertEqual({WAITING + "\n", "ready\n"}, started)
        os.killpg(process.pid, interrupt)
        rest, errors = process.stdout.read(), process.stderr.read()
        if DRIVER.emulated:
            # qemu-user names the signal the program died of, and says "core
            # dumped" even where the core size limit let it write none.
            errors = re.sub(rb"qemu: uncaught target signal .*\n", b"", errors)
        _, status = os.waitpid(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        process.stdout.close()
        process.stderr.close()
        return status, rest.decode().splitlines(), errors

    def test_as_pid_1_an_interrupt_is_no_success(self):
        # pid 1 of a pid namespace cannot die by its own signal; it exits
        # with 128 + the signal number instead, as a shell reports it.
        skip_when_emulated(self, "pid 1")
        own_namespace = ["unshare", "--pid", "--fork"]
        if subprocess.run(own_namespace + ["true"], capture_output=True, timeout=60).returncode:
            skip_for_want_of(self, "no pid namespaces here")
        # The interrupt reaches the timer (pid 1) and the command, by name.
        typed = "sh -c 'kill -INT 1 \\$\\$'"
        done = run_for_lines(own_namespace + DRIVER.command(f'-C"{typed}"'),
                             DRIVER.env, DRIVER.eol)
        self.assertChildReport(done.stdout, typed.replace("\\$", "$"), [], 130)
        self.assertEqual(130, done.status)

    def test_ctrl_c_in_a_terminal_stops_the_script_unless_the_command_handles_it(self):
        # Ctrl+C is typed once the command says it is ready.
        cases = [
            # The command dies of Ctrl+C: the script must stop after the report.
            ("sh -c 'echo ready; exec sleep 5'", 130, False),
            # The command ignores Ctrl+C and ends by itself: the script goes on.
            ("sh -c 'trap \\\"\\\" INT; echo ready; sleep 1'", 0, True),
        ]
        for typed, code, goes_on in cases:
            with self.subTest(command=typed):
                script = os.path.join(DRIVER.home, "interrupted.sh")
                with open(script, "w") as text:
                    text.write(f'"$ZENTRAK" -C"{typed}"\necho script goes on\n')
                try:
                    output, status = run_in_terminal(["bash", script],
                                                     DRIVER.env, after="ready")
                except OSError as error:  # no terminals on this machine
                    skip_for_want_of(self, f"no pseudo-terminal: {error}")
                lines = [line.replace("^C", "") for line in output.splitlines()]
                self.assertIn(exit_line(code), lines)
                self.assertTrue(any(ELAPSED.fullmatch(line) for line in lines),
                                lines)
                self.assertEqual(goes_on, "script goes on" in lines, lines)
                if goes_on:
                    self.assertEqual(0, os.waitstatus_to_exitcode(status))
                else:
                    self.assertEqual(-signal.SIGINT,
                                     os.waitstatus_to_exitcode(status))


def write_program(folder, name, content):
    path = os.path.join(folder, name)
    with open(path, "wb") as program:
        program.write(content)
    os.chmod(path, 0o755)


def program_with_a_missing_loader():
    """This system's `true` with its loader renamed to one that is missing;
    None where it names no loader."""
    with open(shutil.which("true"), "rb") as program:
        content = program.read()
    match = re.search(rb"/lib[^\0]*/ld-[^\0]*\0", content)
    if not match:
        return None
    missing = b"/nonexistent"[:len(match[0]) - 1].ljust(len(match[0]) - 1, b"x")
    return content[:match.start()] + missing + content[match.end() - 1:]


def fill_pipe(fd):
    """Writes to the non-blocking `fd` until the pipe is full; the count."""
    count = 0
    for chunk in (4096, 1):
        while True:
            try:
                count += os.write(fd, b"x" * chunk)
            except BlockingIOError:
                break
    return count


def read_until_closed(fd, timeout=60):
    """What `fd` gives until every writer has closed it; fails the read after
    `timeout` seconds."""
    data = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                return b"".join(data)
            data.append(chunk)
    raise AssertionError(f"the writers of {fd} never closed it")


def read_to_end(fd):
    data = []
    while chunk := os.read(fd, 65536):
        data.append(chunk)
    return b"".join(data)


def run_in_terminal(command, env, after, timeout=20):
    """Runs `command` on a new terminal and types Ctrl+C there once `after`
    has appeared; the terminal's output (LF line ends) and the wait status."""
    pid, terminal = pty.fork()
    if pid == 0:
        try:
            os.execvpe(command[0], command, env)
        finally:
            os._exit(127)
    output = b""
    interrupted = False
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([terminal], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(terminal, 4096)
            except OSError:  # EIO: every writer has gone
                break
            if not chunk:
                break
            output += chunk
        if not interrupted and f"\n{after}\r\n".encode() in output:
            os.write(terminal, b"\x03")
            interrupted = True
    else:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    os.close(terminal)
    return output.decode().replace("\r\n", "\n"), status


class ExampleScriptTest(ZentrakTestCase):
    def test_the_nightly_job_runs_in_its_interpreter(self):
        step3 = pick(per_system("sh -c 'echo step 3: packing; sleep 0.1'",
                                "cmd /c echo step 3: packing"))
        result = DRIVER.run_example(pick(per_system("nightly.sh", "nightly.bat")))
        self.assertLines([
            CLEARING, STARTING,
            "step 1: preparing", STOPPED, "", ELAPSED,
            "step 2: building", STOPPED, "", ELAPSED,
        ], result.stdout[:10], "the nightly job's laps")
        self.assertChildReport(result.stdout[10:16], step3, ["step 3: packing"], 0)
        self.assertLines([
            UNKNOWN, f"a bad argument gives status {DRIVER.rejected_status}",
            CLEARING,
        ], result.stdout[16:], "the nightly job's end")
        self.assertLines([UNKNOWN], result.stderr, "the nightly job's errors")
        first_lap, second_lap = (self.elapsed_of(result.stdout[i]) for i in (5, 9))
        self.assertGreaterEqual(second_lap, first_lap)
        self.assertFalse(DRIVER.key_exists())


    def test_the_result_recipe_ends_with_the_commands_exit_code(self):
        name, command, code = pick(per_system(
            ("result.sh", "sh -c 'echo built; exit 3'", 3),
            ("result.bat", "cmd /c echo built& exit 3", 3)))
        result = DRIVER.run_example(name, f'"{command}"')
        self.assertChildReport(result.stdout, command, ["built"], code)
        self.assertEqual(code, result.status)
        missing = pick(per_system((127, "'no-such-program-zentrak'"),
                                  (9009, '"no-such-program-zentrak"')))
        self.assertEqual(missing[0], DRIVER.run_example(name, missing[1]).status)
        # A job that times a step of its own: its own exit-code line comes
        # first, and the status is still the job's.
        job = pick(per_system(
            "sh -c '\"$ZENTRAK\" -Ctrue; exit 3'",
            "cmd /c C:\\zentrak-e2e\\Zentrak.exe -Chostname& exit 3"))
        self.assertEqual(3, DRIVER.run_example(name, f'"{job}"').status)

    def test_the_posix_recipes_run_in_sh(self):
        skip_unless_on(self, "posix", "POSIX recipes")
        quoting = DRIVER.run_example("quoting.sh")
        self.assertChildReport(
            quoting.stdout,
            """sh -c 'for f in *.log; do gzip -9 "$f"; done; ls'""",
            ["one.log.gz", "two words.log.gz"], 0)
        parallel = DRIVER.run_example("parallel.sh")
        self.assertEqual(0, parallel.status)
        laps = dict(line.split(": Elapsed time: ") for line in parallel.stdout)
        self.assertEqual(["long", "short"], sorted(laps))
        self.assertGreaterEqual(parse_elapsed(laps["short"]), 200)
        self.assertGreaterEqual(parse_elapsed(laps["long"]), 600)
        self.assertLess(parse_elapsed(laps["short"]), 600)
        DRIVER.run_example("result.sh", "true")
        self.assertEqual([], os.listdir(DRIVER.temporary_folder))

    def test_the_stale_mark_recipe_tells_a_mark_from_before_the_start(self):
        skip_unless_on(self, "posix", "POSIX recipes")
        DRIVER.run("-clear")
        self.assertEqual(["no start mark"], DRIVER.run_example("stale-mark.sh").stdout)
        DRIVER.run("-start")
        self.assertEqual(["the start mark is good"],
                         DRIVER.run_example("stale-mark.sh").stdout)
        with open("/proc/stat") as stat:
            booted = next(int(line.split()[1]) for line in stat
                          if line.startswith("btime "))
        os.utime(DRIVER.value_path(), (booted - 60, booted - 60))
        self.assertEqual(["the start mark is from before the last start of the system"],
                         DRIVER.run_example("stale-mark.sh").stdout)
        DRIVER.run("-clear")
        # A relative XDG_STATE_HOME counts for nothing, there as here.
        relative = dict(DRIVER.env, XDG_STATE_HOME="relative")
        DRIVER.run("-start", env=relative)
        self.assertEqual(["the start mark is good"],
                         DRIVER.run_example("stale-mark.sh", env=relative).stdout)
        DRIVER.run("-clear", env=relative)

    def test_the_record_recipe_reads_durations_median_and_failures(self):
        skip_unless_on(self, "posix", "POSIX recipes")
        require_tool(self, "jq")
        record = os.path.join(DRIVER.home, "durations.jsonl")
        if os.path.exists(record):
            os.remove(record)
        nightly = dict(DRIVER.env, ZENTRAK_RECORD=record, ZENTRAK_JOB="nightly")
        DRIVER.run("-clear")
        DRIVER.run("-stop", env=nightly)
        for command in ["true"] * 6 + ["sh -c 'exit 3'"] + ["true"] * 5:
            DRIVER.run(f'-C"{command}"', env=nightly)
        DRIVER.run('-C"false"', env=dict(nightly, ZENTRAK_JOB="other"))
        with open(record) as lines:
            runs = [json.loads(line) for line in lines]
        # A failure of eight days ago, in the middle of the file.
        old = dict(runs[7], exit_code=1, end="2000-01-01T00:00:00.000Z")
        with open(record, "w") as lines:
            for run in runs[:7] + [old] + runs[7:]:
                lines.write(json.dumps(run) + "\n")

        done = DRIVER.run_example("durations.sh", f"{record} nightly")
        self.assertEqual((0, []), (done.status, done.stderr))
        timed = [run for run in runs[:7] + [old] + runs[7:]
                 if run["name"] == "nightly" and run["elapsed_seconds"] is not None]
        out = done.stdout
        self.assertEqual("last durations (end, seconds):", out[0])
        self.assertEqual([(run["end"], run["elapsed_seconds"]) for run in timed[-5:]],
                         [(end, float(seconds)) for end, seconds in
                          (line.split() for line in out[1:6])])
        self.assertEqual("last run against the median of the ten before it:", out[6])
        before = sorted(run["elapsed_seconds"] for run in timed[-11:-1])
        self.assertEqual({"last": timed[-1]["elapsed_seconds"], "median": before[5]},
                         json.loads(out[7]))
        self.assertEqual("failed runs of the past week:", out[8])
        self.assertEqual([("stop", None), ("command", 3)],
                         [(run["route"], run["exit_code"])
                          for run in map(json.loads, out[9:])])

    def test_the_windows_recipe_runs_a_command_in_a_folder_with_a_space(self):
        skip_unless_on(self, "windows", "Windows recipes")
        result = DRIVER.run_example("spaces.bat")
        self.assertEqual(0, result.status)
        reports = [result.stdout[:6], result.stdout[6:]]
        self.assertChildReport(reports[0], "cmd /c job.cmd", ["the job ran"], 0)
        self.assertRegex(reports[1][0], r'Creating child process "cmd /c \S+job\.cmd"')
        self.assertChildReport(reports[1], reports[1][0][24:-1], ["the job ran"], 0)


class WindowsRegistryTest(ZentrakTestCase):
    """Registry shapes that only the Windows API can make."""

    SYSTEMS = ("windows",)

    def setUp(self):
        self.assertRun("-clear", [CLEARING])

    def test_clear_removes_every_shape_but_not_what_links_reach(self):
        victim = r"Software\ZentrakVictim"
        DRIVER.add_dword("HKCU\\" + victim, "keep", 1)
        key = r"Software\Varlo_Zentrak"
        shapes = {
            "link to another key": ["link", key + r"\Link", victim],
            "subkey named outside the ANSI code page": ["unicode", key],
            "subkeys named with a NUL": ["nul-names", key],
            "subkey that allows deletion only": ["delete-only",
                                                 key + r"\Locked"],
            "key that allows deletion only": ["delete-only", key],
            "chain deeper than the stack holds": ["chain", key, "8000"],
        }
        for name, arguments in shapes.items():
            with self.subTest(shape=name):
                self.assertRun("-start", [STARTING])
                DRIVER.windows_helper(*arguments)
                self.assertRun("-clear", [CLEARING])
                self.assertFalse(DRIVER.key_exists())
                self.assertStopFindsNoMark()
        self.assertEqual(1, DRIVER.read_dword("HKCU\\" + victim, "keep"))


class WindowsTextTest(ZentrakTestCase):
    """Commands beyond the ANSI code page run exactly as typed."""

    SYSTEMS = ("windows",)

    def setUp(self):
        self.folder = os.path.join(DRIVER.folder, "text")
        os.makedirs(self.folder, exist_ok=True)

    def tearDown(self):
        if DRIVER.system == "windows":
            shutil.rmtree(self.folder)

    def run_with_name(self, tail, name):
        """Runs `tail` through cmd.exe, with %NAME% standing for `name`."""
        return DRIVER.run(tail, env=dict(DRIVER.env, NAME=name))

    def test_the_command_runs_with_every_character_as_typed(self):
        # Through the ANSI code page, 日 became the wildcard ?, Ω the letter
        # O and the fullwidth ＂ a quote that ends the name.
        folder = r"C:\zentrak-e2e\text"
        cases = [
            ("日.txt", f"cmd /c del {folder}\\%NAME%",
             ["a.txt", "b.txt", "日.txt"], ["a.txt", "b.txt"]),
            ("Ωx.txt", f"cmd /c type nul > {folder}\\%NAME%", [], ["Ωx.txt"]),
            ("＂q＂.txt", f"cmd /c type nul > {folder}\\%NAME%", [],
             ["＂q＂.txt"]),
        ]
        for name, command, before, after in cases:
            with self.subTest(name=name):
                for file in os.listdir(self.folder):
                    os.remove(os.path.join(self.folder, file))
                for file in before:
                    open(os.path.join(self.folder, file), "w").close()
                result = self.run_with_name(f'-C"{command}"', name)
                self.assertEqual(([], 0), (result.stderr, result.status))
                self.assertEqual(exit_line(0), result.stdout[-3])
                self.assertEqual(sorted(after), sorted(os.listdir(self.folder)))

    def test_a_redirected_line_shows_no_look_alikes(self):
        # A character the ANSI code page lacks is a "?" in a log; a best-fit
        # look-alike such as " for ＂ would show a command that never ran.
        result = self.run_with_name('-C"cmd /c rem %NAME%"', "日Ω＂\u3000")
        self.assertEqual('Creating child process "cmd /c rem ????"',
                         result.stdout[0])

    def test_an_ideographic_space_separates_no_argument(self):
        result = self.run_with_name("%NAME%", "-stop\u3000-x")
        self.assertEqual(([UNKNOWN], [UNKNOWN], DRIVER.rejected_status),
                         (result.stdout, result.stderr, result.status))

    def test_a_console_shows_the_command_as_typed(self):
        # Under a terminal Wine gives the program a real console, which the
        # lines reach through WriteConsoleW and the terminal shows in UTF-8.
        exe = os.path.join(DRIVER.folder, "Zentrak.exe")
        done = subprocess.run(
            ["script", "-qc", f"wine '{exe}' '-Ccmd /c rem 日Ω'", "/dev/null"],
            env=DRIVER.env, stdin=subprocess.DEVNULL, capture_output=True,
            timeout=120, check=False)
        screen = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "",
                        done.stdout.decode("utf-8", "replace"))
        lines = [line.strip("\r") for line in screen.split("\n")]
        self.assertIn('Creating child process "cmd /c rem 日Ω"', lines)
        self.assertIn(exit_line(0), lines)


class WindowsCallerTest(ZentrakTestCase):
    """Streams only Windows has."""

    SYSTEMS = ("windows",)

    def test_ctrl_c_never_cuts_the_report(self):
        # The console hands Ctrl+C to each of its processes on its own, so
        # the timer's may come after the command has ended. Under a terminal
        # Wine gives the programs a real console.
        helper = r"C:\zentrak-e2e\windows_helper.exe"
        launch = (f"wine '{helper}' ctrl-c 'C:\\zentrak-e2e\\Zentrak.exe "
                  f"-C\"{helper} sleep 30000\"'; echo status=$?")
        for attempt in range(12):
            with self.subTest(attempt=attempt):
                done = subprocess.run(
                    ["script", "-qc", launch, "/dev/null"], env=DRIVER.env,
                    stdin=subprocess.DEVNULL, capture_output=True,
                    timeout=120, check=False)
                screen = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "",
                                done.stdout.decode("utf-8", "replace"))
                lines = [line.strip("\r") for line in screen.split("\n")]
                self.assertTrue(any(line.startswith("Exit code of child")
                                    for line in lines), lines)
                self.assertTrue(any(ELAPSED.fullmatch(line) for line in lines),
                                lines)
                self.assertIn("status=0", lines)

    def run_on_full_nowait_pipe(self, *linger):
        """The lines of a timed `sleep 100` whose output pipe has room for
        the first line only, and is drained once the command runs (after
        the waiting line has met it full), or `linger` ms after it slept;
        the elapsed milliseconds."""
        command = r"C:\zentrak-e2e\windows_helper.exe sleep 100"
        first_line = f'Creating child process "{command}"' + DRIVER.eol
        output = DRIVER.windows_helper(
            "nowait-pipe", str(len(first_line)),
            f'C:\\zentrak-e2e\\Zentrak.exe -C"{command}"', *linger)
        return self.assertChildReport(split_lines(output, DRIVER.eol), command,
                                      [], 0)

    def test_a_full_nowait_pipe_loses_no_line(self):
        # A full PIPE_NOWAIT pipe takes nothing and still reports success.
        self.run_on_full_nowait_pipe()

    def test_time_spent_on_a_blocked_output_is_not_counted(self):
        self.assertLess(self.run_on_full_nowait_pipe("2000"), 2000)


RECORD_KEYS = ["zentrak", "route", "name", "command", "start", "end",
               "elapsed_seconds", "exit_code", "signal", "user_seconds",
               "system_seconds", "max_rss_kib", "error", "host"]
BAD_JOB_NAME = ("Cannot write the textfile: ZENTRAK_JOB must be 1 to 64 of "
                "A-Z a-z 0-9 _ . -")
ISO_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")


def masked(lines):
    """Lines with elapsed times hidden: they differ by run."""
    return ["Elapsed time: #" if ELAPSED.fullmatch(line) else line
            for line in lines]


def run_started(command, env, tries=3):
    """Runs `command` until the program has started: under heavy load
    Wine's launcher now and then exits 1 without starting it (seen with
    every build of Zentrak, about once in 2,000 starts), where Zentrak
    itself always prints its first line."""
    for _ in range(tries):
        done = subprocess.run(command, env=env, capture_output=True,
                              timeout=120, check=False)
        if done.stdout or done.stderr or done.returncode != 1:
            return done
    return done


def cut_to_milliseconds(seconds_text):
    whole, _, fraction = seconds_text.partition(".")
    return int(whole) * 1000 + int((fraction + "000")[:3])


# What a job leaves in the textfile folder: its textfile and its lock file.
TEXTFILE_AND_LOCK = [".zentrak_nightly.prom.lock", "zentrak_nightly.prom"]


class ResultFilesCase(ZentrakTestCase):
    """A record and a textfile folder of the test's own, and readers of
    both."""

    def setUp(self):
        self.assertRun("-clear", [CLEARING])
        self.record, self.record_here = DRIVER.shared_path("record.jsonl")
        self.folder, self.folder_here = DRIVER.shared_path("textfiles")
        for path in (self.record_here, self.folder_here):
            shutil.rmtree(path, ignore_errors=True)
            if os.path.exists(path):
                os.remove(path)
        os.makedirs(self.folder_here)

    def run_with(self, tail, **settings):
        return DRIVER.run(tail, env=dict(DRIVER.env, **settings))

    def records(self):
        """The record's lines, each parsed; none when there is no file."""
        if not os.path.exists(self.record_here):
            return []
        with open(self.record_here, "rb") as record:
            data = record.read()
        self.assertTrue(data.endswith(b"\n") or not data, data)
        lines = data.split(b"\n")[:-1]
        parsed = [json.loads(line) for line in lines]
        for entry in parsed:
            self.assertEqual(RECORD_KEYS, list(entry))
        return parsed

    def all_settings(self):
        return {"ZENTRAK_RECORD": self.record,
                "ZENTRAK_TEXTFILE_DIR": self.folder, "ZENTRAK_JOB": "nightly"}

    def textfile(self, name="nightly"):
        with open(os.path.join(self.folder_here, f"zentrak_{name}.prom"),
                  "rb") as file:
            return file.read()

    def running_and_start(self):
        """The job's running gauge and last start, as its textfile says."""
        gauges = self.gauges()
        return (gauges["zentrak_job_running"],
                gauges["zentrak_last_start_timestamp_seconds"])

    def gauges(self, name="nightly"):
        """The textfile's samples of the job, by metric name."""
        pattern = re.compile(rf'^(\w+)\{{name="{name}"\}} (\S+)\r?$', re.M)
        return dict(pattern.findall(self.textfile(name).decode()))


class ResultTest(ResultFilesCase):
    """The record and the textfile that programs read, on both systems."""

    def test_the_console_is_the_same_with_the_settings(self):
        command = pick(per_system("sh -c 'exit 3'", "cmd /c exit 3"))
        tails = ["", "-start", "-stop", f'-C"{command}"', '-C"no-such-zentrak"',
                 "-x", "-clear", "-stop"]
        for tail in tails:
            with self.subTest(tail=tail):
                plain = DRIVER.run(tail)
                recorded = self.run_with(tail, **self.all_settings())
                self.assertEqual(
                    (masked(plain.stdout), plain.stderr, plain.status),
                    (masked(recorded.stdout), recorded.stderr,
                     recorded.status))

    def test_each_timing_writes_one_line_that_matches_its_report(self):
        command = pick(per_system("sh -c 'exit 3'", "cmd /c exit 3"))
        missing = "no-such-zentrak"
        for tail in ["-start", "-clear", "", "-x"]:
            self.run_with(tail, ZENTRAK_RECORD=self.record)
        self.assertEqual([], self.records())
        self.run_with("-stop", ZENTRAK_RECORD=self.record)  # no mark
        self.run_with("-start", ZENTRAK_RECORD=self.record)
        stop = self.run_with("-stop", ZENTRAK_RECORD=self.record,
                             ZENTRAK_JOB="lap")
        timed = self.run_with(f'-C"{command}"', ZENTRAK_RECORD=self.record)
        self.run_with(f'-C"{missing}"', ZENTRAK_RECORD=self.record)
        unmarked, stopped, ran, failed = self.records()
        self.assertEqual({"route": "stop", "elapsed_seconds": None,
                          "error": {"code": 2, "text": NO_MARK}},
                         {key: unmarked[key] for key in
                          ["route", "elapsed_seconds", "error"]})
        self.assertEqual({"zentrak": 1, "route": "stop", "name": "lap",
                          "command": None, "start": None, "exit_code": None,
                          "error": None},
                         {key: stopped[key] for key in
                          ["zentrak", "route", "name", "command", "start",
                           "exit_code", "error"]})
        self.assertEqual(self.elapsed_of(stop.stdout[-1]),
                         round(stopped["elapsed_seconds"] * 1000))
        self.assertEqual(("command", command, 3, None, None),
                         (ran["route"], ran["command"], ran["exit_code"],
                          ran["signal"], ran["error"]))
        with open(self.record_here, "rb") as record:
            elapsed_text = re.search(rb'"elapsed_seconds": ([-0-9.]+), "exit_code": 3',
                                     record.read())[1].decode()
        self.assertEqual(self.elapsed_of(timed.stdout[-1]),
                         cut_to_milliseconds(elapsed_text))
        self.assertEqual((None, None, 2), (failed["exit_code"],
                                           failed["elapsed_seconds"],
                                           failed["error"]["code"]))
        self.assertRegex(failed["error"]["text"], r"^\S.*\S$")
        for entry in (unmarked, stopped, ran, failed):
            self.assertTrue(ISO_TIME.fullmatch(entry["end"]), entry)
            self.assertTrue(entry["host"], entry)
        for entry in (ran, failed):
            self.assertTrue(ISO_TIME.fullmatch(entry["start"]), entry)
            self.assertLessEqual(entry["start"], entry["end"])

    def test_the_command_comes_back_exactly(self):
        if DRIVER.system == "posix":
            typed = b'true "q" \\b\n\t\x01 \xe6\x97\xa5 \xff'
            result = self.run_with('-C"$ODD"', ZENTRAK_RECORD=self.record,
                                   ODD=typed.decode("utf-8", "surrogateescape"))
        else:
            # A batch line can hold no line break, and its quotes would
            # group; the fullwidth quote is none.
            typed = "cmd /c rem \\b 日 Ω ＂".encode()
            result = self.run_with('-C"cmd /c rem %ODD%"',
                                   ZENTRAK_RECORD=self.record,
                                   ODD="\\b 日 Ω ＂")
        self.assertEqual(0, result.status)
        [entry] = self.records()
        self.assertEqual(typed, entry["command"].encode("utf-8", "surrogateescape"))

    def test_the_command_s_cpu_time_and_memory(self):
        if DRIVER.system == "windows":
            # Wine reports what its own bookkeeping holds: times in its
            # clock's steps, and a peak that is often 0, which is no figure.
            self.run_with('-C"cmd /c exit 0"', ZENTRAK_RECORD=self.record)
            [entry] = self.records()
            for key in ["user_seconds", "system_seconds"]:
                self.assertGreaterEqual(entry[key], 0)
            self.assertTrue(entry["max_rss_kib"] is None or
                            entry["max_rss_kib"] > 0, entry)
            return
        # Bounds on both sides: a figure in the wrong unit is far outside.
        burn = "import os\nwhile os.times().user < 0.3: pass\n"
        touch = "b = b'x' * (100 << 20)\n"
        for program, key, least, most in [(burn, "user_seconds", 0.3, 3.0),
                                          (touch, "max_rss_kib", 90_000, 200_000)]:
            with self.subTest(key=key):
                if os.path.exists(self.record_here):
                    os.remove(self.record_here)
                self.run_with('-C"python3 -c \\"$PROGRAM\\""',
                              ZENTRAK_RECORD=self.record, PROGRAM=program)
                [entry] = self.records()
                self.assertEqual(0, entry["exit_code"], entry)
                self.assertGreaterEqual(entry[key], least)
                self.assertLessEqual(entry[key], most)

    def test_concurrent_jobs_never_tear_a_line(self):
        # Lines longer than a pipe's atomic write, from 8 writers at once.
        self.run_with("-start")
        env = dict(DRIVER.env, ZENTRAK_RECORD=self.record,
                   ZENTRAK_JOB="x" * 5000)
        failures = []

        def stops():
            try:
                for _ in range(100):
                    done = run_started(DRIVER.direct_command("-stop"), env)
                    if done.returncode != 0 or done.stderr:
                        failures.append(done)
            except Exception as error:  # a thread's failure is the test's
                failures.append(error)

        workers = [threading.Thread(target=stops) for _ in range(8)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        self.assertEqual([], failures[:3])
        self.assertEqual(800, len(self.records()))

    def test_a_record_that_cannot_be_written_costs_one_line(self):
        command = pick(per_system("sh -c 'exit 3'", "cmd /c exit 3"))
        tail = f'-C"{command}"'
        plain = DRIVER.run(tail)
        missing, _ = DRIVER.shared_path(
            pick(per_system("no/record", "no\\record")))
        result = self.run_with(tail, ZENTRAK_RECORD=missing)
        self.assertEqual((masked(plain.stdout), plain.status),
                         (masked(result.stdout), result.status))
        self.assertLines([re.compile(re.escape(
            f"Cannot write the record to {missing}: ") + r"\S.*\S")],
            result.stderr, "the error line")

    def test_an_existing_record_is_only_appended_to(self):
        with open(self.record_here, "wb") as record:
            record.write(b'{"kept": 1}\n')
        self.run_with("-start")
        self.run_with("-stop", ZENTRAK_RECORD=self.record)
        with open(self.record_here, "rb") as record:
            lines = record.read().split(b"\n")
        self.assertEqual(b'{"kept": 1}', lines[0])
        self.assertEqual("stop", json.loads(lines[1])["route"])

    def test_the_textfile_keeps_the_last_success_and_passes_promtool(self):
        success, failure = pick(per_system(("true", "sh -c 'exit 3'"),
                                           ("cmd /c exit 0", "cmd /c exit 3")))
        settings = {"ZENTRAK_TEXTFILE_DIR": self.folder, "ZENTRAK_JOB": "nightly"}
        self.run_with(f'-C"{success}"', **settings)
        first = self.textfile()
        self.run_with(f'-C"{failure}"', **settings)
        second = self.textfile()
        last_success = re.compile(
            rb'^zentrak_last_success_timestamp_seconds\{name="nightly"\} (\S+)$',
            re.M)
        self.assertEqual(last_success.search(first)[1],
                         last_success.search(second)[1])
        self.assertIn(b'\nzentrak_last_run_success{name="nightly"} 0\n', second)
        self.assertIn(b'\nzentrak_last_run_exit_code{name="nightly"} 3\n', second)
        self.assertTrue(second.endswith(b"\n"))
        self.assertNotIn(b"\r", second)
        self.assertEqual(TEXTFILE_AND_LOCK, sorted(os.listdir(self.folder_here)))
        for text in (first, second):
            checked = subprocess.run(["promtool", "check", "metrics"],
                                     input=text, capture_output=True,
                                     timeout=60, check=False)
            self.assertEqual((0, b""), (checked.returncode, checked.stderr))

    def test_the_job_declares_its_limits_in_its_textfile(self):
        command = pick(per_system("true", "cmd /c exit 0"))
        ignored = ("{}={} is ignored: it takes a duration such as 900, 900s, "
                   "15m, 26h or 7d; {} holds")
        cases = [({}, ("93600", "21600"), []),
                 ({"ZENTRAK_MAX_AGE": "15m", "ZENTRAK_MAX_RUNTIME": "900"},
                  ("900", "900"), []),
                 ({"ZENTRAK_MAX_AGE": "7d", "ZENTRAK_MAX_RUNTIME": "90s"},
                  ("604800", "90"), []),
                 ({"ZENTRAK_MAX_AGE": "15 min", "ZENTRAK_MAX_RUNTIME": "0"},
                  ("93600", "21600"),
                  [ignored.format("ZENTRAK_MAX_AGE", "15 min", "26h"),
                   ignored.format("ZENTRAK_MAX_RUNTIME", "0", "6h")]),
                 ({"ZENTRAK_MAX_AGE": "", "ZENTRAK_MAX_RUNTIME": "1.5h"},
                  ("93600", "21600"),
                  [ignored.format("ZENTRAK_MAX_RUNTIME", "1.5h", "6h")])]
        self.assertRun("-start", [STARTING])
        for limits, published, errors in cases:
            with self.subTest(limits=limits):
                for tail in [f'-C"{command}"', "-stop"]:
                    result = self.run_with(tail, ZENTRAK_TEXTFILE_DIR=self.folder,
                                           ZENTRAK_JOB="nightly", **limits)
                    self.assertEqual(errors, result.stderr)
                    gauges = self.gauges()
                    self.assertEqual(published,
                                     (gauges["zentrak_job_max_age_seconds"],
                                      gauges["zentrak_job_max_runtime_seconds"]))

    def test_a_record_path_that_is_no_file_never_hangs(self):
        skip_unless_on(self, "posix", "FIFOs and /dev/stderr")
        fifo = os.path.join(DRIVER.home, "record-fifo")
        os.mkfifo(fifo)
        alone = self.run_with('-C"true"', ZENTRAK_RECORD=fifo)
        self.assertEqual(
            [f"Cannot write the record to {fifo}: No such device or address"],
            alone.stderr)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            read = self.run_with('-C"true"', ZENTRAK_RECORD=fifo)
            self.assertEqual("command", json.loads(os.read(reader, 65536))["route"])
        finally:
            os.close(reader)
        self.assertEqual([], read.stderr)
        to_stderr = self.run_with('-C"true"', ZENTRAK_RECORD="/dev/stderr")
        self.assertEqual("true", json.loads(to_stderr.stderr[0])["command"])

    def test_a_failed_textfile_write_leaves_the_last_file_whole(self):
        skip_unless_on(self, "posix", "a file size limit")
        env = dict(DRIVER.env, ZENTRAK_TEXTFILE_DIR=self.folder,
                   ZENTRAK_JOB="nightly")
        self.run_with('-C"true"', **env)
        before = self.textfile()
        failed = run_for_lines(DRIVER.command('-C"true"', "ulimit -f 0;"),
                               env, DRIVER.eol)
        path = os.path.join(self.folder, "zentrak_nightly.prom")
        # Once as the command starts, once as it ends.
        self.assertEqual(([f"Cannot write the record to {path}: File too large"] * 2, 0),
                         (failed.stderr, failed.status))
        self.assertEqual(before, self.textfile())
        self.assertEqual(TEXTFILE_AND_LOCK, sorted(os.listdir(self.folder_here)))

    def test_a_bad_job_name_writes_nothing(self):
        parent = os.path.dirname(self.folder_here)
        before = sorted(os.listdir(parent))
        command = pick(per_system("true", "cmd /c exit 0"))
        for settings in [{"ZENTRAK_JOB": "../x"}, {"ZENTRAK_JOB": "a b"},
                         {"ZENTRAK_JOB": ""}, {}]:
            with self.subTest(settings=settings):
                result = self.run_with(f'-C"{command}"',
                                       ZENTRAK_TEXTFILE_DIR=self.folder,
                                       **settings)
                self.assertEqual([BAD_JOB_NAME], result.stderr)
                self.assertEqual([], os.listdir(self.folder_here))
                self.assertEqual(before, sorted(os.listdir(parent)))


class FieldTest(ResultFilesCase):
    """The record and the textfile as jobs in the field assemble them: a job
    that runs Zentrak inside itself, cut lines, strict umasks, killed runs,
    inherited children, long paths, odd settings."""

    def settings(self, **more):
        return dict({"ZENTRAK_RECORD": self.record,
                     "ZENTRAK_TEXTFILE_DIR": self.folder,
                     "ZENTRAK_JOB": "nightly"}, **more)

    def test_a_job_that_times_its_own_steps_keeps_the_textfile_to_itself(self):
        # Its inner -stop and -C would each count as a success of the job.
        job = pick(per_system(
            "sh -c '\\$ZENTRAK -start; \\$ZENTRAK -stop; \\$ZENTRAK -Ctrue; exit 1'",
            # A quote would end the batch line's own; hostname needs none.
            "cmd /c C:\\zentrak-e2e\\Zentrak.exe -start& "
            "C:\\zentrak-e2e\\Zentrak.exe -stop& "
            "C:\\zentrak-e2e\\Zentrak.exe -Chostname& exit 1"))
        result = self.run_with(f'-C"{job}"', **self.settings())
        self.assertEqual(([], 0), (result.stderr, result.status))
        self.assertEqual(exit_line(1), result.stdout[-3])
        gauges = self.gauges()
        self.assertEqual(("0", "0", "1", "0"),
                         (gauges["zentrak_last_run_success"],
                          gauges["zentrak_last_success_timestamp_seconds"],
                          gauges["zentrak_last_run_exit_code"],
                          gauges["zentrak_job_running"]))
        # The steps still land in the record, under the job's name.
        records = self.records()
        self.assertEqual(["stop", "command", "command"],
                         [entry["route"] for entry in records])
        self.assertEqual(["nightly"] * 3, [entry["name"] for entry in records])
        self.assertEqual(1, records[-1]["exit_code"])

    def test_a_cut_record_line_never_swallows_the_next(self):
        cut = b'{"zentrak": 1, "route": "comm'
        with open(self.record_here, "wb") as record:
            record.write(cut)
        command = pick(per_system("true", "cmd /c exit 0"))
        self.run_with(f'-C"{command}"', ZENTRAK_RECORD=self.record)
        with open(self.record_here, "rb") as record:
            lines = record.read().split(b"\n")
        self.assertEqual([cut, b""], [lines[0], lines[-1]])
        self.assertEqual(command, json.loads(lines[1])["command"])

    def test_a_file_size_limit_is_named_and_its_cut_line_closed(self):
        skip_unless_on(self, "posix", "a file size limit")
        limited = run_for_lines(["prlimit", "--fsize=100", DRIVER.program,
                                 "-Ctrue"], dict(DRIVER.env, **self.settings()),
                                DRIVER.eol)
        self.assertIn(f"Cannot write the record to {self.record}: File too large",
                      limited.stderr)
        self.assertEqual(100, os.path.getsize(self.record_here))
        self.run_with('-C"true"', **self.settings())
        with open(self.record_here, "rb") as record:
            lines = record.read().split(b"\n")
        self.assertEqual(3, len(lines))
        self.assertEqual("true", json.loads(lines[1])["command"])

    def test_a_stop_during_the_append_waits_for_the_whole_line(self):
        skip_unless_on(self, "posix", "signals")
        skip_when_emulated(self, "ptrace")
        # The five console lines of -C, then the record's line, which the
        # signal interrupts before a byte is written.
        done = subprocess.run(
            ["strace", "-qq", "-o", "/dev/null", "-e", "trace=write",
             "-e", "inject=write:error=EINTR:signal=SIGTERM:when=6",
             DRIVER.program, "-Ctrue"],
            env=strace_env(ZENTRAK_RECORD=self.record), capture_output=True,
            timeout=60, check=False)
        self.assertEqual(-signal.SIGTERM, done.returncode, done.stderr)
        [entry] = self.records()
        self.assertEqual("true", entry["command"])

    def test_the_textfile_is_for_the_collector_to_read_whatever_the_umask(self):
        skip_unless_on(self, "posix", "file modes")
        path = os.path.join(self.folder_here, "zentrak_nightly.prom")
        env = dict(DRIVER.env, **self.settings())
        for mode_before in [None, 0o640]:
            with self.subTest(mode_before=mode_before):
                if mode_before is not None:
                    os.chmod(path, mode_before)
                done = run_for_lines(DRIVER.command('-C"true"', "umask 077;"),
                                     env, DRIVER.eol)
                self.assertEqual([], done.stderr)
                self.assertEqual(mode_before or 0o644,
                                 os.stat(path).st_mode & 0o777)
        # The record is the user's own file: the umask holds.
        self.assertEqual(0o600, os.stat(self.record_here).st_mode & 0o777)

    def test_temporary_files_that_killed_runs_left_are_swept(self):
        old = time.time() - 11 * 60
        names = {".zentrak_nightly.prom.0123456789abcdef.tmp": old,
                 ".zentrak_nightly.prom.fedcba9876543210.tmp": time.time(),
                 ".zentrak_other.prom.0123456789abcdef.tmp": old,
                 ".zentrak_nightly.prom.keep.tmp": old}
        for name, when in names.items():
            path = os.path.join(self.folder_here, name)
            open(path, "w").close()
            os.utime(path, (when, when))
        command = pick(per_system("true", "cmd /c exit 0"))
        result = self.run_with(f'-C"{command}"', **self.settings())
        self.assertEqual([], result.stderr)
        # The job's lock file is no temporary: it stays.
        self.assertEqual(sorted([*TEXTFILE_AND_LOCK, *list(names)[1:]]),
                         sorted(os.listdir(self.folder_here)))

    def test_a_stop_without_a_mark_is_a_failed_run(self):
        command = pick(per_system("true", "cmd /c exit 0"))
        self.run_with(f'-C"{command}"', **self.settings())
        succeeded = self.gauges()["zentrak_last_success_timestamp_seconds"]
        self.run_with("-stop", **self.settings())
        gauges = self.gauges()
        self.assertEqual(("0", succeeded),
                         (gauges["zentrak_last_run_success"],
                          gauges["zentrak_last_success_timestamp_seconds"]))
        self.assertNotIn("zentrak_last_run_duration_seconds", gauges)
        self.assertEqual({"code": 2, "text": NO_MARK}, self.records()[-1]["error"])

    def test_a_stop_that_reads_a_negative_time_is_a_failed_run(self):
        # A mark from before the system's present run (here an hour ahead of
        # the tick count) times nothing: the console shows what it reads.
        command = pick(per_system("true", "cmd /c exit 0"))
        self.run_with(f'-C"{command}"', **self.settings())
        succeeded = self.gauges()["zentrak_last_success_timestamp_seconds"]
        self.assertRun("-start", [STARTING])
        DRIVER.write_mark((DRIVER.read_mark() + 3_600_000) % 2**32)
        result = self.run_with("-stop", ZENTRAK_EXIT="command", **self.settings())
        self.assertEqual([STOPPED, ""], result.stdout[:2])
        self.assertLess(self.elapsed_of(result.stdout[2]), 0)
        self.assertEqual(1, result.status)
        gauges = self.gauges()
        self.assertEqual(("0", succeeded),
                         (gauges["zentrak_last_run_success"],
                          gauges["zentrak_last_success_timestamp_seconds"]))
        self.assertNotIn("zentrak_last_run_duration_seconds", gauges)
        entry = self.records()[-1]
        self.assertEqual((None, 0), (entry["elapsed_seconds"], entry["error"]["code"]))
        self.assertIn("negative time", entry["error"]["text"])

    def test_a_start_that_cannot_store_its_mark_removes_the_old_one(self):
        # The new mark's file meets a full disk; a later -stop must not time
        # from the old mark.
        skip_unless_on(self, "posix", "strace")
        skip_when_emulated(self, "ptrace")
        self.assertRun("-start", [STARTING])
        done = run_for_lines(
            ["strace", "-qq", "-o", "/dev/null",
             "-e", "inject=write:error=ENOSPC:when=2", DRIVER.program, "-start"],
            strace_env(), DRIVER.eol)
        self.assertEqual(([STARTING, CANNOT_WRITE], [CANNOT_WRITE]),
                         (done.stdout, done.stderr))
        self.assertStopFindsNoMark()

    def test_a_job_never_replaces_another_job_s_textfile(self):
        # On Windows "Nightly" reaches the file of "nightly"; elsewhere a
        # copy at the other name stands for a folder that ignores case.
        command = pick(per_system("true", "cmd /c exit 0"))
        self.run_with(f'-C"{command}"', **self.settings())
        before = self.textfile()
        other = os.path.join(self.folder_here, "zentrak_Nightly.prom")
        if DRIVER.system == "posix":
            shutil.copy(os.path.join(self.folder_here, "zentrak_nightly.prom"),
                        other)
        result = self.run_with(f'-C"{command}"',
                               **self.settings(ZENTRAK_JOB="Nightly"))
        path = self.folder + pick(per_system("/", "\\")) + "zentrak_Nightly.prom"
        refusal = (f'Cannot write the record to {path}: it holds the job '
                   '"nightly", not "Nightly"')
        self.assertEqual([refusal, refusal], result.stderr)
        self.assertEqual(before, self.textfile())
        if DRIVER.system == "posix":
            with open(other, "rb") as file:
                self.assertEqual(before, file.read())

    def test_a_job_that_fills_the_textfile_s_disk_is_no_success(self):
        # The textfile folder is a 64 KiB tmpfs of the test's own, which the
        # second run's command fills before it fails.
        skip_unless_on(self, "posix", "tmpfs")
        folder = tempfile.mkdtemp(dir=DRIVER.home)
        script = r"""
            mount -t tmpfs -o size=64k zentrak-test "$1" || exit 90
            export ZENTRAK_TEXTFILE_DIR="$1" ZENTRAK_JOB=nightly
            "$ZENTRAK" -Ctrue
            "$ZENTRAK" -C"sh -c 'cat /dev/zero >$1/filler; exit 1'"
            cat "$1/zentrak_nightly.prom"
            echo ---
            "$ZENTRAK" -C"rm $1/filler"
            cat "$1/zentrak_nightly.prom"
        """
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             script, "sh", folder], env=DRIVER.env, capture_output=True,
            text=True, timeout=120, check=False)
        if done.returncode == 90:
            skip_for_want_of(self, f"no tmpfs of its own: {done.stderr}")
        pattern = re.compile(r'^(\w+)\{name="nightly"\} (\S+)$', re.M)
        filled, freed = (dict(pattern.findall(part))
                         for part in done.stdout.split("---\n"))
        self.assertEqual(("0", "0"), (filled["zentrak_job_running"],
                                      filled["zentrak_last_run_success"]),
                         done.stderr)
        self.assertNotEqual("0", filled["zentrak_last_success_timestamp_seconds"])
        self.assertEqual(("0", "1"), (freed["zentrak_job_running"],
                                      freed["zentrak_last_run_success"]))

    def test_a_cut_line_of_a_large_textfile_is_never_read(self):
        # The read stops at 64 KiB, inside the last success's number.
        limit = 64 * 1024
        sample = 'zentrak_last_success_timestamp_seconds{name="nightly"} '
        padding = limit - len(sample) - 5
        text = ("#" * 99 + "\n") * (padding // 100) + "#" * (padding % 100 - 1) + "\n"
        with open(os.path.join(self.folder_here, "zentrak_nightly.prom"), "w",
                  newline="") as file:
            file.write(text + sample + "1797400000.000\n")
        command = pick(per_system("sh -c 'exit 3'", "cmd /c exit 3"))
        self.run_with(f'-C"{command}"', **self.settings())
        self.assertIn(self.gauges()["zentrak_last_success_timestamp_seconds"],
                      ["0", "1797400000.000"])

    def test_a_textfile_saved_with_cr_lf_keeps_its_last_success(self):
        success, failure = pick(per_system(("true", "sh -c 'exit 3'"),
                                           ("cmd /c exit 0", "cmd /c exit 3")))
        self.run_with(f'-C"{success}"', **self.settings())
        succeeded = self.gauges()["zentrak_last_success_timestamp_seconds"]
        path = os.path.join(self.folder_here, "zentrak_nightly.prom")
        with open(path, "rb") as text:
            saved = text.read().replace(b"\n", b"\r\n")
        with open(path, "wb") as text:
            text.write(saved)
        self.run_with(f'-C"{failure}"', **self.settings())
        self.assertEqual(succeeded,
                         self.gauges()["zentrak_last_success_timestamp_seconds"])

    def test_a_long_folder_path_keeps_the_last_success(self):
        # The folder's path fits PATH_MAX; the file's full path does not.
        skip_unless_on(self, "posix", "PATH_MAX")
        folder = self.folder_here
        while len(folder) < 4080:
            folder = os.path.join(folder, "d" * min(200, 4085 - len(folder)))
        os.makedirs(folder)
        self.assertLess(len(folder), 4096)
        env = dict(self.settings(), ZENTRAK_TEXTFILE_DIR=folder)
        folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, folder_fd)

        def last_success():
            fd = os.open("zentrak_nightly.prom", os.O_RDONLY, dir_fd=folder_fd)
            with open(fd, "rb") as text:
                return re.search(rb"^zentrak_last_success\S+ (\S+)$",
                                 text.read(), re.M)[1]

        self.run_with('-C"true"', **env)
        succeeded = last_success()
        failed = self.run_with("-C\"sh -c 'exit 3'\"", **env)
        self.assertEqual([], failed.stderr)
        self.assertEqual(succeeded, last_success())

    def test_an_error_line_stays_one_line_whatever_the_path_holds(self):
        skip_unless_on(self, "posix", "control characters in paths")
        # U+009B, C2 9B in UTF-8, is a CSI to many terminals, as ESC [ is.
        record = os.path.join(DRIVER.home, "no\nsuch\x1b[31m\u009b1m", "record")
        result = self.run_with('-C"true"', ZENTRAK_RECORD=record)
        escaped = (record.replace("\n", "\\n").replace("\x1b", "\\x1b")
                   .replace("\u009b", "\\xc2\\x9b"))
        self.assertEqual(
            [f"Cannot write the record to {escaped}: No such file or directory"],
            result.stderr)

    def test_an_empty_job_name_is_no_name(self):
        command = pick(per_system("true", "cmd /c exit 0"))
        self.run_with(f'-C"{command}"', ZENTRAK_RECORD=self.record,
                      ZENTRAK_JOB="")
        self.assertEqual([None], [entry["name"] for entry in self.records()])

    def test_an_inherited_child_does_not_end_the_commands_time(self):
        # A shell that exec'd the timer leaves its background job to it. The
        # job ends a second after the command, while the timer is held up on
        # its output; that end is not the command's.
        skip_unless_on(self, "posix", "inherited children")
        reader, writer = os.pipe()
        told_reader, told_writer = os.pipe()
        first_line = b'Creating child process "true"\n'
        capacity = fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, os.sysconf("SC_PAGE_SIZE"))
        os.write(writer, b"x" * (capacity - len(first_line)))
        script = (f'(sleep 1; echo $BASHPID >&{told_writer}) & '
                  'exec "$ZENTRAK" -Ctrue')
        try:
            process = subprocess.Popen(
                ["bash", "-c", script], env=DRIVER.env, stdout=writer,
                stderr=subprocess.PIPE, pass_fds=(told_writer,))
        finally:
            os.close(writer)
            os.close(told_writer)
        job = int(os.read(told_reader, 100))
        os.close(told_reader)
        wait_for_zombie(job)
        output = read_to_end(reader)
        os.close(reader)
        self.assertEqual(b"", process.stderr.read())
        self.assertEqual(0, process.wait(timeout=60))
        process.stderr.close()
        lines = split_lines(output[capacity - len(first_line):], "\n")
        self.assertLess(self.assertChildReport(lines, "true", [], 0), 1000)


def wait_for_zombie(pid, timeout=60):
    """Waits until the process `pid` has ended and is not yet reaped."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as stat:
            if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                return
        time.sleep(0.01)
    raise AssertionError(f"process {pid} never ended")


class AssembledRecipeTest(ResultFilesCase):
    """The recipes as a user puts them together from the README: the quick
    start's job scheduled as the cron line or the Windows task says, feeding
    the textfile that the alert rules read."""

    def job_with_a_failing_step(self, step, failing):
        """The quick-start job with its line `step` replaced by `failing`;
        its path as the scheduler names it."""
        name = pick(per_system("nightly.sh", "nightly.bat"))
        with open(EXAMPLES / name, "rb") as job:
            text = job.read()
        self.assertIn(step.encode(), text)
        path, here = DRIVER.shared_path(f"failing-{name}")
        with open(here, "wb") as job:
            job.write(text.replace(step.encode(), failing.encode(), 1))
        os.chmod(here, 0o755)
        return path

    def scheduled(self, job):
        """Runs `job` as the scheduler would: cron's line with cron's bare
        environment and a PATH line that finds zentrak, or the task's
        command line; its status and the job's textfile gauges after it."""
        if DRIVER.system == "posix":
            programs = tempfile.mkdtemp(dir=DRIVER.home)
            os.symlink(DRIVER.program, os.path.join(programs, "zentrak"))
            cron = {"PATH": f"{programs}:/usr/bin:/bin", "SHELL": "/bin/sh",
                    "HOME": DRIVER.home, "LOGNAME": "root"}
            line = (f"ZENTRAK_EXIT=command ZENTRAK_JOB=nightly "
                    f"ZENTRAK_TEXTFILE_DIR={self.folder} "
                    f'zentrak -C"{job}" >>{self.folder}/../nightly.log 2>&1')
            status = subprocess.run(["/bin/sh", "-c", line], env=cron,
                                    timeout=120, check=False).returncode
        else:
            # The task's command line; in quotes here, where the batch
            # file's own cmd.exe would split it at &&. Zentrak.exe is on
            # the machine's PATH, as the readme says.
            status = DRIVER.run_line(
                f'cmd /c "set ZENTRAK_EXIT=command&& set ZENTRAK_JOB=nightly&& '
                f'set ZENTRAK_TEXTFILE_DIR={self.folder}&& '
                f'C:\\zentrak-e2e\\Zentrak.exe -C{job}"',
                env=dict(DRIVER.env, WINEPATH="C:\\zentrak-e2e")).status
        return status, self.gauges()

    def test_a_scheduled_job_fails_with_its_failing_step(self):
        examples = pick(per_system(str(EXAMPLES / "nightly.sh"),
                                   "C:\\zentrak-e2e\\nightly.bat"))
        if DRIVER.system == "windows":
            shutil.copy(EXAMPLES / "nightly.bat", DRIVER.folder)
        status, succeeded = self.scheduled(examples)
        self.assertEqual((0, "1", "0"),
                         (status, succeeded["zentrak_last_run_success"],
                          succeeded["zentrak_job_running"]))
        # A plain step, a step timed with -C, a step killed by a signal.
        failing = per_system(
            [("sleep 0.2\n", "false\n", 1),
             ("sleep 0.1'", "exit 4'", 4),
             ("sleep 0.3\n", "sh -c 'kill -KILL $$'\n", 128 + 9)],
            [('"%ZENTRAK%" -stop\r\n', "cmd /c exit 3\r\n", 3),
             ("cmd /c echo step 3: packing", "cmd /c exit 4", 4)])
        for step, replacement, code in pick(failing):
            with self.subTest(step=replacement):
                status, failed = self.scheduled(
                    self.job_with_a_failing_step(step, replacement))
                self.assertEqual((code, "0", str(code), "0"),
                                 (status, failed["zentrak_last_run_success"],
                                  failed["zentrak_last_run_exit_code"],
                                  failed["zentrak_job_running"]))
                self.assertEqual(succeeded["zentrak_last_success_timestamp_seconds"],
                                 failed["zentrak_last_success_timestamp_seconds"])
        self.assertEqual(TEXTFILE_AND_LOCK, sorted(os.listdir(self.folder_here)))

    def test_the_examples_run_under_strict_shells(self):
        skip_unless_on(self, "posix", "POSIX shells")
        env = {key: value for key, value in DRIVER.env.items()
               if key != "XDG_STATE_HOME"}
        for shell, example, last in [("sh -u", "stale-mark.sh", None),
                                     ("bash -e", "nightly.sh", CLEARING)]:
            with self.subTest(example=example):
                done = run_for_lines(
                    [*shell.split(), str(EXAMPLES / example)], env, DRIVER.eol)
                self.assertEqual((0, []), (done.status, done.stderr[1:]))
                if last:
                    self.assertEqual(last, done.stdout[-1])


class WindowsResultTest(ResultFilesCase):
    """The results where Windows differs: a job object for the command's
    tree, readers and locks of other programs on the files."""

    SYSTEMS = ("windows",)

    def helper_holding(self, *arguments, said):
        """windows_helper started with `arguments`, once it has said `said`;
        stopped at the end of the test."""
        helper = subprocess.Popen(["wine", DRIVER.helper, *arguments],
                                  env=DRIVER.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)

        def stop():
            helper.kill()
            helper.wait(timeout=60)
            helper.stdout.close()

        self.addCleanup(stop)
        self.assertEqual(said, helper.stdout.readline().decode().strip())
        return helper

    def test_the_command_runs_in_a_job_that_it_may_leave(self):
        command = r"C:\zentrak-e2e\windows_helper.exe job"
        result = self.run_with(f'-C"{command}"')
        self.assertChildReport(result.stdout, command,
                               ["in job: yes", "breakaway: yes"], 0)

    def test_a_reader_that_shares_no_deletion_only_delays_the_textfile(self):
        # As windows_exporter's Go reader opens it, across the start and the
        # end of a failing run.
        settings = {"ZENTRAK_TEXTFILE_DIR": self.folder, "ZENTRAK_JOB": "nightly"}
        self.run_with('-C"cmd /c exit 0"', **settings)
        textfile = f"{self.folder}\\zentrak_nightly.prom"
        self.helper_holding("hold", textfile, "1500", said="held")
        result = self.run_with('-C"cmd /c exit 3"', **settings)
        self.assertEqual([], result.stderr)
        self.assertEqual("0", self.gauges()["zentrak_last_run_success"])

    def test_the_job_runs_while_another_run_of_it_is_alive(self):
        # A run that ends while an earlier one still runs: the job runs.
        settings = {"ZENTRAK_TEXTFILE_DIR": self.folder, "ZENTRAK_JOB": "nightly"}
        go = os.path.join(DRIVER.folder, "go")
        if os.path.exists(go):
            os.remove(go)
        with open(os.path.join(DRIVER.folder, "wait.bat"), "w",
                  newline="\r\n") as batch:
            batch.write("@echo off\necho ready\n:wait\n"
                        "if exist C:\\zentrak-e2e\\go exit /b 0\n"
                        "ping -n 2 127.0.0.1 >nul\ngoto wait\n")
        first = subprocess.Popen(
            DRIVER.direct_command(r"-Ccmd /c C:\zentrak-e2e\wait.bat"),
            env=dict(DRIVER.env, **settings), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.addCleanup(lambda: first.kill() if first.poll() is None else None)
        lines = []
        while "ready" not in lines:
            line = first.stdout.readline().decode()
            self.assertTrue(line, f"the command never got ready: {lines}")
            lines.append(line.strip())
        self.run_with('-C"cmd /c exit 0"', **settings)
        self.assertEqual("1", self.gauges()["zentrak_job_running"])
        open(go, "w").close()
        first.communicate(timeout=120)
        self.assertEqual("0", self.gauges()["zentrak_job_running"])

    def test_readers_and_locks_delay_a_write_and_then_cost_one_line(self):
        # As .NET's File.OpenRead and Get-Content hold a file (sharing
        # reading alone), briefly and for longer than any write waits.
        command = '-C"cmd /c exit 0"'
        textfile = f"{self.folder}\\zentrak_nightly.prom"
        settings = {"ZENTRAK_RECORD": self.record,
                    "ZENTRAK_TEXTFILE_DIR": self.folder, "ZENTRAK_JOB": "nightly"}
        self.run_with(command, **settings)
        cases = [("record", self.record, 1500, 0), ("record", self.record, 40000, 1),
                 ("textfile", textfile, 1500, 0), ("textfile", textfile, 40000, 2)]
        for what, path, milliseconds, lines in cases:
            with self.subTest(what=what, milliseconds=milliseconds):
                records = len(self.records())
                before = self.textfile()
                helper = self.helper_holding("read-hold", path, str(milliseconds),
                                             said="held")
                result = self.run_with(command, **settings)
                failed = re.compile(re.escape(f"Cannot write the record to {path}: ")
                                    + r"\S.*\S")
                self.assertLines([failed] * lines, result.stderr, "the error lines")
                written = (len(self.records()) > records, self.textfile() != before)
                self.assertEqual((what != "record" or lines == 0,
                                  what != "textfile" or lines == 0), written)
                helper.kill()
                helper.wait(timeout=60)

    def test_a_refusal_is_one_error_line_for_each_write(self):
        os.makedirs(os.path.join(self.folder_here, "zentrak_nightly.prom"))
        result = self.run_with('-C"cmd /c exit 0"', ZENTRAK_TEXTFILE_DIR=self.folder,
                               ZENTRAK_JOB="nightly")
        path = f"{self.folder}\\zentrak_nightly.prom"
        self.assertLines([re.compile(re.escape(f"Cannot write the record to {path}: ")
                                     + r"\S.*\S")] * 2, result.stderr, "the error lines")
        self.assertTrue(os.path.isdir(os.path.join(self.folder_here,
                                                   "zentrak_nightly.prom")))

    def test_the_textfile_folder_is_the_one_windows_resolves(self):
        inside = os.path.join(self.folder_here, "inside")
        os.makedirs(inside)
        cases = [(f"{self.folder}  ", self.folder_here, ""),
                 (f"{self.folder}\\inside. ", inside, ""),
                 (f"\\\\?\\{self.folder}\\", self.folder_here, ""),
                 ("C:", inside, f"cd /d {self.folder}\\inside&& "),
                 ("inside", inside, f"cd /d {self.folder}&& ")]
        for spelled, lands, change in cases:
            with self.subTest(folder=spelled):
                for folder in (self.folder_here, inside):
                    for name in os.listdir(folder):
                        if name != "inside":
                            os.remove(os.path.join(folder, name))
                result = DRIVER.run_line(
                    f'{change}C:\\zentrak-e2e\\Zentrak.exe -C"cmd /c exit 0"',
                    env=dict(DRIVER.env, ZENTRAK_TEXTFILE_DIR=spelled,
                             ZENTRAK_JOB="nightly"))
                self.assertEqual([], result.stderr)
                self.assertIn("zentrak_nightly.prom", os.listdir(lands))

    def test_a_device_name_is_no_record(self):
        for name in ["aux.jsonl", "nul", "COM1"]:
            with self.subTest(name=name):
                path = f"{self.folder}\\{name}"
                result = self.run_with('-C"cmd /c exit 0"', ZENTRAK_RECORD=path)
                self.assertChildReport(result.stdout, "cmd /c exit 0", [], 0)
                self.assertLines([re.compile(re.escape(
                    f"Cannot write the record to {path}: ") + r"\S.*\S")],
                    result.stderr, "the error line")

    def test_a_file_that_is_no_program_is_named_in_its_error(self):
        path, here = DRIVER.shared_path("bad.exe")
        with open(here, "wb") as program:
            program.write(b"MZ, but no program")
        result = self.run_with(f'-C"{path} /x"', ZENTRAK_RECORD=self.record)
        text = f"Bad EXE format for {path}."
        self.assertEqual([f'Execution error: Cannot create process for "{path} /x"',
                          f"Error 193:{text}", ""], result.stderr)
        self.assertEqual({"code": 193, "text": text}, self.records()[0]["error"])

    def test_a_locked_record_costs_one_line_long_before_the_lock_ends(self):
        # Another program holds a lock over the whole file; the report comes
        # back, with one error line, long before the lock ends.
        self.helper_holding("lock", self.record, "40000", said="locked")
        result = self.run_with('-C"cmd /c exit 0"', ZENTRAK_RECORD=self.record)
        self.assertChildReport(result.stdout, "cmd /c exit 0", [], 0)
        # A timer that waited for the lock would have written the record
        # once it ended, with no error line.
        self.assertLines([re.compile(re.escape(
            f"Cannot write the record to {self.record}: ") + r"\S.*\S")],
            result.stderr, "the error line")


# A command that counts the stops and interrupts it gets (child_probe.py).
COUNT_SIGNALS = f"python3 {CHILD_PROBE} count-signals"
PID_NAMESPACE = ["unshare", "--pid", "--fork", "--mount-proc"]


def require_pid_namespace(test):
    """Skips `test` under the emulator or where this machine gives no pid
    namespace; Zentrak runs as pid 1 behind PID_NAMESPACE then."""
    skip_when_emulated(test, "pid 1")
    if subprocess.run(PID_NAMESPACE + ["true"], capture_output=True,
                      timeout=60).returncode:
        skip_for_want_of(test, "no pid namespaces here")


def first_child(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as ids:
        return int(ids.read().split()[0])


def wait_for_program(parent, timeout=60):
    """The pid of the first child of `parent` once it runs the program."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            child = first_child(parent)
            with open(f"/proc/{child}/cmdline", "rb") as cmdline:
                if os.path.basename(DRIVER.program).encode() in cmdline.read():
                    return child
        except (IndexError, OSError):
            pass
        time.sleep(0.01)
    raise AssertionError(f"{parent} never started the program")


def wait_for_state(pid, states, timeout=60):
    """Waits until the process `pid` is in one of `states` ("S": asleep, as
    in a blocked write); fails the wait after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as stat:
            if stat.read().rpartition(")")[2].split()[0] in states:
                return
        time.sleep(0.01)
    raise AssertionError(f"process {pid} never reached the states {states}")


class StopTest(ResultFilesCase):
    """A stop sent to the timer alone (timeout, a service manager, a
    container's end) reaches the command, and the run is still reported."""

    SYSTEMS = ("posix",)

    READY = "sh -c 'echo ready; exec sleep 300'"

    def settings(self):
        return dict(DRIVER.env, ZENTRAK_RECORD=self.record,
                    ZENTRAK_TEXTFILE_DIR=self.folder, ZENTRAK_JOB="nightly")

    def start(self, command, prefix=(), **options):
        """The timer running `command`, once the command says "ready". In a
        session of its own unless `options` say otherwise."""
        options.setdefault("start_new_session", True)
        # Unbuffered: a buffered readline() reads ahead, and what it held
        # back would be missing from finish()'s communicate().
        process = subprocess.Popen(
            [*prefix, DRIVER.program, f"-C{command}"], env=self.settings(),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, bufsize=0, **options)
        self.addCleanup(lambda: os.killpg(process.pid, signal.SIGKILL)
                        if process.poll() is None else None)
        lines = []
        while "ready" not in lines:
            line = process.stdout.readline().decode()
            self.assertTrue(line, f"the command never got ready: {lines}")
            lines.append(line.rstrip("\n"))
        return process, lines

    def finish(self, process, lines):
        """The timer's wait status, all its output lines and its errors."""
        rest, errors = process.communicate(timeout=60)
        return process.returncode, lines + rest.decode().splitlines(), errors

    def signals_counted(self, lines):
        [counted] = [line for line in lines if line.startswith("signals:")]
        return counted

    def test_one_stop_reaches_the_command_once(self):
        # Many programs take a second stop for "quit now, skip the cleanup".
        # Each way of stopping is tried several times: two stops sent close
        # together are now and then folded into one on the way.
        def timeout_stops(process):
            # GNU timeout stops its child, then its own process group.
            os.kill(process.pid, signal.SIGTERM)

        def a_member_stops_the_group(process):
            # A member that stays: one gone before the timer looks at it
            # cannot be placed in a group, and its stop is passed on.
            member = subprocess.Popen(
                [sys.executable, "-c",
                 "import os, signal, sys\n"
                 "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                 "os.kill(0, signal.SIGTERM)\n"
                 "sys.stdin.read()\n"],
                stdin=subprocess.PIPE, process_group=process.pid)
            self.addCleanup(member.wait, timeout=60)
            self.addCleanup(member.stdin.close)

        def a_stop_from_outside(process):
            os.kill(process.pid, signal.SIGTERM)

        rows = [
            ("timeout", ["timeout", "300"], {}, timeout_stops),
            ("kill 0 in the group", [], {"start_new_session": False,
                                         "process_group": 0},
             a_member_stops_the_group),
            ("kill PID from another group", [], {}, a_stop_from_outside),
        ]
        for label, prefix, options, stop in rows:
            for attempt in range(8):
                with self.subTest(row=label, attempt=attempt):
                    process, lines = self.start(COUNT_SIGNALS, prefix, **options)
                    stop(process)
                    _, lines, _ = self.finish(process, lines)
                    self.assertEqual(f"signals: {signal.SIGTERM:d}",
                                     self.signals_counted(lines))

    def test_ctrl_c_reaches_a_command_under_pid_1_once(self):
        # A container's pid 1 on a terminal (docker run -it): Ctrl+C goes to
        # the foreground process group, the command's too.
        require_pid_namespace(self)
        for attempt in range(8):
            with self.subTest(attempt=attempt):
                try:
                    output, _ = run_in_terminal(
                        PID_NAMESPACE + [DRIVER.program, f"-C{COUNT_SIGNALS}"],
                        DRIVER.env, after="ready")
                except OSError as error:  # no terminals on this machine
                    skip_for_want_of(self, f"no pseudo-terminal: {error}")
                lines = [line.replace("^C", "") for line in output.splitlines()]
                self.assertEqual(f"signals: {signal.SIGINT:d}",
                                 self.signals_counted(lines))

    def test_as_pid_1_orphans_are_reaped(self):
        # Left unreaped, the orphans of a job fill a container's pid limit.
        require_pid_namespace(self)
        command = f"python3 {CHILD_PROBE} orphans 50"
        done = run_for_lines(PID_NAMESPACE + [DRIVER.program, f"-C{command}"],
                             DRIVER.env, DRIVER.eol)
        self.assertChildReport(done.stdout, command, ["zombies: 0"], 0)

    def test_as_pid_1_a_stop_before_the_first_line_is_kept(self):
        # The first line meets a full pipe. pid 1 gets no signal it has no
        # handler for, so the handlers must be there before any output.
        require_pid_namespace(self)
        reader, writer = os.pipe()
        os.set_blocking(writer, False)
        fill_pipe(writer)
        os.set_blocking(writer, True)
        try:
            process = subprocess.Popen(
                PID_NAMESPACE + [DRIVER.program, "-Csleep 300"], env=DRIVER.env,
                stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.PIPE)
        finally:
            os.close(writer)
        self.addCleanup(os.close, reader)
        self.addCleanup(lambda: process.kill() if process.poll() is None else None)
        timer = wait_for_program(process.pid)
        wait_for_state(timer, "S")
        os.kill(timer, signal.SIGTERM)
        read_until_closed(reader)
        self.assertEqual(128 + signal.SIGTERM, process.wait(timeout=60))
        process.stderr.close()

    def test_a_stop_is_not_held_up_by_a_stalled_reader(self):
        # The reader of the report or of the record stops reading. Once a
        # stop has come, a write that stays blocked is given up within about
        # 2 s, the textfile still gets the run's end, and the timer ends by
        # the stop; the stop is never held off while the write waits.
        fifo = os.path.join(DRIVER.home, "record.fifo")
        if os.path.exists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo)
        fifo_reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, fifo_reader)
        fifo_writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        fill_pipe(fifo_writer)
        os.close(fifo_writer)
        settings = dict(self.settings(), ZENTRAK_RECORD=fifo)
        rows = [
            # The stop ends the command; the report meets the full output.
            ("output", self.READY),
            # The command ends by itself; the record meets the full FIFO.
            ("record", "echo ready"),
        ]
        for stalled, command in rows:
            with self.subTest(stalled=stalled):
                reader, writer = os.pipe()
                process = subprocess.Popen(
                    [DRIVER.program, "-C" + command], env=settings,
                    stdin=subprocess.DEVNULL, stdout=writer,
                    stderr=subprocess.DEVNULL, start_new_session=True)
                self.addCleanup(lambda p=process: p.kill() if p.poll() is None
                                else None)
                with os.fdopen(reader, "rb", buffering=0) as output:
                    lines = []
                    while "ready" not in lines:
                        lines.append(output.readline().decode().rstrip("\n"))
                    if stalled == "output":
                        os.set_blocking(writer, False)
                        fill_pipe(writer)
                    else:
                        while not ELAPSED.fullmatch(lines[-1]):
                            lines.append(output.readline().decode().rstrip("\n"))
                    os.close(writer)
                    wait_for_state(process.pid, "S")
                    os.kill(process.pid, signal.SIGTERM)
                    self.assertEqual(-signal.SIGTERM, process.wait(timeout=60))
                self.assertEqual("0", self.gauges()["zentrak_job_running"])

    def test_a_stop_reaches_the_command_and_the_run_is_reported(self):
        for stop in [signal.SIGTERM, signal.SIGHUP]:
            with self.subTest(signal=stop.name):
                process, lines = self.start(self.READY)
                process.send_signal(stop)
                status, lines, errors = self.finish(process, lines)
                self.assertEqual((-stop, b""), (status, errors))
                self.assertChildReport(lines, self.READY, ["ready"], 128 + stop)
                entry = self.records()[-1]
                self.assertEqual((128 + stop, stop),
                                 (entry["exit_code"], entry["signal"]))
                gauges = self.gauges()
                self.assertEqual(("0", "0"), (gauges["zentrak_last_run_success"],
                                              gauges["zentrak_job_running"]))

    def test_a_command_that_handles_the_stop_is_waited_for(self):
        command = ("sh -c 'trap \"echo got it; exit 0\" TERM; echo ready; "
                   "while :; do sleep 0.1; done'")
        process, lines = self.start(command)
        process.send_signal(signal.SIGTERM)
        status, lines, errors = self.finish(process, lines)
        self.assertEqual((-signal.SIGTERM, b""), (status, errors))
        self.assertChildReport(lines, command, ["ready", "got it"], 0)

    def test_timeout_stops_the_command_and_the_caller_sees_it(self):
        done = run_for_lines(["timeout", "1", DRIVER.program, "-Csleep 300"],
                             self.settings(), DRIVER.eol)
        self.assertEqual(124, done.status)
        self.assertChildReport(done.stdout, "sleep 300", [], 143)
        self.assertEqual(143, self.records()[-1]["exit_code"])

    def test_as_pid_1_a_stop_or_an_interrupt_is_passed_on(self):
        # As a container's first process, which nothing else stands behind.
        skip_when_emulated(self, "pid 1")
        own_namespace = ["unshare", "--pid", "--fork", "--mount-proc"]
        if subprocess.run(own_namespace + ["true"], capture_output=True,
                          timeout=60).returncode:
            skip_for_want_of(self, "no pid namespaces here")
        for stop in [signal.SIGTERM, signal.SIGINT]:
            with self.subTest(signal=stop.name):
                process, lines = self.start(self.READY, own_namespace)
                with open(f"/proc/{process.pid}/task/{process.pid}/children") as ids:
                    timer = int(ids.read().split()[0])
                os.kill(timer, stop)
                status, lines, errors = self.finish(process, lines)
                self.assertEqual((128 + stop, b""), (status, errors))
                self.assertChildReport(lines, self.READY, ["ready"], 128 + stop)

    def test_the_textfile_says_that_the_job_runs(self):
        DRIVER.run('-C"false"', env=self.settings())
        before = self.gauges()
        process, lines = self.start(self.READY)
        running = self.gauges()
        self.assertEqual("1", running.pop("zentrak_job_running"))
        started = running.pop("zentrak_last_start_timestamp_seconds")
        self.assertLess(float(before["zentrak_last_start_timestamp_seconds"]),
                        float(started))
        del before["zentrak_job_running"], before["zentrak_last_start_timestamp_seconds"]
        self.assertEqual(before, running, "the last run's gauges are kept")
        process.send_signal(signal.SIGTERM)
        self.finish(process, lines)
        self.assertEqual(("0", started), self.running_and_start())


class OverlapTest(ResultFilesCase):
    """Runs of one job that overlap, as cron starts them without waiting:
    the textfile says the job runs while any run of it is alive."""

    SYSTEMS = ("posix",)
    READY = StopTest.READY
    settings = StopTest.settings
    start = StopTest.start
    finish = StopTest.finish

    def test_the_job_runs_while_any_run_of_it_is_alive(self):
        first, first_lines = self.start(self.READY)
        DRIVER.run('-C"true"', env=self.settings())
        self.assertEqual("1", self.gauges()["zentrak_job_running"],
                         "a run that ended while the first one runs")
        second, second_lines = self.start(self.READY)
        started = self.gauges()["zentrak_last_start_timestamp_seconds"]
        first.send_signal(signal.SIGTERM)
        self.finish(first, first_lines)
        self.assertEqual(("1", started), self.running_and_start())
        second.send_signal(signal.SIGTERM)
        self.finish(second, second_lines)
        self.assertEqual(("0", started), self.running_and_start())

    def test_a_success_is_never_lost_to_a_failure_that_ends_beside_it(self):
        # Each round a success and a failure end at the same moment; the
        # textfile must keep the success's time whichever writes last.
        runs = int(os.environ.get("ZENTRAK_HAMMER_RUNS", "25"))
        settings = self.settings()
        for round_number in range(runs):
            with self.subTest(round=round_number):
                pair = [subprocess.Popen(DRIVER.command(f'-C"{command}"'),
                                         env=settings, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                        for command in ("true", "false")]
                for process in pair:
                    process.wait(timeout=60)
                gauges = self.gauges()
                self.assertNotEqual("0", gauges["zentrak_last_success_timestamp_seconds"])
                self.assertEqual("0", gauges["zentrak_job_running"])
                os.remove(os.path.join(self.folder_here, "zentrak_nightly.prom"))


class ExitStatusTest(ZentrakTestCase):
    """ZENTRAK_EXIT=command: the status of what was timed, for callers that
    stop on a failure."""

    def run_asking(self, tail, value="command", env=None):
        return DRIVER.run(tail, env=dict(env or DRIVER.env, ZENTRAK_EXIT=value))

    def test_the_status_is_that_of_what_was_timed(self):
        DRIVER.run("-clear")
        not_runnable = os.path.join(getattr(DRIVER, "home", ""), "not-runnable")
        if DRIVER.system == "posix":
            open(not_runnable, "w").close()
        cases = [
            ("-stop", 1),  # no mark
            ("-start", 0),
            ("-stop", 0),
            ("-clear", 0),
            ("", 0),
            ("-x", DRIVER.rejected_status),
            *pick(per_system(
                [("-C\"sh -c 'exit 3'\"", 3),
                 ("-C\"sh -c 'kill -KILL \\$\\$'\"", 137),
                 # Under an emulator every failed start looks like a
                 # command that exited with 127 (EMULATOR_CANNOT).
                 *([] if DRIVER.emulated else
                   [('-C"no-such-zentrak"', 127), (f'-C"{not_runnable}"', 126)]),
                 # An empty program word is not found, as execvp has it.
                 ("-C\"'' x\"", 127),
                 ('-C"true"', 0)],
                [('-C"cmd /c exit 3"', 3),
                 # cmd.exe shows the 32-bit code as a signed number.
                 ('-C"cmd /c exit -1073741819"', -1073741819),
                 ('-C"no-such-zentrak"', 9009),
                 ('-C"cmd /c exit 0"', 0)])),
        ]
        for tail, status in cases:
            with self.subTest(tail=tail):
                asked = self.run_asking(tail)
                plain = DRIVER.run(tail)
                self.assertEqual(status, asked.status)
                self.assertEqual((masked(plain.stdout), plain.stderr),
                                 (masked(asked.stdout), asked.stderr))

    def test_a_start_that_cannot_store_its_mark_fails(self):
        skip_unless_on(self, "posix", "a store that cannot be written")
        not_a_folder = os.path.join(DRIVER.home, "a-file")
        open(not_a_folder, "w").close()
        result = self.run_asking("-start", env=dict(DRIVER.env,
                                                    XDG_STATE_HOME=not_a_folder))
        self.assertEqual(([STARTING, CANNOT_WRITE], 1),
                         (result.stdout, result.status))

    def test_any_other_value_is_ignored_with_one_line(self):
        command = pick(per_system("sh -c 'exit 3'", "cmd /c exit 3"))
        result = self.run_asking(f'-C"{command}"', value="yes")
        self.assertEqual(0, result.status)
        self.assertEqual(['ZENTRAK_EXIT=yes is ignored: the one value it takes '
                          'is "command"'], result.stderr)

    def test_a_strict_shell_stops_at_a_failing_command(self):
        skip_unless_on(self, "posix", "bash")
        script = ('"$ZENTRAK" -C"sh -c \'exit 3\'" | cat; echo went on')
        done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script],
                              env=dict(DRIVER.env, ZENTRAK_EXIT="command"),
                              capture_output=True, timeout=60, check=False)
        self.assertEqual(3, done.returncode)
        self.assertNotIn(b"went on", done.stdout)


def require_tool(test, name):
    """Skips `test` when the program `name` is not installed (see
    skip_for_want_of)."""
    if not shutil.which(name):
        skip_for_want_of(test, f"{name} is not installed "
                               "(scripts/test.sh installs it)")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def serve(test, command, url):
    """Starts the server `command` for the length of `test`, once `url`
    answers; the process."""
    server = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)

    def stop():
        server.terminate()
        server.wait(timeout=60)

    test.addCleanup(stop)
    deadline = time.monotonic() + 60
    while fetch(url) is None:
        test.assertIsNone(server.poll(), f"{command[0]} ended")
        test.assertLess(time.monotonic(), deadline, f"{command[0]} never answered")
        time.sleep(0.05)
    return server


def fetch(url):
    """The page at `url`; None when nothing answers."""
    try:
        with urllib.request.urlopen(url, timeout=30) as page:
            return page.read().decode()
    except OSError:
        return None


def start_node_exporter(test, folder):
    """node_exporter with its textfile collector alone, reading `folder`;
    its port."""
    exporter = "prometheus-node-exporter"
    require_tool(test, exporter)
    port = free_port()
    serve(test, [exporter, f"--web.listen-address=127.0.0.1:{port}",
                 "--collector.disable-defaults", "--collector.textfile",
                 f"--collector.textfile.directory={folder}"],
          f"http://127.0.0.1:{port}/metrics")
    return port


class NodeExporterTest(ZentrakTestCase):
    """The textfile as the real collector reads it, during concurrent runs."""

    SYSTEMS = ("posix",)

    def setUp(self):
        self.folder = tempfile.mkdtemp(dir=DRIVER.home)
        self.port = start_node_exporter(self, self.folder)

    def try_scrape(self):
        return fetch(f"http://127.0.0.1:{self.port}/metrics")

    def sample(self, metrics, name):
        match = re.search(rf"^{re.escape(name)} (\S+)$", metrics, re.M)
        self.assertTrue(match, f"no {name} in the scrape")
        return match[1]

    def run_job(self, command):
        return DRIVER.run(f'-C"{command}"', env=dict(
            DRIVER.env, ZENTRAK_TEXTFILE_DIR=self.folder, ZENTRAK_JOB="nightly"))

    def test_a_failure_keeps_the_last_success_in_the_scrape(self):
        self.run_job("true")
        succeeded = self.sample(self.try_scrape(),
                                'zentrak_last_success_timestamp_seconds{name="nightly"}')
        self.run_job("sh -c 'exit 3'")
        metrics = self.try_scrape()
        self.assertEqual("0", self.sample(metrics, 'zentrak_last_run_success{name="nightly"}'))
        self.assertEqual(succeeded, self.sample(
            metrics, 'zentrak_last_success_timestamp_seconds{name="nightly"}'))
        self.assertEqual("0", self.sample(metrics, "node_textfile_scrape_error"))

    def test_scrapes_during_concurrent_runs_never_see_an_error(self):
        errors = []
        scraped = []
        done = threading.Event()

        def scrape():
            while not done.is_set():
                metrics = self.try_scrape()
                if metrics is None or "node_textfile_scrape_error 0" not in metrics:
                    errors.append(metrics)
                scraped.append(1)

        def runs(command):
            try:
                for _ in range(25):
                    result = self.run_job(command)
                    if result.status != 0 or result.stderr:
                        errors.append(result)
            except Exception as error:  # a thread's failure is the test's
                errors.append(error)

        scraper = threading.Thread(target=scrape)
        scraper.start()
        workers = [threading.Thread(target=runs, args=(command,))
                   for command in ["true", "sh -c 'exit 1'"] * 4]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        done.set()
        scraper.join()
        self.assertEqual([], errors[:3])
        self.assertGreater(len(scraped), 0)
        self.assertEqual(TEXTFILE_AND_LOCK, sorted(os.listdir(self.folder)))


class PrometheusTest(ZentrakTestCase):
    """The shipped alert rules in a real Prometheus, scraping node_exporter
    every second: a job that never succeeds (and times its own steps) must
    fire both of its alerts, a good one none, a job whose timer was killed
    must show as still running, a job every 5 minutes must be held to its
    own limit, and a job whose textfile is deleted must page."""

    SYSTEMS = ("posix",)

    def setUp(self):
        require_tool(self, "prometheus")
        self.folder = tempfile.mkdtemp(dir=DRIVER.home)
        exporter = start_node_exporter(self, self.folder)
        config = os.path.join(DRIVER.home, "prometheus.yml")
        with open(config, "w") as text:
            text.write(
                "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                f"rule_files: ['{self.shipped_rules_without_waits()}']\n"
                "scrape_configs:\n"
                "  - job_name: node\n"
                f"    static_configs: [{{targets: ['127.0.0.1:{exporter}']}}]\n")
        self.port = free_port()
        serve(self, ["prometheus", f"--config.file={config}",
                     f"--storage.tsdb.path={tempfile.mkdtemp(dir=DRIVER.home)}",
                     f"--web.listen-address=127.0.0.1:{self.port}"],
              f"http://127.0.0.1:{self.port}/-/ready")

    @staticmethod
    def shipped_rules_without_waits():
        """The shipped rules with each `for:` cut to a second, which a test
        can wait for; promtool's tests hold the real waits."""
        rules = (EXAMPLES / "zentrak.rules.yml").read_text()
        shortened = re.sub(r"^(\s+for:) \S+$", r"\1 1s", rules, flags=re.M)
        path = os.path.join(DRIVER.home, "zentrak.rules.yml")
        with open(path, "w") as copy:
            copy.write(shortened)
        return path

    def api(self, path):
        return json.loads(fetch(f"http://127.0.0.1:{self.port}/api/v1/{path}"))["data"]

    def query(self, expression):
        """The instant vector of `expression`, as {job name: value}."""
        result = self.api("query?" + urllib.parse.urlencode({"query": expression}))
        return {sample["metric"].get("name"): sample["value"][1]
                for sample in result["result"]}

    def firing(self):
        """The firing alerts, as (alert, job name) pairs."""
        return {(alert["labels"]["alertname"], alert["labels"].get("name"))
                for alert in self.api("alerts")["alerts"]
                if alert["state"] == "firing"}

    def wait_for(self, check, what):
        """What `check` returns once it is true; `what()` is the message
        when it never is."""
        deadline = time.monotonic() + 60
        while not (found := check()):
            if time.monotonic() > deadline:
                self.fail(what())
            time.sleep(0.2)
        return found

    def run_job(self, name, command, **limits):
        return DRIVER.run(f'-C"{command}"', env=dict(
            DRIVER.env, ZENTRAK_TEXTFILE_DIR=self.folder, ZENTRAK_JOB=name,
            **limits))

    def plant_last_success(self, name, seconds_ago):
        with open(os.path.join(self.folder, f"zentrak_{name}.prom"), "w") as file:
            file.write(f'zentrak_last_success_timestamp_seconds{{name="{name}"}} '
                       f"{time.time() - seconds_ago:.3f}\n")

    def test_the_shipped_alerts_fire_for_a_failing_job_and_not_for_a_good_one(self):
        self.run_job("good", "true")
        self.run_job("bad", "sh -c '\\$ZENTRAK -start; \\$ZENTRAK -stop; "
                            "\\$ZENTRAK -Ctrue; exit 2'")
        # Two jobs that last succeeded 10 minutes ago and have failed since:
        # one runs every 5 minutes and says so, the other keeps the default.
        for name in ("often", "patient"):
            self.plant_last_success(name, 600)
        self.run_job("often", "false", ZENTRAK_MAX_AGE="5m")
        self.run_job("patient", "false")
        # A timer killed while its job runs, as SIGKILL, the OOM killer or a
        # reboot would: its textfile still says that the job runs.
        textfile = os.path.join(self.folder, "zentrak_killed.prom")
        killed = subprocess.Popen(
            [DRIVER.program, "-Csleep 300"], start_new_session=True,
            env=dict(DRIVER.env, ZENTRAK_TEXTFILE_DIR=self.folder,
                     ZENTRAK_JOB="killed"),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for(lambda: os.path.exists(textfile) and
                      b"zentrak_job_running" in open_and_read(textfile),
                      lambda: "no start in the textfile")
        os.killpg(killed.pid, signal.SIGKILL)
        killed.wait(timeout=60)
        # A job that Prometheus has seen, whose textfile is then deleted.
        self.run_job("gone", "true")
        self.wait_for(lambda: "gone" in self.query("zentrak_job_running"),
                      lambda: "the job never reached Prometheus")
        os.remove(os.path.join(self.folder, "zentrak_gone.prom"))
        wanted = {("ZentrakJobFailed", "bad"), ("ZentrakJobNotSucceeding", "bad"),
                  ("ZentrakJobFailed", "often"), ("ZentrakJobNotSucceeding", "often"),
                  ("ZentrakJobFailed", "patient"), ("ZentrakJobVanished", "gone")}
        firing = self.wait_for(lambda: wanted <= (now := self.firing()) and now,
                               lambda: f"firing: {self.firing()}")
        self.assertEqual(wanted, firing)
        self.assertEqual({"bad": "0", "good": "0", "killed": "1", "often": "0",
                          "patient": "0"}, self.query("zentrak_job_running"))
        self.assertEqual({"often": "300", "patient": "93600"}, self.query(
            'zentrak_job_max_age_seconds{name=~"often|patient"}'))
        # The documented queries of a job's durations, for the good job.
        duration = self.query('zentrak_last_run_duration_seconds{name="good"}')
        self.assertEqual(["good"], list(duration))
        for query in documented_queries():
            with self.subTest(query=query):
                self.assertEqual(duration, self.query(
                    query.replace('name="nightly"', 'name="good"')))


def documented_queries():
    """The PromQL lines the man page shows, as typed."""
    page = (EXAMPLES.parent / "doc" / "zentrak.1").read_text()
    block = re.search(r'^\.\\" promql\n\.nf\n(.*?)^\.fi$', page, re.M | re.S)
    return block[1].replace("\\-", "-").splitlines()


def open_and_read(path):
    with open(path, "rb") as file:
        return file.read()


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
        # A file size limit must fail the write, not kill by SIGXFSZ.
        for before, env in [("", {"XDG_STATE_HOME": not_a_directory}),
                            ("", {"XDG_STATE_HOME": "relative",
                                  "HOME": not_a_directory}),
                            ("ulimit -f 0;", {})]:
            with self.subTest(before=before, env=env):
                result = run_for_lines(DRIVER.command("-start", before),
                                       dict(DRIVER.env, **env), DRIVER.eol)
                self.assertEqual([STARTING, CANNOT_WRITE], result.stdout)
                self.assertEqual([CANNOT_WRITE], result.stderr)
                self.assertEqual(0, result.status)

    def test_a_read_only_key(self):
        if os.geteuid() == 0:
            self.skipTest("root writes to read-only directories")
        self.assertRun("-start", [STARTING])
        key = os.path.dirname(DRIVER.value_path())
        os.chmod(key, 0o500)
        try:
            self.assertRun("-start", [STARTING, CANNOT_WRITE], [CANNOT_WRITE])
            self.assertStopFindsNoMark()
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
                if prefix and subprocess.run(prefix + ["true"],
                                             capture_output=True, timeout=60).returncode:
                    skip_for_want_of(self, "no pid namespaces here")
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
            ["strace", "-qq", "-o", "/dev/null", "-e", "trace=write",
             "-e", "inject=write:signal=SIGTERM:when=2",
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
                               [CANNOT_WRITE])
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
        if subprocess.run(mount_namespace + ["true"], capture_output=True, timeout=60).returncode:
            skip_for_want_of(self, "no mount namespaces here")
        no_statx = "strace -qq -o /dev/null -e inject=statx:error=ENOSYS "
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
        if subprocess.run(mount_namespace + ["true"], capture_output=True, timeout=60).returncode:
            skip_for_want_of(self, "no mount namespaces here")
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


def main():
    global DRIVER
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program")
    parser.add_argument("--system", choices=["posix", "windows"], required=True)
    parser.add_argument("--windows-helper",
                        help="the Windows build's windows_helper.exe")
    parser.add_argument("--emulator",
                        help="the command line that runs a POSIX program "
                             "built for another processor")
    parser.add_argument("--version", default=PROJECT_VERSION,
                        help="the version the program's banner shows")
    parser.add_argument("--list", action="store_true",
                        help="print the test classes for the system and stop")
    options, rest = parser.parse_known_args()
    if options.list:
        print("\n".join(name for name, case in sorted(globals().items())
                        if isinstance(case, type) and name.endswith("Test")
                        and issubclass(case, ZentrakTestCase)
                        and options.system in case.SYSTEMS))
        return
    HELP[1] = f"Zentrak v{options.version} - times batch jobs and commands"
    DRIVER = make_driver(options.system, options.program,
                         options.windows_helper, options.emulator)
    try:
        program = unittest.main(argv=[sys.argv[0], *rest], exit=False,
                                verbosity=2)
    finally:
        DRIVER.close()
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    # Nothing ran for want of a tool or a capability: ctest shows it skipped.
    sys.exit(SKIPPED if result.testsRun == len(result.skipped) else 0)


if __name__ == "__main__":
    main()
