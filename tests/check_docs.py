#!/usr/bin/env python3
"""The documentation says what the program and its examples really do.

    check_docs.py SOURCE_DIR PROGRAM

- A block marked with an example's name in README.md (an HTML comment) or in
  the man page (a groff comment) stands in that example as a run of whole
  lines, and so does the line of result.bat that the Windows readme quotes.
- The example record and textfile (marked "record" and "textfile") have the
  shape of a real run of PROGRAM, run as the text before them shows it, with
  the variables it shows and no others: the same keys and metrics in the
  same order, the same fixed values, and times and figures of the same form.
  The Windows readme's record, from a run under Wine, has the same keys.
- README.md is at most 300 lines; the man page fits 80 columns, the Windows
  readme 79.
- The example scripts are executable (in git, or on disk outside a checkout).
"""

import json
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
PROGRAM = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
README_LIMIT = 300
MAN_WIDTH = 80
# What differs from run to run; everything else must be equal.
VARYING_KEYS = {"start", "end", "elapsed_seconds", "user_seconds",
                "system_seconds", "max_rss_kib", "host"}
VARYING_METRICS = {"zentrak_last_run_timestamp_seconds",
                   "zentrak_last_run_duration_seconds",
                   "zentrak_last_run_user_cpu_seconds",
                   "zentrak_last_run_system_cpu_seconds",
                   "zentrak_last_run_max_rss_bytes",
                   "zentrak_last_start_timestamp_seconds"}


def lines_of(name):
    return (ROOT / name).read_text().replace("\r\n", "\n").splitlines()


def stands_in(block, name):
    lines = lines_of(name)
    return any(lines[i:i + len(block)] == block for i in range(len(lines)))


def readme_blocks():
    text = (ROOT / "README.md").read_text()
    for match in re.finditer(r"<!-- (\S+) -->\n```\w*\n(.*?)```", text, re.S):
        yield "README.md", match[1], match[2].splitlines()


def unescape_groff(line):
    for escape, plain in [("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\e", "\\")]:
        line = line.replace(escape, plain)
    return line


def man_blocks():
    text = (ROOT / "doc" / "zentrak.1").read_text()
    for match in re.finditer(r'\.\\" (\S+)\n(?:\.RS\n)?\.nf\n(.*?)\.fi', text, re.S):
        yield "doc/zentrak.1", match[1], [unescape_groff(l) for l in match[2].splitlines()]


def windows_readme_lines():
    return [line.strip() for line in lines_of("doc/README-windows.txt")]


def windows_readme_blocks():
    """The lines of result.bat that the Windows readme quotes."""
    lines = windows_readme_lines()
    for i, line in enumerate(lines):
        if line == "set ZENTRAK_EXIT=command":
            yield "doc/README-windows.txt", "examples/result.bat", lines[i:i + 2]


def documented_command(doc):
    """The command line that the document shows for its example record: in
    README.md the sentence "From `COMMAND`", in the man page the block marked
    "record-command"."""
    if doc == "README.md":
        text = (ROOT / "README.md").read_text()
        return re.search(r"From\s+`([^`]+)`,\s+one line", text)[1]
    text = (ROOT / "doc" / "zentrak.1").read_text()
    block = re.search(r'\.\\" record-command\n\.nf\n(.*?)\.fi', text, re.S)[1]
    return unescape_groff(block).replace("\\\n", " ")


def real_run(command):
    """The record line and the textfile's samples of `command`, a shell
    line of VARIABLE=VALUE settings and a zentrak call, run in a folder of
    its own with those variables and no other ZENTRAK_ one."""
    words = shlex.split(command)
    settings = dict(word.split("=", 1) for word in words if "=" in word.split("-")[0])
    arguments = words[len(settings) + 1:]
    with tempfile.TemporaryDirectory() as folder:
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("ZENTRAK_")}
        env.update(settings, XDG_STATE_HOME=folder)
        subprocess.run([PROGRAM, *arguments], env=env, cwd=folder, check=True,
                       capture_output=True, timeout=60)
        line = None
        if "ZENTRAK_RECORD" in settings:
            with open(os.path.join(folder, settings["ZENTRAK_RECORD"])) as text:
                line = text.read().rstrip("\n")
        samples = None
        if "ZENTRAK_TEXTFILE_DIR" in settings:
            textfile = os.path.join(folder, settings["ZENTRAK_TEXTFILE_DIR"],
                                    f"zentrak_{settings['ZENTRAK_JOB']}.prom")
            with open(textfile) as text:
                samples = [l for l in text.read().splitlines() if not l.startswith("#")]
    return line, samples


def form(spelled):
    """A value's spelling with its figures hidden but their decimals kept:
    0.001076 and 12.345678 are both #.######, and an ISO time keeps its
    shape."""
    if re.fullmatch(r"-?\d+\.\d+", spelled):
        return "#." + "#" * len(spelled.split(".")[1])
    return re.sub(r"\d+", "#", spelled)


def spelled_values(line):
    """Each key's value as the record line spells it."""
    return dict(re.findall(r'"(\w+)": (-?[\d.]+|null|"[^"]*"|\{[^}]*\})', line))


def record_problems(doc, text, real):
    try:
        example = json.loads(text)
    except ValueError as error:
        return [f"{doc}: the record is no JSON: {error}"]
    actual = json.loads(real)
    if list(example) != list(actual):
        return [f"{doc}: the record's keys differ from a real run's: {list(example)}"]
    spelled, real_spelled = spelled_values(text), spelled_values(real)
    return [f"{doc}: the record's {key} is {spelled[key]}, a real run gives "
            f"{real_spelled[key]}" for key in actual
            if (form(spelled[key]) != form(real_spelled[key])
                if key in VARYING_KEYS and key != "host"
                else key != "host" and example[key] != actual[key])]


def textfile_problems(doc, lines, real):
    example = [line.rsplit(" ", 1) for line in lines]
    actual = [line.rsplit(" ", 1) for line in real]
    if [metric for metric, _ in example] != [metric for metric, _ in actual]:
        return [f"{doc}: the textfile's metrics differ from a real run's"]
    return [f"{doc}: {metric} is {value}, a real run gives {real_value}"
            for (metric, value), (_, real_value) in zip(example, actual)
            if (form(value) != form(real_value)
                if metric.split("{")[0] in VARYING_METRICS else value != real_value)]


def windows_record_problems():
    """The Windows readme's record, shown on several lines, has the keys of
    a real run."""
    lines = windows_readme_lines()
    starts = [i for i, line in enumerate(lines) if line.startswith('{"zentrak"')]
    if len(starts) != 1:
        return [f"doc/README-windows.txt: {len(starts)} example records, not 1"]
    end = next(i for i in range(starts[0], len(lines)) if lines[i].endswith("}"))
    keys = list(json.loads(" ".join(lines[starts[0]:end + 1])))
    record = real_run(documented_command("doc/zentrak.1"))[0]
    if record is None:
        return []  # the man page's own check says so
    real = list(json.loads(record))
    return [] if keys == real else ["doc/README-windows.txt: the record's keys differ"]


def windows_readme_width_problems():
    return [f"doc/README-windows.txt: a line of {len(line)} columns: {line}"
            for line in lines_of("doc/README-windows.txt") if len(line) > 79]


def man_width_problems():
    rendered = subprocess.run(["man", "-l", str(ROOT / "doc" / "zentrak.1")],
                              env=dict(os.environ, MANWIDTH=str(MAN_WIDTH)),
                              capture_output=True, text=True, check=True,
                              timeout=60).stdout
    return [f"doc/zentrak.1: a line of {len(line)} columns: {line.strip()}"
            for line in rendered.splitlines() if len(line) > MAN_WIDTH]


def executable_problems():
    """Example scripts that are not executable: as git keeps them, or on disk
    outside a git checkout (a release tarball, a distribution's build)."""
    listing = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-s", "examples"],
                             capture_output=True, text=True, timeout=60)
    if listing.returncode == 0 and listing.stdout:
        return [f"{path}: not executable in git" for mode, _, _, path in
                (line.split() for line in listing.stdout.splitlines())
                if path.endswith(".sh") and mode != "100755"]
    return [f"examples/{path.name}: not executable" for path in
            sorted((ROOT / "examples").glob("*.sh"))
            if not os.access(path, os.X_OK)]


def main():
    blocks = [*readme_blocks(), *man_blocks(), *windows_readme_blocks()]
    examples = [b for b in blocks if b[1].startswith("examples/")]
    failed = [f"{doc}: the block from {name} is not in it:\n" + "\n".join(block)
              for doc, name, block in examples if not stands_in(block, name)]
    if len(examples) < 4:
        failed.append(f"only {len(examples)} marked blocks of examples found")
    results = [b for b in blocks if b[1] in ("record", "textfile")]
    for doc, name, block in results:
        record, samples = real_run(documented_command(doc))
        if name == "record" and record is None:
            failed.append(f"{doc}: its command writes no record")
        elif name == "record":
            failed += record_problems(doc, "".join(block), record)
        elif samples is None:
            failed.append(f"{doc}: its command writes no textfile")
        else:
            failed += textfile_problems(doc, block, samples)
    if len(results) < 3:
        failed.append(f"only {len(results)} example records and textfiles found")
    failed += windows_record_problems()
    readme_length = len(lines_of("README.md"))
    if readme_length > README_LIMIT:
        failed.append(f"README.md has {readme_length} lines, more than {README_LIMIT}")
    failed += (man_width_problems() + windows_readme_width_problems() +
               executable_problems())
    for failure in failed:
        print(failure)
    if not failed:
        print(f"{len(examples)} copies of examples match their scripts; "
              f"{len(results)} example results have a real run's shape; "
              f"README.md {readme_length} lines; the man page fits {MAN_WIDTH} columns")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
