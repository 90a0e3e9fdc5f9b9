#!/usr/bin/env python3
"""The release packages hold what they should, lintian and rpmlint find
nothing to report, and the program inside each Linux package runs (the arm64
one under qemu-user), the .rpm installed into a throwaway root.

    check_packages.py build/packages VERSION
"""

import glob
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
RPMLINTRC = ROOT / "packaging" / "rpm" / "rpmlintrc"
# The one version, as project() gives it to the test.
VERSION = sys.argv[2] if len(sys.argv) > 2 else None
# How each processor's program runs on this machine.
RUNNERS = {"amd64": [], "x86_64": [], "arm64": ["qemu-aarch64-static"],
           "aarch64": ["qemu-aarch64-static"]}
PROGRAM = "usr/bin/zentrak"
# The push companion, built where the processor's libcurl is installed: here
# for amd64 only.
COMPANION = "usr/libexec/zentrak/zentrak-push"
PUSHING = {"amd64", "x86_64"}
MAN_PAGE = "usr/share/man/man1/zentrak.1.gz"
DOCS = "usr/share/doc/zentrak"
EXAMPLE_SCRIPTS = {f"{DOCS}/examples/{name}" for name in
                   ["durations.sh", "nightly.sh", "parallel.sh", "quoting.sh", "result.sh",
                    "stale-mark.sh"]}
# What the zip holds: the program, its readme and licence, every example the
# readme points to.
ZIP_FILES = ["LICENSE.txt", "README.txt", "Zentrak.exe", "nightly.bat",
             "result.bat", "spaces.bat", "zentrak.rules.yml"]
SHARED_FILES = {PROGRAM, MAN_PAGE, f"{DOCS}/copyright", f"{DOCS}/changelog.gz",
                f"{DOCS}/examples/zentrak.rules.yml", *EXAMPLE_SCRIPTS}


def output(*command):
    return subprocess.run(command, check=True, capture_output=True,
                          text=True).stdout


def only(pattern):
    found = glob.glob(pattern)
    assert len(found) == 1, f"expected one {pattern}, found {found}"
    return found[0]


def files_of(arch):
    return SHARED_FILES | ({COMPANION} if arch in PUSHING else set())


def check_tree(root, arch):
    """The program and its man page in an unpacked or installed tree."""
    program = [*RUNNERS[arch], os.path.join(root, PROGRAM)]
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(root, "state"))
    help_lines = output(*program).splitlines()
    assert help_lines[1].startswith(f"Zentrak v{VERSION}"), help_lines[:2]
    timed = subprocess.run([*program, "-Ctrue"], env=env, check=True,
                           capture_output=True, text=True).stdout
    assert "Exit code of child process is 0." in timed, timed
    if arch in PUSHING:
        # The program finds its companion where the package put it: the push
        # fails at the dead port, not for want of the companion.
        pushed = subprocess.run(
            [*program, "-stop"], capture_output=True, text=True, check=False,
            env=dict(env, ZENTRAK_JOB="check",
                     ZENTRAK_PUSHGATEWAY="http://127.0.0.1:9")).stderr
        assert "Cannot push" in pushed and "cannot start" not in pushed, pushed
    page = output("man", "-l", os.path.join(root, MAN_PAGE))
    assert "zentrak - time a batch job or a command" in page


def check_deb(deb, arch):
    modes = {line.split()[-1][2:]: line.split()[0]
             for line in output("dpkg-deb", "-c", deb).splitlines()
             if not line.startswith("d")}
    assert set(modes) == files_of(arch) | {"usr/share/lintian/overrides/zentrak"}, modes
    depends = output("dpkg-deb", "-f", deb, "Depends")
    assert ("libcurl4 " in depends) == (arch in PUSHING), depends
    # The example scripts run as they are, as the README shows them.
    assert {modes[script] for script in EXAMPLE_SCRIPTS} == {"-rwxr-xr-x"}, modes
    # No error and no warning; the overrides are the ones meant.
    report = subprocess.run(["lintian", "--fail-on", "error,warning", deb],
                            capture_output=True, text=True, check=False)
    assert report.returncode == 0 and not report.stdout, report.stdout
    assert output("dpkg-deb", "-f", deb, "Package", "Version", "Architecture").split() == [
        "Package:", "zentrak", "Version:", VERSION, "Architecture:", arch]
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        check_tree(root, arch)
        with open(os.path.join(root, DOCS, "copyright")) as text:
            assert "License: Expat" in text.read()
        changelog = output("zcat", os.path.join(root, DOCS, "changelog.gz"))
        assert changelog.startswith(f"zentrak ({VERSION}) "), changelog
    print(f"{deb}: program, man page, copyright, changelog, examples; lintian clean; runs")


def check_rpm(rpm, arch):
    query = output("rpm", "-qp", "--qf",
                   "[%{FILEMODES:perms} %{FILENAMES} %{FILEFLAGS:fflags}\n]", rpm)
    entries = [line.split() for line in query.splitlines()]
    flags = {name[1:]: (rest + [""])[0] for mode, name, *rest in entries
             if mode[0] != "d"}
    modes = {name[1:]: mode for mode, name, *_ in entries}
    assert {modes[script] for script in EXAMPLE_SCRIPTS} == {"-rwxr-xr-x"}, modes
    licence = "usr/share/licenses/zentrak/LICENSE"
    assert set(flags) == files_of(arch) | {licence}, flags
    requires = output("rpm", "-qp", "--requires", rpm).splitlines()
    curl = [line for line in requires if line.startswith("libcurl")]
    assert curl == (["libcurl.so.4()(64bit)"] if arch in PUSHING else []), requires
    assert flags[licence] == "l", flags
    tags = output("rpm", "-qp", "--qf",
                  "%{NAME} %{VERSION} %{ARCH} %{LICENSE}|%{SUMMARY}|%{GROUP}", rpm)
    assert tags == f"zentrak {VERSION} {arch} MIT|Time batch jobs and commands|Applications/System", tags
    assert "Zentrak measures" in output("rpm", "-qp", "--qf", "%{DESCRIPTION}", rpm)
    assert f"- {VERSION}-1" in output("rpm", "-qp", "--changelog", rpm)
    report = subprocess.run(["rpmlint", "-c", str(RPMLINTRC), rpm],
                            capture_output=True, text=True, check=False)
    assert report.returncode == 0 and "0 errors, 0 warnings" in report.stdout, report.stdout
    # Installed as rpm installs it, into a root of its own; --ignorearch lets
    # the aarch64 package in, whose program then runs under the emulator.
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["rpm", "--root", root, "--nodeps", "--ignorearch",
                        "-i", rpm], check=True, capture_output=True)
        check_tree(root, arch)
    print(f"{rpm}: program, man page, %license, changelog, examples; "
          "rpmlint clean; installs and runs")


def check_zip(archive):
    names = [line.split()[-1] for line in output("unzip", "-Z1", archive).splitlines()]
    assert sorted(names) == ZIP_FILES, names
    readme = subprocess.run(["unzip", "-p", archive, "README.txt"], check=True,
                            capture_output=True).stdout
    assert readme.startswith(f"Zentrak {VERSION}\r\n".encode()), readme[:40]
    licence = subprocess.run(["unzip", "-p", archive, "LICENSE.txt"], check=True,
                             capture_output=True).stdout
    assert licence.startswith(b"MIT License\r\n"), licence[:40]
    print(f"{archive}: {', '.join(ZIP_FILES)}")


def main():
    folder = sys.argv[1]
    for arch in ["amd64", "arm64"]:
        check_deb(only(os.path.join(folder, f"zentrak_{VERSION}_{arch}.deb")), arch)
    for arch in ["x86_64", "aarch64"]:
        check_rpm(only(os.path.join(folder, f"zentrak-{VERSION}-1.{arch}.rpm")), arch)
    check_zip(only(os.path.join(folder, f"zentrak-{VERSION}-windows-x64.zip")))


if __name__ == "__main__":
    main()
