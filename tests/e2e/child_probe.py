#!/usr/bin/env python3
"""Commands for the end-to-end tests to time: they report what happened to
them as Zentrak's child, on standard output.

    child_probe.py count-signals   prints "ready", then, once a stop or an
                                   interrupt has come and the parent has
                                   handled every signal it got, "signals: "
                                   and the numbers of all that came: stops,
                                   interrupts, USR1, USR2 and WINCH
    child_probe.py orphans N       leaves N children behind as orphans that
                                   end at once, then prints "zombies: " and
                                   how many of them are left unreaped
"""

import os
import signal
import sys
import time

# A bound on waiting for a state, so that a fault fails instead of hanging.
PATIENCE = 20


def proc_status(pid):
    """The fields of /proc/PID/status; empty once the process has gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            return dict(line.rstrip("\n").split(":\t", 1)
                        for line in status if ":\t" in line)
    except OSError:
        return {}


def has_settled(pid):
    """Whether `pid` sleeps with no signal pending: every signal it got has
    been handled, and what its handlers sent has been sent."""
    fields = proc_status(pid)
    return (fields.get("State", "").startswith("S")
            and int(fields.get("SigPnd", "0"), 16) == 0
            and int(fields.get("ShdPnd", "0"), 16) == 0)


def count_signals():
    # The wakeup pipe gets a byte for every delivery, where Python's own
    # handlers would run once for several that came close together.
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    signal.set_wakeup_fd(writer)
    stops = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)
    for counted in (*stops, signal.SIGUSR1, signal.SIGUSR2, signal.SIGWINCH):
        signal.signal(counted, lambda *_: None)
    print("ready", flush=True)
    # Spinning, not sleeping: a signal is taken the moment it is sent, so
    # that a second one is not folded into the first while still pending.
    os.set_blocking(reader, False)
    received = []
    # Bounded, so that a stop that never comes fails the count, not the run.
    deadline = time.monotonic() + PATIENCE
    while (not any(number in stops for number in received)
           and time.monotonic() < deadline):
        try:
            received += list(os.read(reader, 1))
        except BlockingIOError:
            pass
    parent = os.getppid()
    deadline = time.monotonic() + PATIENCE
    while not has_settled(parent) and time.monotonic() < deadline:
        time.sleep(0.001)
    try:
        received += os.read(reader, 64)
    except BlockingIOError:
        pass
    print("signals:", *sorted(received), flush=True)


def leave_orphans(count):
    """Leaves `count` children of children behind, each ending at once; their
    pids. Their parents are gone, so the system hands them to the init of
    this pid namespace, which must reap them."""
    read_end, write_end = os.pipe()
    for _ in range(count):
        middle = os.fork()
        if middle == 0:
            orphan = os.fork()
            if orphan == 0:
                os._exit(0)
            os.write(write_end, orphan.to_bytes(4, "little"))
            os._exit(0)
        os.waitpid(middle, 0)
    os.close(write_end)
    data = b"".join(iter(lambda: os.read(read_end, 4096), b""))
    return [int.from_bytes(data[i:i + 4], "little")
            for i in range(0, len(data), 4)]


def count_unreaped_orphans(count):
    left = leave_orphans(count)
    # An orphan's /proc entry goes when it is reaped, not when it ends.
    deadline = time.monotonic() + PATIENCE
    while left and time.monotonic() < deadline:
        time.sleep(0.001)
        left = [pid for pid in left if proc_status(pid)]
    print("zombies:", len(left), flush=True)


def main():
    if sys.argv[1:] == ["count-signals"]:
        count_signals()
    elif sys.argv[1:2] == ["orphans"]:
        count_unreaped_orphans(int(sys.argv[2]))
    else:
        sys.exit(f"usage: {sys.argv[0]} count-signals | orphans N")


if __name__ == "__main__":
    main()
