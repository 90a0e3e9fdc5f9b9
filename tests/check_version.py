#!/usr/bin/env python3
"""Every place that names the program's version names the one that
CMakeLists.txt's project() gives: the man page, the Windows readme, both
package changelogs, the package names in the README.

    check_version.py SOURCE_DIR VERSION
"""

import pathlib
import re
import sys


def first_line(path):
    return path.read_text().splitlines()[0]


def main():
    root, version = pathlib.Path(sys.argv[1]), sys.argv[2]
    places = {
        "doc/zentrak.1": (first_line(root / "doc" / "zentrak.1"),
                          rf'^\.TH ZENTRAK 1 "[^"]*" "Zentrak (\S+)"'),
        "doc/README-windows.txt": (first_line(root / "doc" / "README-windows.txt"),
                                   r"^Zentrak (\S+)$"),
        "packaging/debian/changelog": (
            first_line(root / "packaging" / "debian" / "changelog"),
            r"^zentrak \((\S+)\) "),
        "packaging/rpm/changelog": (
            first_line(root / "packaging" / "rpm" / "changelog"),
            r" - (\S+)-1$"),
    }
    problems = []
    for place, (text, pattern) in places.items():
        match = re.search(pattern, text)
        if not match or match[1] != version:
            problems.append(f"{place}: {text!r} does not name {version}")
    readme = (root / "README.md").read_text()
    named = set(re.findall(r"zentrak[_-](\d+\.\d+)[_-]", readme))
    if named != {version}:
        problems.append(f"README.md: the packages name {sorted(named)}, not {version}")
    for problem in problems:
        print(problem)
    if not problems:
        print(f"every place names version {version}")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
