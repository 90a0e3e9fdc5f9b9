"""What the end-to-end tests share: the driver, the program's own texts,
the test case bases, and helpers for processes, pipes, files and servers."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest
import urllib.request

from zentrak_driver import EXAMPLES, parse_elapsed


class _Driver:
    """The driver of this run (zentrak_driver.py): run.py's main() sets it
    before any test runs, and every module reaches it through this name."""

    def __init__(self):
        self._driver = None

    def use(self, driver):
        self._driver = driver

    def __getattr__(self, name):
        return getattr(self._driver, name)


DRIVER = _Driver()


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
# The line after it: where the store failed, and why.
MARK_NOT_WRITTEN = re.compile(r"Cannot write the start mark to \S.*: \S.*")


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


# The cases an emulator cannot carry, each with the reason.
EMULATOR_CANNOT = {
    "exec failure": "qemu-user starts a spawned child as a fork that shares "
                    "no memory, so posix_spawn never learns that the exec "
                    "failed: the child just exits with 127",
    "another account": "the emulator's wrapper lies in a folder that only "
                       "this account may enter",
    "closed streams": "qemu-user opens files of its own as it starts, which "
                      "take the descriptors of the streams a caller closed",
    "pid 1": "qemu-user as pid 1 waits forever once the program raises its "
             "own fatal signal, which a pid 1 ignores",
    "ptrace": "strace would trace the emulator's own system calls",
}


def under_strace(*expressions):
    """The command prefix that runs a program under strace with each of
    `expressions` (an inject= fault, a trace= filter), its trace dropped."""
    return ["strace", "-qq", "-o", "/dev/null",
            *(part for expression in expressions for part in ("-e", expression))]


def require_namespace(test, prefix, what):
    """Skips `test` where the unshare command `prefix` cannot run: this
    machine gives no `what` ("pid namespaces") to this account."""
    if subprocess.run([*prefix, "true"], capture_output=True,
                      timeout=60).returncode:
        skip_for_want_of(test, f"no {what} here")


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


# Whether the program can push to a Pushgateway: run.py's --without-push
# says that the build has no companion to push with.
PUSHING = True


class ZentrakTestCase(unittest.TestCase):
    # The systems whose programs the class tests.
    SYSTEMS = ("posix", "windows")
    # Whether the class tests pushing alone, which a build without the push
    # companion cannot.
    PUSHES = False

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


def full_pipe():
    """A pipe whose buffer is full, its writer blocking again, so that the
    first write to it waits for a reader: the reader's end, the writer's
    end and the bytes already in it."""
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    filled = fill_pipe(writer)
    os.set_blocking(writer, True)
    return reader, writer, filled


def read_to_end(fd):
    data = []
    while chunk := os.read(fd, 65536):
        data.append(chunk)
    return b"".join(data)


RECORD_KEYS = ["zentrak", "route", "name", "command", "start", "end",
               "elapsed_seconds", "exit_code", "signal", "user_seconds",
               "system_seconds", "max_rss_kib", "error", "host"]


def masked(lines):
    """Lines with elapsed times hidden: they differ by run."""
    return ["Elapsed time: #" if ELAPSED.fullmatch(line) else line
            for line in lines]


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


PID_NAMESPACE = ["unshare", "--pid", "--fork", "--mount-proc"]


def descendants(pid):
    """Every process below `pid`, the nearest first."""
    found = []
    for child in first_children(pid):
        found += [child, *descendants(child)]
    return found


def first_children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as ids:
            return [int(child) for child in ids.read().split()]
    except OSError:
        return []


def kill_tree(pid):
    """Kills `pid` and every process below it: the timer's command runs in
    a process group of its own."""
    for member in [pid, *descendants(pid)]:
        os.kill(member, signal.SIGKILL)


def wait_until_gone(pids, timeout=60):
    """Waits until none of `pids` runs any more (zombies count as gone);
    kills what is left and fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    left = pids
    while left and time.monotonic() < deadline:
        left = [pid for pid in left if wait_state(pid) not in (None, "Z")]
        time.sleep(0.01)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    if left:
        raise AssertionError(f"still running: {left}")


def wait_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def first_child(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as ids:
        return int(ids.read().split()[0])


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


def start_pushgateway(test):
    """Prometheus's Pushgateway on a free port of 127.0.0.1 for the length of
    `test`, keeping nothing on disk; its URL."""
    gateway = "prometheus-pushgateway"
    require_tool(test, gateway)
    port = free_port()
    url = f"http://127.0.0.1:{port}"
    serve(test, [gateway, f"--web.listen-address=127.0.0.1:{port}",
                 "--persistence.file="], f"{url}/-/ready")
    return url


GATEWAY_SAMPLE = re.compile(r"^(zentrak_\w+)\{(.*)\} (\S+)$", re.M)


def pushed_gauges(url, **labels):
    """The gateway's zentrak samples whose labels include `labels`, by
    metric name, each value as a float."""
    gauges = {}
    for metric, label_text, value in GATEWAY_SAMPLE.findall(fetch(f"{url}/metrics")):
        found = dict(re.findall(r'(\w+)="([^"]*)"', label_text))
        if labels.items() <= found.items():
            gauges[metric] = float(value)
    return gauges


def pushes_taken(url):
    """How many pushes the gateway has taken."""
    return sum(int(count) for count in re.findall(
        r'^pushgateway_http_requests_total\{code="20\d",handler="push",'
        r'method="post"\} (\d+)$', fetch(f"{url}/metrics"), re.M))


class RunningJobCase(ResultFilesCase):
    """A timer of the job "nightly", with its record and textfile, whose
    command runs until it is stopped."""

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
        self.addCleanup(lambda: kill_tree(process.pid)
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
