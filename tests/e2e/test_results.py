"""The results for programs: the record, the textfile, and the examples
and recipes that write them."""

import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from support import (
    CANNOT_WRITE, CLEARING, DRIVER, ELAPSED, exit_line, masked, NO_MARK,
    per_system, pick, read_to_end, require_tool, ResultFilesCase,
    RunningJobCase, skip_for_want_of, skip_unless_on, skip_when_emulated,
    STARTING, STOPPED, strace_env, TEXTFILE_AND_LOCK, under_strace,
    UNKNOWN, ZentrakTestCase)
from zentrak_driver import EXAMPLES, parse_elapsed, run_for_lines, split_lines


BAD_JOB_NAME = ("Cannot write the textfile: ZENTRAK_JOB must be 1 to 64 of "
                "A-Z a-z 0-9 _ . -")


ISO_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")


# What the host's loader says when Wine's launcher fails an assertion as it
# exits, after the program has run to its end (seen once in 800 concurrent
# runs, with every line of Zentrak's output written): Wine's, not Zentrak's.
WINE_EXIT_ASSERTION = b"Inconsistency detected by ld.so: dl-fini.c"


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


def wait_for_zombie(pid, timeout=60):
    """Waits until the process `pid` has ended and is not yet reaped."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as stat:
            if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                return
        time.sleep(0.01)
    raise AssertionError(f"process {pid} never ended")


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
        # Each job its own mark: the short one's lap is not the long one's.
        # Compared with each other, not with a bound a loaded machine breaks.
        self.assertLess(parse_elapsed(laps["short"]), parse_elapsed(laps["long"]))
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
        # A failure of eight days ago in the middle of the file, and lines
        # that killed writers cut: one that the next writer closed, and the
        # last.
        old = dict(runs[7], exit_code=1, end="2000-01-01T00:00:00.000Z")
        with open(record, "w") as lines:
            for run in runs[:7] + [old] + runs[7:]:
                lines.write(json.dumps(run) + "\n")
                if run is old:
                    lines.write('{"zentrak": 1, "route": "comm\n')
            lines.write('{"zentrak": 1, "name": "nightly", "elapsed_sec')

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
                    if DRIVER.system == "windows" and done.stderr.startswith(
                            WINE_EXIT_ASSERTION):
                        # The record's count below still holds the run.
                        continue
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
                   "15m, 26h or 7d, up to 3650d; {} holds")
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
                  [ignored.format("ZENTRAK_MAX_RUNTIME", "1.5h", "6h")]),
                 ({"ZENTRAK_MAX_AGE": "999999999d", "ZENTRAK_MAX_RUNTIME": "3650d"},
                  ("93600", "315360000"),
                  [ignored.format("ZENTRAK_MAX_AGE", "999999999d", "26h")])]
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
        self.assertEqual(([f"Cannot write the textfile {path}: File too large"] * 2, 0),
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
            [*under_strace("trace=write",
                           "inject=write:error=EINTR:signal=SIGTERM:when=6"),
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

    def test_a_record_that_another_process_locks_is_named_so(self):
        # As logrotate or another writer holds it: the write waits, then
        # gives up with a line that says why.
        skip_unless_on(self, "posix", "a lock held from Python")
        with open(self.record_here, "a") as record:
            fcntl.flock(record, fcntl.LOCK_EX)
            result = self.run_with('-C"true"', **self.settings())
        self.assertEqual([f"Cannot write the record to {self.record}: "
                          "another process held it"], result.stderr)
        self.assertEqual([], self.records())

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
            [*under_strace("inject=write:error=ENOSPC:when=2"),
             DRIVER.program, "-start"],
            strace_env(), DRIVER.eol)
        self.assertEqual(
            ([STARTING, CANNOT_WRITE],
             [CANNOT_WRITE, f"Cannot write the start mark to "
                            f"{DRIVER.value_path()}: No space left on device"]),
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
        refusal = (f'Cannot write the textfile {path}: it holds the job '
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

    def test_blanks_around_a_value_switch_nothing_off(self):
        # cmd.exe keeps the blank before `&` in the common batch line.
        failing = pick(per_system("false", "cmd /c exit 3"))
        if DRIVER.system == "posix":
            done = DRIVER.run(f'-C"{failing}"', env=dict(
                DRIVER.env, ZENTRAK_EXIT="command ", ZENTRAK_JOB=" nightly\t",
                ZENTRAK_TEXTFILE_DIR=f"{self.folder} "))
        else:
            done = DRIVER.run_line(
                f'cmd /c "set ZENTRAK_EXIT=command & set ZENTRAK_JOB=nightly & '
                f'set ZENTRAK_TEXTFILE_DIR={self.folder} & '
                f'C:\\zentrak-e2e\\Zentrak.exe -C"{failing}""')
        code = pick(per_system(1, 3))
        self.assertEqual(([], code), (done.stderr, done.status))
        self.assertEqual((str(code), "0"),
                         (self.gauges()["zentrak_last_run_exit_code"],
                          self.gauges()["zentrak_last_run_success"]))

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


class OverlapTest(RunningJobCase):
    """Runs of one job that overlap, as cron starts them without waiting:
    the textfile says the job runs while any run of it is alive."""

    SYSTEMS = ("posix",)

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


class LongHaulTest(ResultFilesCase):
    """The textfile over hours and in hostile surroundings: runs that
    outlive the sweep's age, writers stalled in their turn, lock files that
    cannot be used, closed standard streams, a clock stepped back."""

    def settings(self, **more):
        return dict(DRIVER.env, ZENTRAK_TEXTFILE_DIR=self.folder,
                    ZENTRAK_JOB="nightly", **more)

    def lock_file(self):
        return os.path.join(self.folder_here, TEXTFILE_AND_LOCK[0])

    def test_a_run_that_outlives_the_sweep_s_age_publishes_its_end(self):
        # The command ages every file of the folder by eleven minutes, its
        # run's own prepared files among them, as a long run ages them.
        if DRIVER.system == "posix":
            script = os.path.join(DRIVER.home, "age.sh")
            with open(script, "w") as file:
                file.write('for f in "$1"/.*.tmp; do\n'
                           '  touch -d "@$(($(date +%s) - 660))" "$f"\n'
                           'done\nexit "$2"\n')
            age = f"sh {script} {self.folder} "
        else:
            age = (f"cmd /c C:\\zentrak-e2e\\windows_helper.exe age "
                   f"{self.folder} 660& exit ")
        for status in (0, 3):
            with self.subTest(status=status):
                result = DRIVER.run(f'-C"{age}{status}"', env=self.settings())
                self.assertEqual([], result.stderr)
                gauges = self.gauges()
                self.assertEqual(
                    ("0", str(status), "1" if status == 0 else "0"),
                    (gauges["zentrak_job_running"],
                     gauges["zentrak_last_run_exit_code"],
                     gauges["zentrak_last_run_success"]))
                self.assertEqual(TEXTFILE_AND_LOCK,
                                 sorted(os.listdir(self.folder_here)))

    def test_a_writer_stalled_in_its_turn_loses_no_other_run_s_success(self):
        # The first run fails, and its end's rename stalls in its turn for
        # 6 s; a second run succeeds meanwhile. It must wait for the turn
        # and write after the stalled one, not be overwritten by it.
        skip_unless_on(self, "posix", "strace")
        skip_when_emulated(self, "ptrace")
        require_tool(self, "strace")
        stalled = subprocess.Popen(
            [*under_strace("trace=renameat,renameat2",
                           "inject=renameat,renameat2:delay_enter=6000000:when=2"),
             DRIVER.program, "-Csh -c 'exit 3'"],
            env=strace_env(ZENTRAK_TEXTFILE_DIR=self.folder,
                           ZENTRAK_JOB="nightly"),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: stalled.kill() if stalled.poll() is None else None)
        # Its end is filled and waits in the rename: the state to wait for.
        deadline = time.monotonic() + 60
        while not any(b"zentrak_last_run_exit_code" in self.bytes_of(name)
                      for name in os.listdir(self.folder_here)
                      if name.endswith(".tmp")):
            self.assertIsNone(stalled.poll(), "the stalled run ended early")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        succeeded = DRIVER.run('-C"true"', env=self.settings())
        self.assertEqual([], succeeded.stderr)
        _, errors = stalled.communicate(timeout=60)
        self.assertEqual(b"", errors)
        gauges = self.gauges()
        self.assertEqual(("0", "1", "0"),
                         (gauges["zentrak_job_running"],
                          gauges["zentrak_last_run_success"],
                          gauges["zentrak_last_run_exit_code"]))
        self.assertNotEqual("0", gauges["zentrak_last_success_timestamp_seconds"])

    def bytes_of(self, name):
        try:
            with open(os.path.join(self.folder_here, name), "rb") as file:
                return file.read()
        except FileNotFoundError:
            return b""

    def test_a_turn_held_past_its_bound_publishes_nothing_and_says_so(self):
        # A writer frozen in its turn (here: this test, holding the turn's
        # byte): a -stop waits for it, gives up, and writes nothing.
        skip_unless_on(self, "posix", "a lock held from Python")
        self.assertRun("-start", [STARTING])
        DRIVER.run('-C"true"', env=self.settings())
        before = self.textfile()
        with open(self.lock_file(), "r+b") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1)
            result = DRIVER.run("-stop", env=self.settings())
        path = os.path.join(self.folder, "zentrak_nightly.prom")
        self.assertEqual(
            [f"Cannot write the textfile {path}: another run of the job "
             "held its turn to write it for 10 s"], result.stderr)
        self.assertEqual(before, self.textfile())

    def test_a_lock_file_that_cannot_be_used_is_named_and_written_around(self):
        skip_unless_on(self, "posix", "links, FIFOs and folders")
        target = os.path.join(DRIVER.home, "target")
        stale = os.path.join(self.folder_here,
                             ".zentrak_nightly.prom.0123456789abcdef.tmp")
        kinds = {"a link": (lambda path: os.symlink(target, path), "Too many levels of symbolic links"),
                 "a FIFO": (os.mkfifo, "Invalid argument"),
                 "a folder": (os.mkdir, "Is a directory")}
        path = os.path.join(self.folder, TEXTFILE_AND_LOCK[0])
        for kind, (make, reason) in kinds.items():
            with self.subTest(kind=kind):
                shutil.rmtree(self.folder_here)
                os.makedirs(self.folder_here)
                make(self.lock_file())
                # A killed run's temporary file: without the lock no run can
                # tell that no other is alive, so none is swept.
                open(stale, "w").close()
                old = time.time() - 11 * 60
                os.utime(stale, (old, old))
                result = DRIVER.run('-C"true"', env=self.settings())
                self.assertEqual(
                    [f"Cannot use the lock file {path}: {reason}; runs of the "
                     "job that overlap are not told apart"], result.stderr)
                self.assertEqual("1", self.gauges()["zentrak_last_run_success"])
                self.assertTrue(os.path.exists(stale))
                self.assertFalse(os.path.exists(target))

    def test_closed_standard_streams_never_reach_the_textfile(self):
        # A scheduler that starts the program with its streams closed: the
        # error lines must not land in the files it opens.
        skip_unless_on(self, "posix", "closed descriptors")
        skip_when_emulated(self, "closed streams")
        require_tool(self, "promtool")
        for label, more in [("a command that cannot start", {}),
                            ("and a push that fails",
                             {"ZENTRAK_PUSHGATEWAY": "http://127.0.0.1:9"})]:
            with self.subTest(label):
                done = subprocess.run(
                    DRIVER.command('-C"no-such-program" <&- >&- 2>&-'),
                    env=self.settings(**more), timeout=120, check=False)
                self.assertEqual(0, done.returncode)
                checked = subprocess.run(["promtool", "check", "metrics"],
                                         input=self.textfile(), capture_output=True,
                                         timeout=60, check=False)
                self.assertEqual((0, b""), (checked.returncode, checked.stderr))
                gauges = self.gauges()
                self.assertEqual(("0", "0"), (gauges["zentrak_job_running"],
                                              gauges["zentrak_last_run_success"]))
                self.assertEqual(0, os.path.getsize(self.lock_file()))

    def test_an_end_that_cannot_be_written_publishes_the_failed_stand_in(self):
        # The end's rename fails (the second rename of the run; the first
        # puts its start in place): the file prepared at the start stands
        # in, so the job is not left running with its last run unknown.
        skip_unless_on(self, "posix", "strace")
        skip_when_emulated(self, "ptrace")
        require_tool(self, "strace")
        done = run_for_lines(
            [*under_strace("inject=renameat,renameat2:error=EIO:when=2"),
             DRIVER.program, "-Ctrue"],
            strace_env(ZENTRAK_TEXTFILE_DIR=self.folder, ZENTRAK_JOB="nightly"),
            DRIVER.eol)
        path = os.path.join(self.folder, "zentrak_nightly.prom")
        self.assertEqual([f"Cannot write the textfile {path}: "
                          "Input/output error"], done.stderr)
        gauges = self.gauges()
        self.assertEqual(("0", "0"), (gauges["zentrak_job_running"],
                                      gauges["zentrak_last_run_success"]))
        self.assertEqual(TEXTFILE_AND_LOCK, sorted(os.listdir(self.folder_here)))

    def test_a_clock_stepped_back_keeps_the_last_success(self):
        # The last success lies two minutes after now, as after an NTP step
        # back; a far-future one is a planted file's.
        failure = pick(per_system("false", "cmd /c exit 1"))
        now = time.time()
        for ahead, kept in [(120, True), (400 * 86400, False)]:
            with self.subTest(ahead=ahead):
                with open(os.path.join(self.folder_here, "zentrak_nightly.prom"),
                          "w") as file:
                    file.write('zentrak_last_success_timestamp_seconds'
                               f'{{name="nightly"}} {now + ahead:.3f}\n')
                DRIVER.run(f'-C"{failure}"', env=self.settings())
                last = float(self.gauges()["zentrak_last_success_timestamp_seconds"])
                if kept:
                    self.assertGreaterEqual(last, now - 1)
                    self.assertLessEqual(last, time.time() + 1)
                else:
                    self.assertEqual(0, last)

    def test_the_textfile_keeps_no_room_it_does_not_use(self):
        skip_unless_on(self, "posix", "block counts")
        DRIVER.run('-C"true"', env=self.settings())
        info = os.stat(os.path.join(self.folder_here, "zentrak_nightly.prom"))
        self.assertLess(info.st_blocks * 512, 16 * 1024, info)
