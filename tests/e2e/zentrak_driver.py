"""Runs a built Zentrak the way a user does and hands back its exact output.

The native program runs from `sh -c`, the Windows one from a batch file under
Wine's cmd.exe, so that a command tail reaches it exactly as a user would type
it in that system's scripts. Each driver owns a throwaway store: a temporary
XDG_STATE_HOME (and HOME) on POSIX, a throwaway WINEPREFIX on Windows.
"""

import functools
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile
from dataclasses import dataclass

TIMER_KEY = r"HKCU\Software\Varlo_Zentrak"
EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
REG_DWORD = 4


@dataclass
class Result:
    stdout: list
    stderr: list
    status: int


def split_lines(data, eol):
    """The lines of a stream; every line must end in the system's terminator."""
    text = data.decode("latin-1")
    if not text:
        return []
    if not text.endswith(eol):
        raise AssertionError(f"output does not end with {eol!r}: {text!r}")
    return text[: -len(eol)].split(eol)


def run_for_lines(command, env, eol, merged=False, **options):
    """Runs a command without input; its output as lines, and its status.

    With `merged`, standard error goes into the same pipe as standard output;
    `options` go to subprocess.run.
    """
    done = subprocess.run(
        command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT if merged else subprocess.PIPE, timeout=120,
        check=False, **options)
    return Result(split_lines(done.stdout, eol),
                  split_lines(done.stderr or b"", eol), done.returncode)


_ELAPSED_FORMS = [
    (re.compile(r"(\d+) milliseconds"), lambda m: int(m[1])),
    (re.compile(r"([1-9]\d?)\.(\d{3}) seconds"),
     lambda m: int(m[1]) * 1000 + int(m[2])),
    (re.compile(r"(\d{2,}):(\d{2}):(\d{2})\.(\d{3})"),
     lambda m: ((int(m[1]) * 60 + int(m[2])) * 60 + int(m[3])) * 1000 + int(m[4])),
]


def parse_elapsed(text):
    """Milliseconds from the text after "Elapsed time: "; None if malformed."""
    negative = text.startswith("-")
    body = text[1:] if negative else text
    for pattern, value in _ELAPSED_FORMS:
        match = pattern.fullmatch(body)
        if match:
            return -value(match) if negative else value(match)
    return None


class PosixDriver:
    system = "posix"
    eol = "\n"
    rejected_status = 255  # the system keeps 8 bits of 65535

    def __init__(self, program, emulator=None):
        self.home = tempfile.mkdtemp(prefix="zentrak-home-")
        self.program = os.path.abspath(program)
        # A program of another processor runs under its emulator, through a
        # script in its place that every test calls as it calls the program.
        self.emulated = bool(emulator)
        if emulator:
            self.program = self._emulated(self.program, emulator)
        self.state_home = os.path.join(self.home, "state")
        self.temporary_folder = os.path.join(self.home, "tmp")
        self.env = dict(os.environ, HOME=self.home,
                        XDG_STATE_HOME=self.state_home, ZENTRAK=self.program)

    @functools.cached_property
    def sanitized(self):
        """Whether the program carries AddressSanitizer, which asks for its
        flags' help when told to and needs /proc to start."""
        done = subprocess.run([self.program], env=dict(self.env, ASAN_OPTIONS="help=1"),
                              capture_output=True, timeout=60, check=False)
        return b"AddressSanitizer" in done.stderr

    def _emulated(self, program, emulator):
        wrapper = os.path.join(self.home, "zentrak")
        with open(wrapper, "w") as script:
            words = [*shlex.split(emulator), program]
            script.write(f'#!/bin/sh\nexec {shlex.join(words)} "$@"\n')
        os.chmod(wrapper, 0o755)
        return wrapper

    def close(self):
        # rm, unlike shutil.rmtree, copes with trees of any depth.
        subprocess.run(["chmod", "-R", "u+rwx", self.home], check=False)
        subprocess.run(["rm", "-rf", self.home], check=False)

    # How a shell script calls the program.
    invocation = '"$ZENTRAK"'

    def command(self, tail, before=""):
        """The program run with `tail` by sh, after the shell code `before`."""
        return ["sh", "-c", f"{before}exec {self.invocation} {tail}"]

    def run(self, tail, merged=False, env=None):
        return run_for_lines(self.command(tail), env or self.env, self.eol,
                             merged)

    def direct_command(self, argument):
        """The program with one argument, started with no shell between."""
        return [self.program, argument]

    def run_example(self, name, arguments="", env=None):
        """Runs examples/NAME as a program, on this driver's store, with the
        arguments typed as in a shell script and its temporary files in
        `temporary_folder`; its status too."""
        path = shlex.quote(str(EXAMPLES / name))
        os.makedirs(self.temporary_folder, exist_ok=True)
        return run_for_lines(["sh", "-c", f"exec {path} {arguments}"],
                             dict(env or self.env, TMPDIR=self.temporary_folder),
                             self.eol)

    # The store: one file per value, type then data, little-endian.
    def value_path(self):
        return os.path.join(self.state_home, "zentrak", "Software",
                            "Varlo_Zentrak", "tickcount")

    def write_raw_value(self, type_code, data):
        os.makedirs(os.path.dirname(self.value_path()), exist_ok=True)
        with open(self.value_path(), "wb") as value:
            value.write(type_code.to_bytes(4, "little") + data)

    def write_mark(self, number):
        self.write_raw_value(REG_DWORD, number.to_bytes(4, "little"))

    def read_mark(self):
        with open(self.value_path(), "rb") as value:
            data = value.read()
        assert len(data) == 8 and data[:4] == REG_DWORD.to_bytes(4, "little"), data
        return int.from_bytes(data[4:], "little")

    def write_string_value(self, text):
        self.write_raw_value(1, text.encode() + b"\0")

    def write_qword_value(self, number):
        self.write_raw_value(11, number.to_bytes(8, "little"))

    def add_subkey_with_value(self):
        sub = os.path.join(os.path.dirname(self.value_path()), "Sub", "Deeper")
        os.makedirs(sub)
        with open(os.path.join(sub, "x"), "wb") as value:
            value.write(b"\x04\0\0\0\x01\0\0\0")

    def key_exists(self):
        return os.path.isdir(os.path.dirname(self.value_path()))

    def shared_path(self, name):
        """A path in a folder of this driver's, as the program names it and
        as this process opens it."""
        path = os.path.join(self.home, name)
        return path, path


# What Wine prints when it could not start the program it was given.
WINE_DID_NOT_START = "ShellExecuteEx failed"


class WineDriver:
    system = "windows"
    emulated = False
    eol = "\r\n"
    rejected_status = 65535

    def __init__(self, program, windows_helper=None):
        prefix = os.environ.get("ZENTRAK_TEST_WINEPREFIX")
        self.own_prefix = not prefix
        self.prefix = prefix or tempfile.mkdtemp(prefix="zentrak-wine-")
        # A UTF-8 locale, so that Wine reads the environment and the
        # arguments it is given as UTF-8.
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        LC_ALL="C.UTF-8",
                        WINEDLLOVERRIDES="winemenubuilder.exe=d")
        # A persistent wineserver (a no-op when one runs) spares every run
        # Wine's start-up.
        self._start_wine(["wineserver", "-p"])
        if self.own_prefix:
            self._start_wine(["wineboot", "-i"])
        self.folder = os.path.join(self.prefix, "drive_c", "zentrak-e2e")
        os.makedirs(self.folder, exist_ok=True)
        shutil.copy(program, os.path.join(self.folder, "Zentrak.exe"))
        self.helper = windows_helper and shutil.copy(windows_helper,
                                                      self.folder)

    def close(self):
        if self.own_prefix:
            self._wine(["wineserver", "-k"])
            shutil.rmtree(self.prefix, ignore_errors=True)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)

    def _start_wine(self, command):
        # What these start outlives them, so it gets no pipe to hold open.
        subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=300, check=False)

    def _wine(self, command, **options):
        return subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=300, check=False, **options)

    def run(self, tail, merged=False, env=None):
        # A batch line reaches the program as typed; %ERRORLEVEL% holds the
        # whole 32-bit status, where Wine hands Linux only its low 8 bits.
        # Text beyond ASCII travels in `env` and is typed as %NAME%: Wine
        # hands the environment over as UTF-16, where it would read a batch
        # file's bytes in a code page.
        return self._run_batch(f"C:\\zentrak-e2e\\Zentrak.exe {tail}",
                               env or self.env, merged)

    def direct_command(self, argument):
        """The program with one argument, started by Wine with no cmd.exe
        between; Wine quotes the argument for the Windows command line."""
        return ["wine", os.path.join(self.folder, "Zentrak.exe"), argument]

    def _run_batch(self, line, env, merged=False):
        """Runs one batch line from a batch file; its lines and status."""
        batch = os.path.join(self.folder, "case.bat")
        status_file = os.path.join(self.folder, "status.txt")
        with open(batch, "w", encoding="latin-1", newline="\r\n") as script:
            script.write("@echo off\n")
            script.write(f"{line}\n")
            script.write(">C:\\zentrak-e2e\\status.txt echo %ERRORLEVEL%\n")
        for attempt in range(3):
            if os.path.exists(status_file):
                os.remove(status_file)
            try:
                result = run_for_lines(
                    ["wine", "cmd", "/c", "C:\\zentrak-e2e\\case.bat"], env,
                    self.eol, merged)
                break
            except AssertionError as error:
                # Wine now and then fails to start cmd.exe itself, under
                # load; the batch file never ran, so it runs again.
                if WINE_DID_NOT_START not in str(error) or attempt == 2:
                    raise
        with open(status_file, encoding="latin-1") as status:
            result.status = int(status.read().strip())
        return result

    def run_line(self, line, env=None):
        """Runs one batch line, typed as in a batch file; its lines and its
        %ERRORLEVEL%."""
        return self._run_batch(line, env or self.env)

    def run_example(self, name, arguments=""):
        """Runs examples/NAME with Wine's cmd.exe, on this prefix, with the
        arguments typed as in a batch file; its %ERRORLEVEL% too."""
        shutil.copy(EXAMPLES / name, self.folder)
        env = dict(self.env, ZENTRAK="C:\\zentrak-e2e\\Zentrak.exe")
        # In a cmd.exe of its own: Wine's `call` loses a batch file's
        # `exit /b` code.
        return self._run_batch(f"cmd /c C:\\zentrak-e2e\\{name} {arguments}", env)

    # The store: the prefix's registry, through Wine's reg.exe.
    def _reg_add(self, value_type, data, key=TIMER_KEY, name="tickcount"):
        done = self._wine(["wine", "reg", "add", key, "/v", name,
                           "/t", value_type, "/d", data, "/f"])
        assert done.returncode == 0, done

    def add_dword(self, key, name, number):
        self._reg_add("REG_DWORD", str(number), key, name)

    def read_dword(self, key, name):
        done = self._wine(["wine", "reg", "query", key, "/v", name])
        match = re.search(rb"\s+REG_DWORD\s+0x([0-9a-fA-F]+)", done.stdout)
        assert match, done.stdout
        return int(match[1], 16)

    def windows_helper(self, *arguments):
        """Runs windows_helper.exe, which makes what reg.exe and cmd.exe
        cannot; its standard output."""
        assert self.helper, "run.py needs --windows-helper"
        done = self._wine(["wine", self.helper, *arguments])
        assert done.returncode == 0, done
        return done.stdout

    def write_mark(self, number):
        self._reg_add("REG_DWORD", str(number))

    def read_mark(self):
        return self.read_dword(TIMER_KEY, "tickcount")

    def write_string_value(self, text):
        self._reg_add("REG_SZ", text)

    def write_qword_value(self, number):
        self._reg_add("REG_QWORD", str(number))

    def add_subkey_with_value(self):
        done = self._wine(["wine", "reg", "add", TIMER_KEY + r"\Sub\Deeper",
                           "/v", "x", "/t", "REG_DWORD", "/d", "1", "/f"])
        assert done.returncode == 0, done

    def key_exists(self):
        return self._wine(["wine", "reg", "query", TIMER_KEY]).returncode == 0

    def shared_path(self, name):
        """A path in the prefix's test folder, as the program names it and
        as this process opens it."""
        return f"C:\\zentrak-e2e\\{name}", os.path.join(self.folder, name)


def make_driver(system, program, windows_helper=None, emulator=None):
    if system == "windows":
        return WineDriver(program, windows_helper)
    return PosixDriver(program, emulator)
