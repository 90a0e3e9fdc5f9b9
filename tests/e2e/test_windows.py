"""Where Windows differs: the registry, text, callers and held files."""

import os
import re
import shutil
import subprocess

from support import (
    CLEARING, DRIVER, ELAPSED, exit_line, ResultFilesCase, STARTING,
    UNKNOWN, ZentrakTestCase)
from zentrak_driver import split_lines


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
        # A run that ends while an earlier one still runs: the job runs. A
        # scanner that holds the lock file as the first run starts only
        # delays it.
        settings = {"ZENTRAK_TEXTFILE_DIR": self.folder, "ZENTRAK_JOB": "nightly"}
        go = os.path.join(DRIVER.folder, "go")
        with open(os.path.join(DRIVER.folder, "wait.bat"), "w",
                  newline="\r\n") as batch:
            batch.write("@echo off\necho ready\n:wait\n"
                        "if exist C:\\zentrak-e2e\\go exit /b 0\n"
                        "ping -n 2 127.0.0.1 >nul\ngoto wait\n")
        for held in (False, True):
            with self.subTest(lock_file_held=held):
                if os.path.exists(go):
                    os.remove(go)
                if held:
                    self.helper_holding(
                        "read-hold", f"{self.folder}\\.zentrak_nightly.prom.lock",
                        "1500", said="held")
                first = subprocess.Popen(
                    DRIVER.direct_command(r"-Ccmd /c C:\zentrak-e2e\wait.bat"),
                    env=dict(DRIVER.env, **settings), stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
                self.addCleanup(lambda: first.kill() if first.poll() is None else None)
                lines = []
                while "ready" not in lines:
                    line = first.stdout.readline().decode()
                    self.assertTrue(line, f"the command never got ready: {lines}")
                    lines.append(line.strip())
                self.run_with('-C"cmd /c exit 0"', **settings)
                self.assertEqual("1", self.gauges()["zentrak_job_running"])
                open(go, "w").close()
                _, errors = first.communicate(timeout=120)
                self.assertEqual(b"", errors)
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
                named = "the record to " if what == "record" else "the textfile "
                failed = f"Cannot write {named}{path}: another process held it"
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
        self.assertLines([re.compile(re.escape(f"Cannot write the textfile {path}: ")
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
