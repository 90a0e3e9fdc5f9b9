"""A job's gauges pushed to a real Prometheus Pushgateway: what each run
pushes, the grouping key, and failures that change nothing else."""

import base64
import http.server
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading

from support import (
    DRIVER, require_tool, exit_line, per_system, pick, pushed_gauges, pushes_taken,
    ResultFilesCase, RunningJobCase, start_pushgateway, STARTING, STOPPED,
    WAITING)

SUCCESS = "zentrak_last_run_success"
LAST_SUCCESS = "zentrak_last_success_timestamp_seconds"
RUNNING = "zentrak_job_running"
LAST_START = "zentrak_last_start_timestamp_seconds"
EXIT_CODE = "zentrak_last_run_exit_code"


def push_failure(url, why):
    return f"Cannot push to the Pushgateway at {url}: {why}"


class RecordingGateway(http.server.ThreadingHTTPServer):
    """A stand-in gateway on 127.0.0.1 that keeps each request it gets and
    takes it; over TLS with `context`."""

    def __init__(self, test, context=None):
        self.requests = []
        super().__init__(("127.0.0.1", 0), self.Handler)
        if context:
            self.socket = context.wrap_socket(self.socket, server_side=True)
        threading.Thread(target=self.serve_forever, daemon=True).start()
        test.addCleanup(self.server_close)
        test.addCleanup(self.shutdown)
        scheme = "https" if context else "http"
        self.url = f"{scheme}://127.0.0.1:{self.server_address[1]}"

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            self.server.requests.append((self.path, dict(self.headers), body))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass


def self_signed_context(test):
    """A TLS server context whose certificate no authority vouches for."""
    require_tool(test, "openssl")
    folder = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, folder)
    key, certificate = (os.path.join(folder, name) for name in ("key", "cert"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", key, "-out", certificate, "-days", "2",
                    "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    return context


class PushgatewayTest(ResultFilesCase):
    """-C and -stop with ZENTRAK_PUSHGATEWAY, as a CronJob's container or a
    CI step would run them."""

    PUSHES = True

    def setUp(self):
        super().setUp()
        self.gateway = start_pushgateway(self)

    def push(self, tail, gateway=None, **settings):
        env = dict(DRIVER.env, ZENTRAK_JOB="nightly",
                   ZENTRAK_PUSHGATEWAY=gateway or self.gateway)
        env.update(settings)
        return DRIVER.run(tail, env=env)

    def pushed(self, **labels):
        return pushed_gauges(self.gateway, name="nightly", **labels)

    def assertChildRun(self, result, code, stderr=()):
        """The console of a command that printed nothing, unchanged by any
        push, and the status without ZENTRAK_EXIT."""
        self.assertChildReport(result.stdout, pick(self.COMMANDS[code]), [],
                               code)
        self.assertEqual((list(stderr), 0), (result.stderr, result.status))

    COMMANDS = {0: per_system("true", "cmd /c exit 0"),
                3: per_system("sh -c 'exit 3'", "cmd /c exit 3")}

    def test_runs_push_their_outcome_and_a_failure_keeps_the_last_success(self):
        self.assertChildRun(self.push(f'-C"{pick(self.COMMANDS[0])}"'), 0)
        good = self.pushed(job="zentrak", instance="")
        self.assertEqual((1, 0, 0, 93600, 21600),
                         (good[SUCCESS], good[RUNNING], good[EXIT_CODE],
                          good["zentrak_job_max_age_seconds"],
                          good["zentrak_job_max_runtime_seconds"]))
        self.assertLessEqual(good[LAST_START], good[LAST_SUCCESS])

        self.assertChildRun(self.push(f'-C"{pick(self.COMMANDS[3])}"',
                                      ZENTRAK_MAX_AGE="15m"), 3)
        failed = self.pushed()
        self.assertEqual((0, 3, 0, good[LAST_SUCCESS], 900),
                         (failed[SUCCESS], failed[EXIT_CODE], failed[RUNNING],
                          failed[LAST_SUCCESS],
                          failed["zentrak_job_max_age_seconds"]))

        # A lap pushes its success, and leaves the running gauge as it is.
        self.assertRun("-start", [STARTING])
        stop = self.push("-stop")
        self.assertEqual(([], 0), (stop.stderr, stop.status))
        self.assertEqual(STOPPED, stop.stdout[0])
        lap = self.pushed()
        self.assertEqual((1, 0), (lap[SUCCESS], lap[RUNNING]))
        self.assertGreater(lap[LAST_SUCCESS], failed[LAST_SUCCESS])
        self.assertEqual(5, pushes_taken(self.gateway))

    def test_a_grouping_key_in_the_url_gets_the_name_added(self):
        self.assertChildRun(
            self.push(f'-C"{pick(self.COMMANDS[0])}"',
                      gateway=f"{self.gateway}/metrics/job/backup/instance/web1"),
            0)
        self.assertEqual(1, self.pushed(job="backup", instance="web1")[SUCCESS])
        self.assertEqual({}, self.pushed(job="zentrak"))

    def test_a_job_that_times_its_own_steps_pushes_only_its_own_outcome(self):
        job = pick(per_system(
            "sh -c '\\$ZENTRAK -start; \\$ZENTRAK -stop; \\$ZENTRAK -Ctrue; exit 1'",
            "cmd /c C:\\zentrak-e2e\\Zentrak.exe -start& "
            "C:\\zentrak-e2e\\Zentrak.exe -stop& "
            "C:\\zentrak-e2e\\Zentrak.exe -Chostname& exit 1"))
        result = self.push(f'-C"{job}"')
        self.assertEqual(([], exit_line(1)), (result.stderr, result.stdout[-3]))
        self.assertEqual(2, pushes_taken(self.gateway))
        gauges = self.pushed()
        self.assertEqual((0, 1), (gauges[SUCCESS], gauges[EXIT_CODE]))
        self.assertNotIn(LAST_SUCCESS, gauges)

    def test_a_failed_push_costs_one_line_and_nothing_else(self):
        dead = socket.socket()
        dead.bind(("127.0.0.1", 0))
        dead_port = dead.getsockname()[1]
        dead.close()
        group = "/metrics/job/zentrak/name/nightly"
        # A grouping key the gateway refuses.
        refused = f"{self.gateway}/metrics/job/j/0bad/x"
        cases = [
            (f"http://ops:s3cret@127.0.0.1:{dead_port}",
             f"http://***@127.0.0.1:{dead_port}{group}", None),
            (refused, f"{refused}/name/nightly",
             'it answered 400: improper label name "0bad"'),
        ]
        for gateway, shown, why in cases:
            with self.subTest(gateway=gateway):
                settings = dict(self.all_settings(), ZENTRAK_EXIT="command")
                result = self.push(f'-C"{pick(self.COMMANDS[3])}"',
                                   gateway=gateway, **settings)
                self.assertChildReport(result.stdout, pick(self.COMMANDS[3]),
                                       [], 3)
                self.assertEqual(3, result.status)
                self.assertEqual(2, len(result.stderr), result.stderr)
                for line in result.stderr:
                    if why:
                        self.assertEqual(push_failure(shown, why), line)
                    else:
                        self.assertTrue(line.startswith(push_failure(shown, "")),
                                        line)
                    self.assertNotIn("s3cret", line)
                self.assertEqual(("0", "3"), (self.gauges()[SUCCESS],
                                              self.gauges()[EXIT_CODE]))
                self.assertEqual(3, self.records()[-1]["exit_code"])

    def test_credentials_in_the_url_go_as_basic_authentication(self):
        gateway = RecordingGateway(self)
        address = gateway.url.removeprefix("http://")
        self.assertChildRun(self.push(f'-C"{pick(self.COMMANDS[0])}"',
                                      gateway=f"http://ops:s3%40cret@{address}"),
                            0)
        self.assertEqual(2, len(gateway.requests))
        credentials = base64.b64encode(b"ops:s3@cret").decode()
        for path, headers, body in gateway.requests:
            self.assertEqual("/metrics/job/zentrak/name/nightly", path)
            self.assertEqual(f"Basic {credentials}", headers["Authorization"])
            self.assertEqual("text/plain; version=0.0.4",
                             headers["Content-Type"])
            self.assertIn(b'zentrak_job_running{name="nightly"} ', body)

    def test_a_certificate_that_no_authority_vouches_for_is_refused(self):
        gateway = RecordingGateway(self, self_signed_context(self))
        result = self.push(f'-C"{pick(self.COMMANDS[0])}"', gateway=gateway.url)
        self.assertChildReport(result.stdout, pick(self.COMMANDS[0]), [], 0)
        self.assertEqual(2, len(result.stderr), result.stderr)
        for line in result.stderr:
            self.assertTrue(line.startswith(push_failure(
                f"{gateway.url}/metrics/job/zentrak/name/nightly", "")), line)
        self.assertEqual([], gateway.requests)

    def test_a_url_or_name_that_makes_no_group_costs_one_line_a_run(self):
        no_url = ("Cannot push to the Pushgateway: ZENTRAK_PUSHGATEWAY must be "
                  "an http or https URL, whose path may be the gateway's own or "
                  "a grouping key, without a query")
        no_name = ("Cannot push to the Pushgateway: ZENTRAK_JOB must be 1 to 64 "
                   "of A-Z a-z 0-9 _ . -")
        cases = [("ftp://127.0.0.1/", "nightly", no_url),
                 ("127.0.0.1:9091", "nightly", no_url),
                 ("http://gw/metrics/job/a/b", "nightly", no_url),
                 (self.gateway, "", no_name),
                 (self.gateway, "a/b", no_name)]
        for gateway, job, line in cases:
            with self.subTest(gateway=gateway, job=job):
                result = self.push(f'-C"{pick(self.COMMANDS[0])}"',
                                   gateway=gateway, ZENTRAK_JOB=job)
                self.assertChildRun(result, 0, [line])
        self.assertEqual(0, pushes_taken(self.gateway))

    def test_a_silent_gateway_is_given_up_at_the_limit(self):
        # Connections complete in the kernel's backlog; nothing answers.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        port = silent.getsockname()[1]
        self.assertRun("-start", [STARTING])
        result = self.push("-stop", gateway=f"http://127.0.0.1:{port}")
        self.assertEqual(STOPPED, result.stdout[0])
        self.assertEqual(1, len(result.stderr), result.stderr)
        self.assertTrue(result.stderr[0].startswith(push_failure(
            f"http://127.0.0.1:{port}/metrics/job/zentrak/name/nightly", "")))


class PushCompanionTest(ResultFilesCase):
    """The program as zentrak finds it beside itself, with stand-ins for the
    companion that carries libcurl: its verdict is its last line, and one
    that cannot start, fails or hangs costs the push alone."""

    PUSHES = True

    SYSTEMS = ("posix",)

    def test_what_the_companion_says_or_fails_to_say(self):
        folder = tempfile.mkdtemp(dir=DRIVER.home)
        program = os.path.join(folder, "zentrak")
        shutil.copy(DRIVER.program, program)
        companion = os.path.join(folder, "zentrak-push")
        missing = f"{folder}/../libexec/zentrak/zentrak-push"
        # A descriptor that the caller handed down, which the companion
        # must not hold.
        reader, held = os.pipe()
        self.addCleanup(os.close, reader)
        self.addCleanup(os.close, held)
        cases = [
            ("echo 'zentrak-push: no version information available'; "
             "echo '202 '", None),
            (f"if [ -e /proc/$$/fd/{held} ]; then echo '500 it holds {held}'; "
             "else echo '200 '; fi", None),
            ("echo '500 disk full'", "it answered 500: disk full"),
            ("exit 127", "zentrak-push ended with status 127"),
            ("kill -9 $$", "zentrak-push was killed by signal 9"),
            ("exec sleep 300", "no answer within 10 s"),
            (None, f"cannot start {missing}: No such file or directory"),
        ]
        self.assertRun("-start", [STARTING])
        for script, why in cases:
            with self.subTest(script=script):
                if script is None:
                    os.remove(companion)
                else:
                    with open(companion, "w") as file:
                        file.write(f"#!/bin/sh\ncat >/dev/null\n{script}\n")
                    os.chmod(companion, 0o755)
                result = subprocess.run(
                    [program, "-stop"], capture_output=True,
                    text=True, timeout=120, pass_fds=(held,),
                    env=dict(DRIVER.env, ZENTRAK_JOB="nightly",
                             ZENTRAK_PUSHGATEWAY="http://127.0.0.1:9"))
                self.assertEqual(STOPPED, result.stdout.splitlines()[0])
                shown = "http://127.0.0.1:9/metrics/job/zentrak/name/nightly"
                self.assertEqual([push_failure(shown, why)] if why else [],
                                 result.stderr.splitlines())


class PushedRunningJobTest(RunningJobCase):
    """A command that runs: the gateway says so until it ends."""

    PUSHES = True

    SYSTEMS = ("posix",)

    def settings(self):
        return dict(super().settings(), ZENTRAK_PUSHGATEWAY=self.gateway)

    def setUp(self):
        super().setUp()
        self.gateway = start_pushgateway(self)

    def test_the_job_runs_on_the_gateway_until_its_command_ends(self):
        process, lines = self.start(self.READY)
        running = pushed_gauges(self.gateway, name="nightly")
        self.assertEqual(1, running[RUNNING])
        self.assertNotIn(SUCCESS, running)
        os.kill(process.pid, signal.SIGTERM)
        status, lines, errors = self.finish(process, lines)
        self.assertEqual((-signal.SIGTERM, b""), (status, errors))
        ended = pushed_gauges(self.gateway, name="nightly")
        self.assertEqual((0, 0, 143, running[LAST_START]),
                         (ended[RUNNING], ended[SUCCESS], ended[EXIT_CODE],
                          ended[LAST_START]))

    def test_a_run_that_ends_beside_another_leaves_the_job_running(self):
        # The textfile's lock tells the first run's end that the second still
        # runs on this machine; the gateway must say so as the textfile does.
        first, first_lines = self.start(self.READY)
        second, second_lines = self.start(self.READY)
        second_start = pushed_gauges(self.gateway, name="nightly")[LAST_START]
        os.kill(first.pid, signal.SIGTERM)
        self.finish(first, first_lines)
        pushed = pushed_gauges(self.gateway, name="nightly")
        self.assertEqual((1, 0, second_start),
                         (pushed[RUNNING], pushed[SUCCESS], pushed[LAST_START]))
        self.assertEqual("1", self.gauges()[RUNNING])
        os.kill(second.pid, signal.SIGTERM)
        self.finish(second, second_lines)
        self.assertEqual(0, pushed_gauges(self.gateway, name="nightly")[RUNNING])

    def test_the_newest_start_stays_whichever_run_ends_last(self):
        # The newer run ends first; the older one's end must not put the
        # job's last start back to its own, as the textfile does not.
        older, older_lines = self.start(self.READY)
        newer, newer_lines = self.start(self.READY)
        newest = pushed_gauges(self.gateway, name="nightly")[LAST_START]
        for process, lines in ((newer, newer_lines), (older, older_lines)):
            os.kill(process.pid, signal.SIGTERM)
            self.finish(process, lines)
        pushed = pushed_gauges(self.gateway, name="nightly")
        self.assertEqual((0, newest), (pushed[RUNNING], pushed[LAST_START]))
        self.assertEqual(newest, float(self.gauges()[LAST_START]))
