"""What callers and signals do to a run: streams, stops, Ctrl+C."""

import fcntl
import os
import pty
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import support
from support import (
    CHILD_PROBE, descendants, DRIVER, ELAPSED, exit_line, kill_tree, fill_pipe, first_child,
    full_pipe, PID_NAMESPACE, read_to_end, require_namespace,
    RunningJobCase, skip_for_want_of, skip_when_emulated, strace_env,
    under_strace, wait_for_state, wait_until_gone, WAITING, ZentrakTestCase)
from zentrak_driver import run_for_lines, split_lines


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


# A command that counts the stops and interrupts it gets (child_probe.py).
COUNT_SIGNALS = f"python3 {CHILD_PROBE} count-signals"


def require_pid_namespace(test):
    """Skips `test` under the emulator or where this machine gives no pid
    namespace; Zentrak runs as pid 1 behind PID_NAMESPACE then."""
    skip_when_emulated(test, "pid 1")
    require_namespace(test, PID_NAMESPACE, "pid namespaces")


def wait_for_line(path, start, timeout=60):
    """The first line of the file at `path` that begins with `start`, once
    it is there."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path) as file:
                for line in file.read().splitlines():
                    if line.startswith(start):
                        return line
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    raise AssertionError(f"no line {start!r} in {path}")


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
            [*under_strace("inject=renameat,renameat2:signal=SIGINT:when=1"),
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
                    [*under_strace("inject=wait4:error=ECHILD"),
                     DRIVER.program, f"-C{command}"],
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
            [*under_strace("inject=write:error=EAGAIN:when=1+2"),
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
        require_namespace(self, own_namespace, "pid namespaces")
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


class InteractiveShell:
    """An interactive bash on a terminal of its own, typed into."""

    PROMPT = "PROMPT> "

    def __init__(self, test):
        self.pid, self.terminal = pty.fork()
        if self.pid == 0:
            try:
                os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"],
                           dict(DRIVER.env, PS1=self.PROMPT, TERM="dumb"))
            finally:
                os._exit(127)
        self.output = ""
        self.transcript = ""
        test.addCleanup(self.close)
        self.expect(self.PROMPT)

    def type(self, text):
        os.write(self.terminal, text.encode())

    def expect(self, text, timeout=60):
        """Reads the terminal until `text` has come since the last look."""
        deadline = time.monotonic() + timeout
        while text not in self.output:
            if time.monotonic() > deadline:
                raise AssertionError(f"never saw {text!r} in {self.transcript!r}")
            ready, _, _ = select.select([self.terminal], [], [], 0.1)
            if ready:
                try:
                    got = os.read(self.terminal, 4096).decode(
                        errors="replace").replace("\r\n", "\n")
                except OSError:  # EIO: the shell has gone
                    break
                self.output += got
                self.transcript += got
        seen, _, self.output = self.output.partition(text)
        return seen

    def wait_for_foreground(self, program, timeout=60):
        """Waits until the process group of the process below the shell
        that runs `program` has the terminal: bash shows a job it brings
        back before it hands the terminal over."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for pid in descendants(self.pid):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                        runs = cmdline.read().split(b"\0")[0].endswith(
                            program.encode())
                    if runs and os.tcgetpgrp(self.terminal) == os.getpgid(pid):
                        return
                except OSError:
                    pass
            time.sleep(0.01)
        raise AssertionError(f"{program} never had the terminal")

    def hang_up(self):
        os.close(self.terminal)
        self.terminal = None

    def close(self):
        if self.terminal is not None:
            os.close(self.terminal)
        kill_tree(self.pid)
        os.waitpid(self.pid, 0)


class StopTest(RunningJobCase):
    """A stop sent to the timer alone (timeout, a service manager, a
    container's end) reaches the command, and the run is still reported."""

    SYSTEMS = ("posix",)

    def signals_counted(self, lines):
        [counted] = [line for line in lines if line.startswith("signals:")]
        return counted

    def test_each_supervisor_s_stop_reaches_the_command_once(self):
        # Many programs take a second stop for "quit now, skip the cleanup";
        # a stop never passed on leaves the command running. Each row is
        # tried several times: two sends of one signal close together are
        # now and then folded into one on the way.
        def timeout_fires(process):
            # What timeout does when its time is up, without waiting for it.
            os.kill(process.pid, signal.SIGALRM)

        def a_member_stops_the_group(process):
            # A member that stays: one gone before the timer looks at it
            # cannot be placed in a group.
            member = subprocess.Popen(
                [sys.executable, "-c",
                 "import os, signal, sys\n"
                 "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                 "os.kill(0, signal.SIGTERM)\n"
                 "sys.stdin.read()\n"],
                stdin=subprocess.PIPE, process_group=process.pid)
            self.addCleanup(member.wait, timeout=60)
            self.addCleanup(member.stdin.close)

        def sent(*numbers):
            return lambda process: [os.kill(process.pid, number)
                                    for number in numbers]

        nested = f"{DRIVER.program} '-C{COUNT_SIGNALS}'"
        term, interrupt = f"signals: {signal.SIGTERM:d}", f"signals: {signal.SIGINT:d}"
        rows = [
            ("timeout", ["timeout", "300"], {}, timeout_fires, COUNT_SIGNALS, term),
            ("timeout -s INT", ["timeout", "-s", "INT", "300"], {},
             timeout_fires, COUNT_SIGNALS, interrupt),
            ("timeout --foreground", ["timeout", "--foreground", "300"], {},
             timeout_fires, COUNT_SIGNALS, term),
            ("timeout --foreground -s INT",
             ["timeout", "--foreground", "-s", "INT", "300"], {},
             timeout_fires, COUNT_SIGNALS, interrupt),
            ("kill 0 in the group", [], {"start_new_session": False,
                                         "process_group": 0},
             a_member_stops_the_group, COUNT_SIGNALS, term),
            ("kill PID from another group", [], {}, sent(signal.SIGTERM),
             COUNT_SIGNALS, term),
            ("a group kill from outside", [], {},
             lambda process: os.killpg(process.pid, signal.SIGTERM),
             COUNT_SIGNALS, term),
            ("USR1, USR2 and WINCH, then a stop", [], {},
             sent(signal.SIGUSR1, signal.SIGUSR2, signal.SIGWINCH,
                  signal.SIGTERM), COUNT_SIGNALS,
             "signals: 10 12 15 28"),
            ("Zentrak inside Zentrak", [], {}, sent(signal.SIGTERM), nested, term),
        ]
        for label, prefix, options, stop, command, counted in rows:
            for attempt in range(8):
                with self.subTest(row=label, attempt=attempt):
                    process, lines = self.start(command, prefix, **options)
                    stop(process)
                    _, lines, _ = self.finish(process, lines)
                    self.assertEqual(counted, self.signals_counted(lines))

    def test_a_stop_ends_every_process_of_a_job_script(self):
        # A job script whose own step is timed by an inner Zentrak, stopped
        # as systemd's KillMode=mixed stops it: SIGTERM to the main process.
        script = os.path.join(DRIVER.home, "job.sh")
        with open(script, "w") as text:
            text.write('"$ZENTRAK" "-Csh -c \'echo ready; exec sleep 300\'"\n'
                       "echo the step after\n")
        process, lines = self.start(f"sh {script}")
        job = descendants(process.pid)
        self.assertEqual(3, len(job), job)  # sh, Zentrak, the step
        os.kill(process.pid, signal.SIGTERM)
        status, lines, _ = self.finish(process, lines)
        self.assertEqual(-signal.SIGTERM, status)
        self.assertNotIn("the step after", lines)
        wait_until_gone(job)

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

    def test_as_pid_1_every_signal_reaches_the_command_once(self):
        # A container's first process: USR1, USR2 and WINCH reload or reopen
        # logs, and nothing else stands behind pid 1 to pass them on.
        skip_when_emulated(self, "pid 1")
        own_namespace = ["unshare", "--pid", "--fork", "--mount-proc"]
        require_namespace(self, own_namespace, "pid namespaces")
        for attempt in range(8):
            with self.subTest(attempt=attempt):
                process, lines = self.start(COUNT_SIGNALS, own_namespace)
                timer = first_child(process.pid)
                for number in (signal.SIGUSR1, signal.SIGUSR2,
                               signal.SIGWINCH, signal.SIGTERM):
                    os.kill(timer, number)
                _, lines, _ = self.finish(process, lines)
                self.assertEqual("signals: 10 12 15 28",
                                 self.signals_counted(lines))

    def test_a_stop_during_a_push_cuts_it_short(self):
        # The gateway takes the connection and never answers: each push
        # would wait its 10 s. After the stop, each gets the short grace.
        if not support.PUSHING:
            self.skipTest("a build without the push companion")
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        gateway = f"http://127.0.0.1:{silent.getsockname()[1]}"
        process = subprocess.Popen(
            [DRIVER.program, "-Csleep 300"],
            env=dict(self.settings(), ZENTRAK_PUSHGATEWAY=gateway),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: process.kill() if process.poll() is None else None)
        # The start's push is under way once the gateway has its connection.
        connection, _ = silent.accept()
        self.addCleanup(connection.close)
        process.send_signal(signal.SIGTERM)
        output, errors = process.communicate(timeout=60)
        self.assertEqual(-signal.SIGTERM, process.returncode)
        self.assertEqual(
            [f"Cannot push to the Pushgateway at {gateway}/metrics/job/zentrak/"
             "name/nightly: given up after a stop"] * 2,
            errors.decode().splitlines())
        self.assertIn(exit_line(128 + signal.SIGTERM), output.decode().splitlines())

    def test_an_interactive_shell_keeps_ctrl_c_ctrl_z_and_fg(self):
        # The typed line shows `re""ady`; the command says "ready".
        run = '"$ZENTRAK" -C"sh -c \'echo re""ady; exec sleep 300\'"\n'
        try:
            shell = InteractiveShell(self)
        except OSError as error:  # no terminals on this machine
            skip_for_want_of(self, f"no pseudo-terminal: {error}")
        interrupted = f"{exit_line(128 + signal.SIGINT)}\n"
        shell.type(run)
        shell.expect("\nready\n")
        shell.type("\x03")
        shell.expect(interrupted)
        shell.expect(shell.PROMPT)
        shell.type(run)
        shell.expect("\nready\n")
        shell.type("\x1a")
        shell.expect("Stopped")
        shell.expect(shell.PROMPT)
        shell.type("fg\n")
        shell.expect("sleep 300")
        shell.wait_for_foreground("sleep")
        shell.type("\x03")
        shell.expect(interrupted)
        shell.expect(shell.PROMPT)

    def test_a_run_started_in_the_background_gets_the_terminal_at_fg(self):
        # Reading the terminal in the background stops the command; fg
        # brings the job back, and the command must then have the terminal.
        try:
            shell = InteractiveShell(self)
        except OSError as error:  # no terminals on this machine
            skip_for_want_of(self, f"no pseudo-terminal: {error}")
        shell.type('"$ZENTRAK" -C"sh -c \'read x; echo go""t \\$x\'" &\n')
        shell.expect(WAITING)
        shell.type("fg\n")
        shell.expect("read x")
        shell.type("hello\n")
        shell.expect("got hello\n")
        shell.expect(exit_line(0))
        shell.expect(shell.PROMPT)

    def test_a_closed_terminal_stops_the_command_at_most_twice(self):
        # The kernel sends SIGHUP to the command's group, and the shell then
        # sends its own to the job.
        counted = os.path.join(DRIVER.home, "counted")
        if os.path.exists(counted):
            os.remove(counted)
        try:
            shell = InteractiveShell(self)
        except OSError as error:  # no terminals on this machine
            skip_for_want_of(self, f"no pseudo-terminal: {error}")
        shell.type(f'"$ZENTRAK" -C"sh -c \'exec {COUNT_SIGNALS} >{counted}\'"\n')
        wait_for_line(counted, "ready")
        shell.hang_up()
        line = wait_for_line(counted, "signals:")
        self.assertIn(line, [f"signals: {signal.SIGHUP:d}",
                             f"signals: {signal.SIGHUP:d} {signal.SIGHUP:d}"])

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
        reader, writer, _ = full_pipe()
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
        # The stop reaches the command's whole group: the shell and its
        # sleep. A sleep that the stop met before its exec (dash's handler
        # still in place) lives on; it holds no stream of the run.
        command = ("sh -c 'trap \"echo got it; exit 0\" TERM; echo ready; "
                   "sleep 300 >/dev/null 2>&1 & wait'")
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
        require_namespace(self, own_namespace, "pid namespaces")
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
