#!/usr/bin/env python3
"""Measures what Zentrak adds to what it times, on this machine, in one run.

    bench.py --program build/release/zentrak [--runs 500]

Commands run interleaved (A B C ... A B C ...), each started with posix_spawn
and reaped with wait4, so every command pays the same harness cost; the
figures are medians of wall time. Peak resident memory is read by GNU time
(-f %M) around each command, since a child spawned from this harness starts
with the harness's own memory counted. GNU time reports the peak of the
largest process it waited for, so it measures `zentrak -stop` (which starts
no child) against GNU time's own peak (`time true`, seen by an outer time);
`zentrak -Ctrue` would show its child's peak where that is larger. `-Ctrue`
is also timed writing the record and the textfile, against itself without
them, and pushing to a local Pushgateway (when one is installed), whose cost
is reported apart: the pushes lie outside the interval that -C reports.
With --baseline, another build's -Ctrue and -stop run interleaved with this
one's, to show what a change costs runs that do not use it. Accuracy runs `zentrak -C"sleep S"`,
interleaved with `sleep S` run directly, and compares the elapsed time Zentrak
reports with S and with what the direct run took: the first difference holds
the cost of starting and ending any process on this machine, the second is
what Zentrak adds to it.
"""

import argparse
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

# The reader of Zentrak's duration text that the end-to-end tests use.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from zentrak_driver import parse_elapsed  # noqa: E402


def spawn_and_wait(argv, env):
    """Wall time in microseconds and peak RSS in KiB of one run."""
    quiet = [(os.POSIX_SPAWN_OPEN, fd, os.devnull, os.O_WRONLY, 0) for fd in (1, 2)]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=quiet)
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter_ns() - start) / 1000
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed: status {status}")
    return wall, usage.ru_maxrss


def measure(commands, runs, env, warmup=20, envs=None):
    """Median wall time (us) of each named command, each in `env` or in its
    own environment from `envs`."""
    envs = envs or {}
    walls = {name: [] for name in commands}
    for round_number in range(warmup + runs):
        for name, argv in commands.items():
            wall, _ = spawn_and_wait(argv, envs.get(name, env))
            if round_number >= warmup:
                walls[name].append(wall)
    return {name: statistics.median(v) for name, v in walls.items()}


def peak_rss(argv, env, runs):
    """Median peak resident memory (KiB) of a command, as GNU time sees it."""
    peaks = []
    for _ in range(runs):
        done = subprocess.run([GNU_TIME, "-f", "%M", *argv], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              check=True)
        peaks.append(int(done.stderr.split()[-1]))
    return statistics.median(peaks)


GNU_TIME = "/usr/bin/time"


def reported_ms(program, seconds, env):
    done = subprocess.run([program, f'-Csleep {seconds}'], env=env,
                          capture_output=True, text=True, check=True)
    last = done.stdout.splitlines()[-1]
    elapsed = parse_elapsed(last.removeprefix("Elapsed time: "))
    if not last.startswith("Elapsed time: ") or elapsed is None:
        sys.exit(f"no elapsed line in {done.stdout!r}")
    return elapsed


def start_pushgateway():
    """A Pushgateway on a free port of 127.0.0.1, keeping nothing on disk:
    the process and its URL; None when none is installed."""
    gateway = shutil.which("prometheus-pushgateway")
    if not gateway:
        return None
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(
        [gateway, f"--web.listen-address=127.0.0.1:{port}", "--persistence.file="],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, f"http://127.0.0.1:{port}"
        except OSError:
            time.sleep(0.05)
    server.kill()
    sys.exit("the Pushgateway never answered")


def push_costs(program, env, runs, accuracy_runs):
    """Prints what pushing adds to a run's wall time and to the time -C
    reports; whether the latter meets its target (met when no Pushgateway
    is installed to measure)."""
    started = start_pushgateway()
    if not started:
        print("push: prometheus-pushgateway is not installed; not measured")
        return True
    server, url = started
    try:
        pushing = dict(env, ZENTRAK_PUSHGATEWAY=url, ZENTRAK_JOB="bench")
        wall = measure({"zentrak -Ctrue": [program, "-Ctrue"],
                        "zentrak -Ctrue, pushing": [program, "-Ctrue"]},
                       runs, env, warmup=5,
                       envs={"zentrak -Ctrue, pushing": pushing})
        added = (wall["zentrak -Ctrue, pushing"] - wall["zentrak -Ctrue"]) / 1000
        print(f"push: -Ctrue pushing twice (start, end) {wall['zentrak -Ctrue, pushing']:.0f} us "
              f"against {wall['zentrak -Ctrue']:.0f} us: {added:+.1f} ms a run, "
              f"{added / 2:.1f} ms a push, outside the measured interval")
        plain, pushed = [], []
        for _ in range(accuracy_runs):
            plain.append(reported_ms(program, 0.05, env))
            pushed.append(reported_ms(program, 0.05, pushing))
    finally:
        server.terminate()
        server.wait()
    inside = statistics.median(pushed) - statistics.median(plain)
    ok = inside <= 1
    print(f"accuracy sleep 0.05 pushing: median reported - median reported "
          f"without {inside:+.1f} ms (target <= +1 ms: {'met' if ok else 'MISSED'})")
    return ok


def baseline_ratios(program, baseline, env, runs):
    """This build's -Ctrue and -stop against another build's, interleaved."""
    wall = measure({"-Ctrue": [program, "-Ctrue"],
                    "baseline -Ctrue": [baseline, "-Ctrue"],
                    "-stop": [program, "-stop"],
                    "baseline -stop": [baseline, "-stop"]}, runs, env)
    for route in ("-Ctrue", "-stop"):
        print(f"baseline {route}: {wall[route]:.0f} us against "
              f"{wall['baseline ' + route]:.0f} us, ratio "
              f"{wall[route] / wall['baseline ' + route]:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--runs", type=int, default=500)
    parser.add_argument("--accuracy-runs", type=int, default=20)
    parser.add_argument("--baseline", help="another build of zentrak to "
                        "measure -Ctrue and -stop against")
    options = parser.parse_args()

    program = os.path.abspath(options.program)
    true = shutil.which("true")
    bash = shutil.which("bash")
    state = tempfile.mkdtemp(prefix="zentrak-bench-")
    env = dict(os.environ, XDG_STATE_HOME=state)
    subprocess.run([program, "-start"], env=env, capture_output=True, check=True)

    commands = {
        "floor: true": [true],
        "zentrak -Ctrue": [program, "-Ctrue"],
        "GNU time true": [GNU_TIME, true],
        "bash time true": [bash, "-c", "time true"],
        "zentrak -start": [program, "-start"],
        "zentrak -stop": [program, "-stop"],
        "zentrak -Ctrue, record": [program, "-Ctrue"],
        "zentrak -Ctrue, textfile": [program, "-Ctrue"],
    }
    # The results for programs, on this machine's own disk: the record
    # appended to, the textfile replaced at the start and the end (with the
    # data flush that ext4 makes when a file is renamed over another).
    results = tempfile.mkdtemp(prefix="zentrak-bench-results-")
    envs = {
        "zentrak -Ctrue, record": dict(
            env, ZENTRAK_RECORD=os.path.join(results, "record.jsonl")),
        "zentrak -Ctrue, textfile": dict(
            env, ZENTRAK_TEXTFILE_DIR=results, ZENTRAK_JOB="bench"),
    }
    print(f"machine: {os.cpu_count()} cores; {options.runs} interleaved runs "
          f"per command, medians")
    wall = measure(commands, options.runs, env, envs=envs)
    shutil.rmtree(results, ignore_errors=True)
    rss_runs = max(20, options.runs // 10)
    rss = {"zentrak -stop": peak_rss(commands["zentrak -stop"], env, rss_runs),
           "GNU time true": peak_rss(commands["GNU time true"], env, rss_runs)}
    for name, median in wall.items():
        print(f"time {name}: {median:.0f} us")

    def ratio(a, b, table):
        return table[a] / table[b]

    ratios = {
        "-Ctrue/GNU time": ratio("zentrak -Ctrue", "GNU time true", wall),
        "-Ctrue/bash time": ratio("zentrak -Ctrue", "bash time true", wall),
        "-start/floor": ratio("zentrak -start", "floor: true", wall),
        "-stop/floor": ratio("zentrak -stop", "floor: true", wall),
        "rss -stop/GNU time": ratio("zentrak -stop", "GNU time true", rss),
        "-Ctrue record/plain": ratio("zentrak -Ctrue, record", "zentrak -Ctrue", wall),
        "-Ctrue textfile/plain": ratio("zentrak -Ctrue, textfile", "zentrak -Ctrue", wall),
    }
    targets = {"-Ctrue/GNU time": 1.00, "-stop/floor": 1.30,
               "rss -stop/GNU time": 1.00, "-Ctrue record/plain": 1.05,
               "-Ctrue textfile/plain": 1.25}
    print(f"peak RSS zentrak -stop: {rss['zentrak -stop']:.0f} KiB")
    print(f"peak RSS GNU time itself: {rss['GNU time true']:.0f} KiB")
    met = True
    for name, value in ratios.items():
        target = targets.get(name)
        verdict = ""
        if target is not None:
            ok = value <= target
            met &= ok
            verdict = f" (target <= {target:.2f}: {'met' if ok else 'MISSED'})"
        print(f"ratio {name}: {value:.2f}{verdict}")

    sleep = shutil.which("sleep")
    accuracy = {}
    for seconds, runs in [(0.05, options.accuracy_runs),
                          (0.25, options.accuracy_runs),
                          (1, max(5, options.accuracy_runs // 2))]:
        slept = seconds * 1000
        reported, direct = [], []
        for _ in range(runs):
            reported.append(reported_ms(program, seconds, env))
            direct.append(spawn_and_wait([sleep, str(seconds)], env)[0] / 1000)
        low = min(reported) - slept
        over_slept = statistics.median(reported) - slept
        over_direct = statistics.median(reported) - statistics.median(direct)
        ok = low >= 0 and over_direct <= 2
        met &= ok
        accuracy[seconds] = over_direct
        print(f"accuracy sleep {seconds}: reported - slept min {low:+.0f} ms, "
              f"median {over_slept:+.1f} ms; median reported - median direct "
              f"run {over_direct:+.1f} ms; over {runs} runs (target min >= 0, "
              f"added <= +2 ms: {'met' if ok else 'MISSED'})")

    # The textfile's start is written before the clock starts: the time a
    # command is reported to take is the same with it as without.
    textfile_folder = tempfile.mkdtemp(prefix="zentrak-bench-results-")
    with_textfile = dict(env, ZENTRAK_TEXTFILE_DIR=textfile_folder,
                         ZENTRAK_JOB="bench")
    plain, written = [], []
    for _ in range(options.accuracy_runs):
        plain.append(reported_ms(program, 0.05, env))
        written.append(reported_ms(program, 0.05, with_textfile))
    shutil.rmtree(textfile_folder, ignore_errors=True)
    added = statistics.median(written) - statistics.median(plain)
    ok = added <= 1
    met &= ok
    print(f"accuracy sleep 0.05 with the textfile: median reported - median "
          f"reported without {added:+.1f} ms (target <= +1 ms: "
          f"{'met' if ok else 'MISSED'})")

    met &= push_costs(program, env, max(20, options.runs // 5),
                      options.accuracy_runs)
    if options.baseline:
        baseline_ratios(program, os.path.abspath(options.baseline), env,
                        options.runs)

    shutil.rmtree(state, ignore_errors=True)
    print("summary: " + ", ".join(f"{k} {v:.2f}" for k, v in ratios.items()) +
          ", accuracy added " +
          "/".join(f"{v:+.1f}" for v in accuracy.values()) + " ms; targets " +
          ("met" if met else "MISSED"))


if __name__ == "__main__":
    main()
