"""The timed command: its start, its end, its exit status."""

import os
import re
import subprocess

from support import (
    DRIVER, masked, per_system, pick, skip_unless_on, skip_when_emulated,
    ZentrakTestCase)


# The failure report of a command that cannot start: the system's error 2,
# with its own text (Windows ends that text with a line break of its own).
def creation_failure(command):
    return [f'Execution error: Cannot create process for "{command}"',
            *pick(per_system(["Error 2:No such file or directory"],
                             [re.compile(r"Error 2:\S.*"), ""]))]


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
