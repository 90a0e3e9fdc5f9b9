"""The textfile as node_exporter and Prometheus read it, with the shipped
alert rules."""

import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse

import support
from support import (
    DRIVER, fetch, free_port, require_tool, serve, start_pushgateway,
    TEXTFILE_AND_LOCK, ZentrakTestCase)
from zentrak_driver import EXAMPLES


def start_node_exporter(test, folder):
    """node_exporter with its textfile collector alone, reading `folder`;
    its port."""
    exporter = "prometheus-node-exporter"
    require_tool(test, exporter)
    port = free_port()
    serve(test, [exporter, f"--web.listen-address=127.0.0.1:{port}",
                 "--collector.disable-defaults", "--collector.textfile",
                 f"--collector.textfile.directory={folder}"],
          f"http://127.0.0.1:{port}/metrics")
    return port


def documented_queries():
    """The PromQL lines the man page shows, as typed."""
    page = (EXAMPLES.parent / "doc" / "zentrak.1").read_text()
    block = re.search(r'^\.\\" promql\n\.nf\n(.*?)^\.fi$', page, re.M | re.S)
    return block[1].replace("\\-", "-").splitlines()


def open_and_read(path):
    with open(path, "rb") as file:
        return file.read()


class NodeExporterTest(ZentrakTestCase):
    """The textfile as the real collector reads it, during concurrent runs."""

    SYSTEMS = ("posix",)

    def setUp(self):
        self.folder = tempfile.mkdtemp(dir=DRIVER.home)
        self.port = start_node_exporter(self, self.folder)

    def try_scrape(self):
        return fetch(f"http://127.0.0.1:{self.port}/metrics")

    def sample(self, metrics, name):
        match = re.search(rf"^{re.escape(name)} (\S+)$", metrics, re.M)
        self.assertTrue(match, f"no {name} in the scrape")
        return match[1]

    def run_job(self, command):
        return DRIVER.run(f'-C"{command}"', env=dict(
            DRIVER.env, ZENTRAK_TEXTFILE_DIR=self.folder, ZENTRAK_JOB="nightly"))

    def test_a_failure_keeps_the_last_success_in_the_scrape(self):
        self.run_job("true")
        succeeded = self.sample(self.try_scrape(),
                                'zentrak_last_success_timestamp_seconds{name="nightly"}')
        self.run_job("sh -c 'exit 3'")
        metrics = self.try_scrape()
        self.assertEqual("0", self.sample(metrics, 'zentrak_last_run_success{name="nightly"}'))
        self.assertEqual(succeeded, self.sample(
            metrics, 'zentrak_last_success_timestamp_seconds{name="nightly"}'))
        self.assertEqual("0", self.sample(metrics, "node_textfile_scrape_error"))

    def test_scrapes_during_concurrent_runs_never_see_an_error(self):
        errors = []
        scraped = []
        done = threading.Event()

        def scrape():
            while not done.is_set():
                metrics = self.try_scrape()
                if metrics is None or "node_textfile_scrape_error 0" not in metrics:
                    errors.append(metrics)
                scraped.append(1)

        def runs(command):
            try:
                for _ in range(25):
                    result = self.run_job(command)
                    if result.status != 0 or result.stderr:
                        errors.append(result)
            except Exception as error:  # a thread's failure is the test's
                errors.append(error)

        scraper = threading.Thread(target=scrape)
        scraper.start()
        workers = [threading.Thread(target=runs, args=(command,))
                   for command in ["true", "sh -c 'exit 1'"] * 4]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        done.set()
        scraper.join()
        self.assertEqual([], errors[:3])
        self.assertGreater(len(scraped), 0)
        self.assertEqual(TEXTFILE_AND_LOCK, sorted(os.listdir(self.folder)))


class PrometheusTest(ZentrakTestCase):
    """The shipped alert rules in a real Prometheus, scraping node_exporter
    every second: a job that never succeeds (and times its own steps) must
    fire both of its alerts, a good one none, a job whose timer was killed
    must show as still running, a job every 5 minutes must be held to its
    own limit, a job whose textfile is deleted must page, and so must a job
    that pushed its failure to a Pushgateway."""

    SYSTEMS = ("posix",)

    def setUp(self):
        require_tool(self, "prometheus")
        self.folder = tempfile.mkdtemp(dir=DRIVER.home)
        exporter = start_node_exporter(self, self.folder)
        self.gateway = start_pushgateway(self)
        config = os.path.join(DRIVER.home, "prometheus.yml")
        with open(config, "w") as text:
            text.write(
                "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                f"rule_files: ['{self.shipped_rules_without_waits()}']\n"
                "scrape_configs:\n"
                "  - job_name: node\n"
                f"    static_configs: [{{targets: ['127.0.0.1:{exporter}']}}]\n"
                # The pushed series keep the job and instance they were
                # pushed with.
                "  - job_name: pushgateway\n"
                "    honor_labels: true\n"
                "    static_configs: [{targets: "
                f"['{self.gateway.removeprefix('http://')}']}}]\n")
        self.port = free_port()
        serve(self, ["prometheus", f"--config.file={config}",
                     f"--storage.tsdb.path={tempfile.mkdtemp(dir=DRIVER.home)}",
                     f"--web.listen-address=127.0.0.1:{self.port}"],
              f"http://127.0.0.1:{self.port}/-/ready")

    @staticmethod
    def shipped_rules_without_waits():
        """The shipped rules with each `for:` cut to a second, which a test
        can wait for; promtool's tests hold the real waits."""
        rules = (EXAMPLES / "zentrak.rules.yml").read_text()
        shortened = re.sub(r"^(\s+for:) \S+$", r"\1 1s", rules, flags=re.M)
        path = os.path.join(DRIVER.home, "zentrak.rules.yml")
        with open(path, "w") as copy:
            copy.write(shortened)
        return path

    def api(self, path):
        return json.loads(fetch(f"http://127.0.0.1:{self.port}/api/v1/{path}"))["data"]

    def query(self, expression):
        """The instant vector of `expression`, as {job name: value}."""
        result = self.api("query?" + urllib.parse.urlencode({"query": expression}))
        return {sample["metric"].get("name"): sample["value"][1]
                for sample in result["result"]}

    def firing(self):
        """The firing alerts, as (alert, job name) pairs."""
        return {(alert["labels"]["alertname"], alert["labels"].get("name"))
                for alert in self.api("alerts")["alerts"]
                if alert["state"] == "firing"}

    def wait_for(self, check, what):
        """What `check` returns once it is true; `what()` is the message
        when it never is."""
        deadline = time.monotonic() + 60
        while not (found := check()):
            if time.monotonic() > deadline:
                self.fail(what())
            time.sleep(0.2)
        return found

    def run_job(self, name, command, **limits):
        return DRIVER.run(f'-C"{command}"', env=dict(
            DRIVER.env, ZENTRAK_TEXTFILE_DIR=self.folder, ZENTRAK_JOB=name,
            **limits))

    def plant_last_success(self, name, seconds_ago):
        with open(os.path.join(self.folder, f"zentrak_{name}.prom"), "w") as file:
            file.write(f'zentrak_last_success_timestamp_seconds{{name="{name}"}} '
                       f"{time.time() - seconds_ago:.3f}\n")

    def test_the_shipped_alerts_fire_for_a_failing_job_and_not_for_a_good_one(self):
        self.run_job("good", "true")
        self.run_job("bad", "sh -c '\\$ZENTRAK -start; \\$ZENTRAK -stop; "
                            "\\$ZENTRAK -Ctrue; exit 2'")
        # Two jobs that last succeeded 10 minutes ago and have failed since:
        # one runs every 5 minutes and says so, the other keeps the default.
        for name in ("often", "patient"):
            self.plant_last_success(name, 600)
        self.run_job("often", "false", ZENTRAK_MAX_AGE="5m")
        self.run_job("patient", "false")
        # A timer killed while its job runs, as SIGKILL, the OOM killer or a
        # reboot would: its textfile still says that the job runs.
        textfile = os.path.join(self.folder, "zentrak_killed.prom")
        killed = subprocess.Popen(
            [DRIVER.program, "-Csleep 300"], start_new_session=True,
            env=dict(DRIVER.env, ZENTRAK_TEXTFILE_DIR=self.folder,
                     ZENTRAK_JOB="killed"),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for(lambda: os.path.exists(textfile) and
                      b"zentrak_job_running" in open_and_read(textfile),
                      lambda: "no start in the textfile")
        os.killpg(killed.pid, signal.SIGKILL)
        killed.wait(timeout=60)
        # A job that Prometheus has seen, whose textfile is then deleted.
        self.run_job("gone", "true")
        self.wait_for(lambda: "gone" in self.query("zentrak_job_running"),
                      lambda: "the job never reached Prometheus")
        os.remove(os.path.join(self.folder, "zentrak_gone.prom"))
        wanted = {("ZentrakJobFailed", "bad"), ("ZentrakJobNotSucceeding", "bad"),
                  ("ZentrakJobFailed", "often"), ("ZentrakJobNotSucceeding", "often"),
                  ("ZentrakJobFailed", "patient"), ("ZentrakJobVanished", "gone")}
        running = {"bad": "0", "good": "0", "killed": "1", "often": "0",
                   "patient": "0"}
        if support.PUSHING:
            # A job in a container, which pushes to the gateway and has no
            # textfile.
            DRIVER.run('-C"false"', env=dict(
                DRIVER.env, ZENTRAK_PUSHGATEWAY=self.gateway,
                ZENTRAK_JOB="pushed"))
            wanted.add(("ZentrakJobFailed", "pushed"))
            running["pushed"] = "0"
        firing = self.wait_for(lambda: wanted <= (now := self.firing()) and now,
                               lambda: f"firing: {self.firing()}")
        self.assertEqual(wanted, firing)
        self.assertEqual(running, self.query("zentrak_job_running"))
        self.assertEqual({"often": "300", "patient": "93600"}, self.query(
            'zentrak_job_max_age_seconds{name=~"often|patient"}'))
        # The documented queries of a job's durations, for the good job.
        duration = self.query('zentrak_last_run_duration_seconds{name="good"}')
        self.assertEqual(["good"], list(duration))
        for query in documented_queries():
            with self.subTest(query=query):
                self.assertEqual(duration, self.query(
                    query.replace('name="nightly"', 'name="good"')))
