#!/usr/bin/env python3
"""End-to-end tests: the built program, run as a user runs it, byte for byte.

    run.py --program build/linux/zentrak --system posix
    run.py --program build/windows/Zentrak.exe --system windows

One table of cases serves both systems; a case names a different command tail
or different lines only where the two systems really differ.

The cases live in test_*.py, one module a concern; support.py holds what
they share.
"""

import argparse
import sys
import unittest

import support
from support import HELP, PROJECT_VERSION, SKIPPED, ZentrakTestCase
from zentrak_driver import make_driver

import test_callers
import test_child
import test_command_line
import test_mark
import test_monitoring
import test_push
import test_results
import test_store
import test_windows

MODULES = [test_callers, test_child, test_command_line, test_mark,
           test_monitoring, test_push, test_results, test_store, test_windows]


def test_classes():
    """Every test class, by name."""
    return {name: case for module in MODULES
            for name, case in vars(module).items()
            if isinstance(case, type) and name.endswith("Test")
            and issubclass(case, ZentrakTestCase)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program")
    parser.add_argument("--system", choices=["posix", "windows"], required=True)
    parser.add_argument("--windows-helper",
                        help="the Windows build's windows_helper.exe")
    parser.add_argument("--emulator",
                        help="the command line that runs a POSIX program "
                             "built for another processor")
    parser.add_argument("--version", default=PROJECT_VERSION,
                        help="the version the program's banner shows")
    parser.add_argument("--without-push", action="store_true",
                        help="the build has no push companion (a cross build "
                             "without the processor's libcurl)")
    parser.add_argument("--list", action="store_true",
                        help="print the test classes for the system and stop")
    options, rest = parser.parse_known_args()
    if options.list:
        print("\n".join(name for name, case in sorted(test_classes().items())
                        if options.system in case.SYSTEMS
                        and not (options.without_push and case.PUSHES)))
        return
    support.PUSHING = not options.without_push
    HELP[1] = f"Zentrak v{options.version} - times batch jobs and commands"
    support.DRIVER.use(make_driver(options.system, options.program,
                                   options.windows_helper, options.emulator))
    # The classes, by name, where unittest looks for them: "run.py StopTest"
    # runs one.
    globals().update(test_classes())
    try:
        program = unittest.main(argv=[sys.argv[0], *rest], exit=False,
                                verbosity=2)
    finally:
        support.DRIVER.close()
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    # Nothing ran for want of a tool or a capability: ctest shows it skipped.
    sys.exit(SKIPPED if result.testsRun == len(result.skipped) else 0)


if __name__ == "__main__":
    main()
