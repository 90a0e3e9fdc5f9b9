#!/usr/bin/env python3
"""The release packages hold what they should, lintian finds nothing to report
on the .deb, and the program inside the .deb runs.

    check_packages.py build/packages
"""

import glob
import os
import subprocess
import sys
import tempfile


def output(*command):
    return subprocess.run(command, check=True, capture_output=True,
                          text=True).stdout


def only(pattern):
    found = glob.glob(pattern)
    assert len(found) == 1, f"expected one {pattern}, found {found}"
    return found[0]


def check_deb(deb):
    files = {line.split()[-1] for line in output("dpkg-deb", "-c", deb).splitlines()
             if not line.startswith("d")}
    assert files == {
        "./usr/bin/zentrak",
        "./usr/share/man/man1/zentrak.1.gz",
        "./usr/share/doc/zentrak/copyright",
        "./usr/share/doc/zentrak/changelog.gz",
        "./usr/share/doc/zentrak/examples/nightly.sh",
        "./usr/share/lintian/overrides/zentrak",
    }, files
    # No error and no warning; the static binary's override is the one meant.
    report = subprocess.run(["lintian", "--fail-on", "error,warning", deb],
                            capture_output=True, text=True, check=False)
    assert report.returncode == 0 and not report.stdout, report.stdout
    assert output("dpkg-deb", "-f", deb, "Package", "Version").split() == [
        "Package:", "zentrak", "Version:", "1.01"]
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        program = os.path.join(root, "usr/bin/zentrak")
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(root, "state"))
        help_lines = output(program).splitlines()
        assert help_lines[1].startswith("Zentrak v1.01"), help_lines[:2]
        timed = subprocess.run([program, "-Ctrue"], env=env, check=True,
                               capture_output=True, text=True).stdout
        assert "Exit code of child process is 0." in timed, timed
        page = output("man", "-l", os.path.join(root, "usr/share/man/man1/zentrak.1.gz"))
        assert "zentrak - time a batch job or a command" in page
        with open(os.path.join(root, "usr/share/doc/zentrak/copyright")) as text:
            assert "License: Expat" in text.read()
        changelog = output("zcat", os.path.join(root, "usr/share/doc/zentrak/changelog.gz"))
        assert changelog.startswith("zentrak (1.01) "), changelog
    print(f"{deb}: program, man page, copyright, changelog, example; lintian clean; runs")


def check_zip(archive):
    names = [line.split()[-1] for line in output("unzip", "-Z1", archive).splitlines()]
    assert sorted(names) == ["LICENSE.txt", "README.txt", "Zentrak.exe",
                             "nightly.bat"], names
    readme = subprocess.run(["unzip", "-p", archive, "README.txt"], check=True,
                            capture_output=True).stdout
    assert readme.startswith(b"Zentrak 1.01\r\n"), readme[:40]
    licence = subprocess.run(["unzip", "-p", archive, "LICENSE.txt"], check=True,
                             capture_output=True).stdout
    assert licence.startswith(b"MIT License\r\n"), licence[:40]
    print(f"{archive}: Zentrak.exe, README.txt, LICENSE.txt, nightly.bat")


def main():
    folder = sys.argv[1]
    check_deb(only(os.path.join(folder, "zentrak_1.01_*.deb")))
    check_zip(only(os.path.join(folder, "zentrak-1.01-windows-x64.zip")))


if __name__ == "__main__":
    main()
