"""The command line and the help screen."""

import os
import subprocess

from support import (
    CLEARING, DRIVER, full_pipe, HELP, per_system, pick, STARTING, UNKNOWN,
    wait_for_state, ZentrakTestCase)


def words_after_the_command(words):
    return ("Configuration error: the command after -C must be one argument; "
            f"these words follow it: {words} (quote the whole command; for "
            "quotes inside it, use a .cmd file or sh -c '...')")


class CommandLineTest(ZentrakTestCase):
    def test_no_argument_shows_the_help_screen(self):
        for tail in ["", '""', "   ", '"" ""']:
            with self.subTest(tail=tail):
                self.assertRun(tail, HELP)

    def test_unknown_first_argument_is_rejected_on_both_streams(self):
        for tail in ["-x", "start", "-Start", "-STOP", "-cnotepad", "-clear2",
                     "-x -start", "/start"]:
            with self.subTest(tail=tail):
                self.assertRun(tail, [UNKNOWN], [UNKNOWN],
                               DRIVER.rejected_status)

    def test_error_line_goes_to_standard_error_first(self):
        result = DRIVER.run("-x", merged=True)
        self.assertEqual([UNKNOWN, UNKNOWN], result.stdout)
        if DRIVER.system != "posix":
            return
        # Standard error is a full pipe: the program waits on it, and until
        # it is drained standard output holds nothing.
        output_reader, output_writer = os.pipe()
        error_reader, error_writer, full = full_pipe()
        try:
            process = subprocess.Popen(DRIVER.direct_command("-x"),
                                       env=DRIVER.env, stdout=output_writer,
                                       stderr=error_writer)
        finally:
            os.close(output_writer)
            os.close(error_writer)
        with os.fdopen(output_reader, "rb") as output, \
                os.fdopen(error_reader, "rb") as errors:
            wait_for_state(process.pid, "S")
            os.set_blocking(output.fileno(), False)
            self.assertIsNone(output.read(), "standard output came first")
            self.assertEqual(UNKNOWN.encode() + b"\n", errors.read()[full:])
            os.set_blocking(output.fileno(), True)
            self.assertEqual(UNKNOWN.encode() + b"\n", output.read())
        self.assertEqual(DRIVER.rejected_status, process.wait(timeout=60))

    def test_arguments_after_the_first_are_ignored(self):
        self.assertRun("-clear -start", [CLEARING])
        self.assertRun("-start -stop", [STARTING])
        self.assertRun("-clear -x", [CLEARING])

    def test_words_after_a_command_run_nothing(self):
        # A quote inside the command ends its argument: what is left of it
        # would be another command, here one that makes the file "made".
        made, made_here = DRIVER.shared_path("made")
        rows = pick(per_system(
            [(f'-C"touch "{made} it""', "it"),
             ("-Cmake install", "install"),
             ('-C "make"', "make"),
             ("-Cecho a  b", "a b")],
            [(f'-C"cmd /c echo x> "{made} it""', "it"),
             ('-C"cmd /c del "my dir\\old.log""', "dir\\old.log"),
             ("-Ccmd /c exit 3", "/c exit 3"),
             ('-C "cmd /c exit 3"', "cmd /c exit 3")]))
        for tail, words in rows:
            with self.subTest(tail=tail):
                line = words_after_the_command(words)
                self.assertRun(tail, [line], [line], DRIVER.rejected_status)
                self.assertFalse(os.path.exists(made_here))
