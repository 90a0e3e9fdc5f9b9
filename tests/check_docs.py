#!/usr/bin/env python3
"""The documentation's copies of the example scripts match the scripts, which
the end-to-end tests run: a block marked with the script's name in README.md
(an HTML comment) or in the man page (a groff comment) must stand in the
script as a run of whole lines, and so must the line of result.bat that the
Windows readme quotes.

    check_docs.py SOURCE_DIR
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")


def lines_of(name):
    return (ROOT / name).read_text().replace("\r\n", "\n").splitlines()


def stands_in(block, name):
    lines = lines_of(name)
    return any(lines[i:i + len(block)] == block for i in range(len(lines)))


def readme_blocks():
    text = (ROOT / "README.md").read_text()
    for match in re.finditer(r"<!-- (examples/\S+) -->\n```\w*\n(.*?)```", text, re.S):
        yield "README.md", match[1], match[2].splitlines()


def unescape_groff(line):
    for escape, plain in [("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\e", "\\")]:
        line = line.replace(escape, plain)
    return line


def man_blocks():
    text = (ROOT / "doc" / "zentrak.1").read_text()
    for match in re.finditer(r'\.\\" (examples/\S+)\n\.RS\n\.nf\n(.*?)\.fi', text, re.S):
        yield "doc/zentrak.1", match[1], [unescape_groff(l) for l in match[2].splitlines()]


def windows_readme_blocks():
    for line in lines_of("doc/README-windows.txt"):
        if line.strip().startswith("for /f"):
            yield "doc/README-windows.txt", "examples/result.bat", [line.strip()]


def main():
    blocks = [*readme_blocks(), *man_blocks(), *windows_readme_blocks()]
    failed = [f"{doc}: the block from {name} is not in it:\n" + "\n".join(block)
              for doc, name, block in blocks if not stands_in(block, name)]
    for failure in failed:
        print(failure)
    if len(blocks) < 4:
        failed.append(f"only {len(blocks)} marked blocks found")
        print(failed[-1])
    if not failed:
        print(f"{len(blocks)} copies of examples match their scripts")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
