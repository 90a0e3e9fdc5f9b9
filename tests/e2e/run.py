#!/usr/bin/env python3
"""End-to-end tests: the built program, run as a user runs it, byte for byte.

    run.py --program build/linux/zentrak --system posix
    run.py --program build/windows/Zentrak.exe --system windows

One table of cases serves both systems; a case names a different command tail
or different lines only where the two systems really differ.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

from zentrak_driver import make_driver, parse_elapsed

DRIVER = None  # set in main()

HELP = [
    "",
    "Zentrak v1.01 - times batch jobs and commands",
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


class ZentrakTestCase(unittest.TestCase):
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
        self.assertRun("-stop", [STOPPED, CANNOT_READ, "", NO_MARK],
                       [CANNOT_READ])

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
                self.assertRun("-stop", [STOPPED, CANNOT_READ, "", NO_MARK],
                               [CANNOT_READ])

    def test_clear_removes_the_key_with_everything_below_it(self):
        self.assertRun("-start", [STARTING])
        DRIVER.add_subkey_with_value()
        self.assertRun("-clear", [CLEARING])
        self.assertFalse(DRIVER.key_exists())
        self.assertRun("-stop", [STOPPED, CANNOT_READ, "", NO_MARK],
                       [CANNOT_READ])
        self.assertRun("-clear", [CLEARING])


class ChildProcessTest(ZentrakTestCase):
    def assertTimed(self, typed, child_lines, code):
        # The command as typed inside a shell's double quotes, where \$
        # stands for the $ that reaches the program.
        command = typed.replace("\\$", "$")
        result = DRIVER.run(f'-C"{typed}"')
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

    def test_signal_actions_reach_the_child_as_they_reached_us(self):
        if DRIVER.system != "posix":
            self.skipTest("POSIX signals")
        # `yes` ends quietly on SIGPIPE only if it gets the default action
        # back, although Zentrak itself ignores SIGPIPE.
        command = "sh -c 'yes | head -n 1'"
        result = DRIVER.run(f'-C"{command}"')
        self.assertEqual(([], 0), (result.stderr, result.status))
        self.assertChildReport(result.stdout, command, ["y"], 0)

    def test_a_closed_output_does_not_kill_the_timer(self):
        if DRIVER.system != "posix":
            self.skipTest("POSIX signals")
        reader, writer = os.pipe()
        os.close(reader)
        try:
            done = subprocess.run(DRIVER.command('-C"true"'), env=DRIVER.env,
                                  stdout=writer, stderr=subprocess.PIPE,
                                  check=False)
        finally:
            os.close(writer)
        self.assertEqual((0, b""), (done.returncode, done.stderr))

    def test_the_measured_time_covers_the_child(self):
        if DRIVER.system != "posix":
            self.skipTest("Wine has no sleep command")
        self.assertGreaterEqual(self.assertTimed("sleep 0.3", [], 0), 300)

    def test_a_command_that_cannot_start_is_reported(self):
        for command in ["no-such-program-zentrak", ""]:
            with self.subTest(command=command):
                failure = creation_failure(command)
                self.assertRun(f'-C"{command}"',
                               [f'Creating child process "{command}"', *failure],
                               failure)
        failure = creation_failure("")
        self.assertRun("-C", ['Creating child process ""', *failure], failure)

    def test_interrupt_stops_the_child_but_not_the_timer(self):
        if DRIVER.system != "posix":
            self.skipTest("Wine cannot send a console interrupt")
        process = subprocess.Popen(
            DRIVER.command('-C"sleep 5"'), env=DRIVER.env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        first = process.stdout.readline()
        self.assertEqual(b'Creating child process "sleep 5"\n', first)
        self.assertEqual(WAITING + "\n", process.stdout.readline().decode())
        time.sleep(0.3)
        os.killpg(process.pid, signal.SIGINT)
        rest, errors = process.communicate(timeout=10)
        lines = rest.decode().splitlines()
        self.assertEqual([exit_line(130), ""], lines[:2])
        self.assertLess(self.elapsed_of(lines[2]), 5000)
        self.assertEqual(b"", errors)
        self.assertEqual(0, process.returncode)


class ExampleScriptTest(ZentrakTestCase):
    def test_the_nightly_job_runs_in_its_interpreter(self):
        step3 = pick(per_system("sh -c 'echo step 3: packing; sleep 0.1'",
                                "cmd /c echo step 3: packing"))
        result = DRIVER.run_example()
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


class PosixStoreTest(ZentrakTestCase):
    def setUp(self):
        if DRIVER.system != "posix":
            self.skipTest("the POSIX store")
        self.assertRun("-clear", [CLEARING])

    def assertOnlyTheMarkIsStored(self):
        key = os.path.dirname(DRIVER.value_path())
        self.assertEqual(["tickcount"], os.listdir(key))

    def run_with(self, tail, **env):
        return DRIVER.run(tail, env=dict(DRIVER.env, **env))

    def test_a_store_that_cannot_be_written(self):
        not_a_directory = os.path.join(DRIVER.home, "a-file")
        open(not_a_directory, "w").close()
        for env in [{"XDG_STATE_HOME": not_a_directory},
                    {"XDG_STATE_HOME": "relative", "HOME": "relative"}]:
            with self.subTest(env=env):
                result = self.run_with("-start", **env)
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
            self.assertRun("-stop", [STOPPED, CANNOT_READ, "", NO_MARK],
                           [CANNOT_READ])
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
            "garbage": lambda: open(path, "wb").write(b"\x04\0\0"),
            "too long": lambda: open(path, "wb").write(b"\x04\0\0\0\1\0\0\0\0"),
            "directory": lambda: os.mkdir(path),
            "dangling link": lambda: os.symlink("/nonexistent/zentrak", path),
            "link to a good value": lambda: (
                open(path + "2", "wb").write(b"\x04\0\0\0\1\0\0\0"),
                os.symlink(path + "2", path)),
            "fifo": lambda: os.mkfifo(path),
        }
        if os.geteuid() != 0:
            corruptions["unreadable"] = lambda: (
                open(path, "wb").write(b"\x04\0\0\0\1\0\0\0"), os.chmod(path, 0))
        for name, make in corruptions.items():
            with self.subTest(corruption=name):
                replace_with(make)
                self.assertRun("-stop", [STOPPED, CANNOT_READ, "", NO_MARK],
                               [CANNOT_READ])

    def test_clear_does_not_follow_links_out_of_the_store(self):
        outside = os.path.join(DRIVER.home, "outside")
        os.makedirs(outside)
        open(os.path.join(outside, "keep"), "w").close()
        self.assertRun("-start", [STARTING])
        os.symlink(outside, os.path.join(os.path.dirname(DRIVER.value_path()),
                                         "link"))
        self.assertRun("-clear", [CLEARING])
        self.assertFalse(DRIVER.key_exists())
        self.assertTrue(os.path.exists(os.path.join(outside, "keep")))

    def test_concurrent_starts_and_stops_never_see_a_torn_value(self):
        self.assertRun("-start", [STARTING])
        command = DRIVER.command
        failures = []

        def hammer(tail, expected_first):
            for _ in range(200):
                done = subprocess.run(command(tail), env=DRIVER.env,
                                      capture_output=True, check=False)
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
        self.assertEqual([], failures[:3])
        self.assertOnlyTheMarkIsStored()


def main():
    global DRIVER
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--system", choices=["posix", "windows"], required=True)
    options, rest = parser.parse_known_args()
    DRIVER = make_driver(options.system, options.program)
    try:
        program = unittest.main(argv=[sys.argv[0], *rest], exit=False,
                                verbosity=2)
    finally:
        DRIVER.close()
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
