"""quilmarn-cron daemon --http: the metrics read back by Prometheus's own
parser, the status page in a real browser, and the listener's limits while
the daemon keeps scheduling.

Usage: tool_http_test.py PATH_TO_QUILMARN_CRON [unittest options]
"""

import http.client
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import tool_util
from tool_util import WAIT

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    # Debian's python3-prometheus-client (pure Python) for a Python of another origin.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:  # the test says so and skips
        text_string_to_metric_families = None

CHROMIUM = shutil.which("chromium")


class HttpTest(tool_util.ToolTest):
    def ok(self, *args):
        r = self.tool(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def start_daemon(self, *options):
        """The daemon on a free loopback port; returns it and the port."""
        d = subprocess.Popen([self.TOOL, "--dir", self.data, "daemon", "--log-format", "json", "--http", "0",
                              *options], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(d.stderr.close)
        self.addCleanup(d.stdout.close)

        def stop():
            # A clean stop, and nothing from a sanitizer on the way.
            d.send_signal(signal.SIGTERM)
            self.assertEqual(d.wait(WAIT), 0)
            err = d.stderr.read()
            self.assertNotIn("Sanitizer", err)

        self.addCleanup(stop)
        d.events = queue.Queue()
        threading.Thread(target=lambda: [d.events.put(json.loads(line)) for line in d.stdout],
                         daemon=True).start()
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            e = d.events.get(timeout=WAIT)
            if e["event"] == "http":
                return d, int(e["address"].rsplit(":", 1)[1])
        self.fail("the daemon told no address")

    def get(self, port, path="/metrics", method="GET", headers=None):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
        try:
            c.request(method, path, headers=headers or {})
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    def metrics(self, port):
        status, text = self.get(port)
        self.assertEqual(status, 200)
        samples = {}
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
        return samples

    @staticmethod
    def value(samples, name, job, job_id, **labels):
        key = tuple(sorted({"job": job, "job_id": str(job_id), **labels}.items()))
        return samples.get(("quilmarn_cron_" + name, key))

    @unittest.skipIf(text_string_to_metric_families is None, "python3-prometheus-client is not installed")
    def test_metrics_count_known_runs(self):
        release = os.path.join(self.tmp, "release")
        ok = self.ok("add", "ok", "@every 1h", "echo fine")
        bad = self.ok("add", "bad", "@every 1h", "exit 4")
        slow = self.ok("add", "slow", "@every 1h", "sleep 30")
        odd_name = 'odd "name" \\ here'
        skip = self.ok("add", odd_name, "@every 1s", "while [ ! -e '%s' ]; do sleep 0.05; done" % release)
        self.ok("set-timeout", slow, "1")
        d, port = self.start_daemon()
        for job, times in ((ok, 3), (bad, 2), (slow, 1)):
            for _ in range(times):
                self.tool("run", job)
        # The blocked job's next fire time comes while it runs: told once as skipped.
        self.assertTrue(tool_util.wait_for(lambda: self.value(self.metrics(port), "job_skipped_total", odd_name,
                                                              skip, reason="running") == 1))
        self.ok("disable", skip)
        open(release, "w").close()
        self.assertTrue(tool_util.wait_for(
            lambda: self.value(self.metrics(port), "job_running", odd_name, skip) == 0))

        m = self.metrics(port)
        expected = {(ok, "ok"): {"succeeded": 3}, (bad, "bad"): {"failed": 2}, (slow, "slow"): {"timed_out": 1},
                    (skip, odd_name): {"succeeded": 1}}
        for (job_id, name), outcomes in expected.items():
            for outcome in ("succeeded", "failed", "timed_out", "cancelled", "not_started", "status_unknown"):
                self.assertEqual(self.value(m, "job_executions_total", name, job_id, outcome=outcome),
                                 outcomes.get(outcome, 0), (name, outcome))
            count = sum(outcomes.values())
            self.assertEqual(self.value(m, "job_execution_duration_seconds_count", name, job_id), count)
            self.assertEqual(self.value(m, "job_execution_duration_seconds_bucket", name, job_id, le="+Inf"),
                             count)
        self.assertEqual(self.value(m, "job_skipped_total", odd_name, skip, reason="running"), 1)
        self.assertEqual(self.value(m, "job_skipped_total", odd_name, skip, reason="late"), 0)
        self.assertEqual(self.value(m, "job_execution_duration_seconds_bucket", "slow", slow, le="1"), 0)
        self.assertEqual(self.value(m, "job_execution_duration_seconds_bucket", "slow", slow, le="5"), 1)
        self.assertGreater(self.value(m, "job_last_success_timestamp_seconds", "ok", ok), time.time() - 600)
        self.assertEqual(self.value(m, "job_last_success_timestamp_seconds", "bad", bad), 0)
        self.assertEqual(self.value(m, "job_next_fire_timestamp_seconds", odd_name, skip), 0)  # disabled
        self.assertGreater(self.value(m, "job_next_fire_timestamp_seconds", "ok", ok), time.time())
        self.assertEqual(m[("quilmarn_cron_up", ())], 1)
        self.assertIn("quilmarn_cron_build_info", {k[0] for k in m})

    @unittest.skipIf(CHROMIUM is None, "chromium is not installed: the page is not opened in a browser")
    def test_page_renders_in_a_browser_with_job_text_escaped(self):
        job = self.ok("add", "greeter <b>", "@every 1h", "echo '<script>document.title=\"owned\"</script>'")
        d, port = self.start_daemon()
        self.tool("run", job)
        profile = tempfile.mkdtemp(dir=self.tmp)
        for path in ("/", "/job/%s" % job):
            r = subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--user-data-dir=" + profile, "--dump-dom",
                                "http://127.0.0.1:%d%s" % (port, path)],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            dom = r.stdout
            self.assertIn("greeter &lt;b&gt;", dom)
            # The output is text on the page: no element was made of it, no script ran.
            self.assertIn("&lt;script&gt;document.title=\"owned\"&lt;/script&gt;", dom)
            self.assertNotIn("<script", dom)
            self.assertNotIn("<title>owned", dom)
        status, body = self.get(port, "/api/status")
        self.assertEqual(json.loads(body)["jobs"][0]["last_run"]["output_head"],
                         '<script>document.title="owned"</script>\n')

    def test_token_methods_and_paths(self):
        token_file = os.path.join(self.tmp, "token")
        with open(token_file, "w") as f:
            f.write("s3cret-token-0123456789\n")
        os.chmod(token_file, 0o644)
        r = self.tool("daemon", "--http", "0", "--http-token-file", token_file)
        self.assertEqual(r.returncode, 1)
        self.assertIn("others than its owner", r.stderr)
        os.chmod(token_file, 0o600)
        link = os.path.join(self.tmp, "link")
        os.symlink(token_file, link)
        r = self.tool("daemon", "--http", "0", "--http-token-file", link)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot open", r.stderr)
        d, port = self.start_daemon("--http-token-file", token_file)
        good = {"Authorization": "Bearer s3cret-token-0123456789"}
        cases = [("GET", "/metrics", {}, 401), ("GET", "/", {"Authorization": "Bearer s3cret-token-012345678"}, 401),
                 ("GET", "/metrics", good, 200), ("HEAD", "/", good, 200), ("POST", "/metrics", good, 405),
                 ("DELETE", "/", good, 405), ("GET", "/nothing", good, 404), ("GET", "/job/99", good, 404)]
        for method, path, headers, status in cases:
            self.assertEqual(self.get(port, path, method, headers)[0], status, (method, path, headers))

    def test_slow_and_oversized_clients_are_cut_off_while_jobs_run(self):
        tick = self.ok("add", "tick", "@every 1s", "true")
        d, port = self.start_daemon()

        def finished():
            status, body = self.get(port, "/api/status")
            run = json.loads(body)["jobs"][0]["last_run"]
            return run and run["started_at"]

        slow = []
        for _ in range(8):
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            slow.append(s)
        request = b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + b"X-Pad: " + b"a" * 100 + b"\r\n\r\n"
        began = time.monotonic()
        first_run = None
        closed = set()
        # A byte a second from each: the listener ends them all on its deadline.
        for i in range(len(request)):
            for n, s in enumerate(slow):
                if n in closed:
                    continue
                try:
                    s.sendall(request[i:i + 1])
                    s.setblocking(False)
                    if s.recv(1) == b"":
                        closed.add(n)
                except BlockingIOError:
                    pass
                except OSError:
                    closed.add(n)
                finally:
                    s.setblocking(True)
            # Others are served meanwhile and the job keeps running.
            status, _ = self.get(port, "/metrics")
            self.assertEqual(status, 200)
            first_run = first_run or finished()
            if len(closed) == len(slow) or time.monotonic() - began > 30:
                break
            time.sleep(1)
        self.assertEqual(len(closed), len(slow), "slow clients still connected")
        self.assertLess(time.monotonic() - began, 15)
        for s in slow:
            s.close()
        self.assertTrue(tool_util.wait_for(lambda: finished() and finished() > first_run + 3))

        # A head larger than the connection's memory, or with too many fields.
        for headers in ({"X-Big": "b" * 64 * 1024}, {"X-F%d" % i: "v" for i in range(100)}):
            try:
                status, _ = self.get(port, "/metrics", headers=headers)
                self.assertIn(status, (413, 414, 431))
            except (ConnectionError, http.client.HTTPException):
                pass  # cut off without an answer: refused too
        self.assertEqual(self.get(port)[0], 200)


if __name__ == "__main__":
    tool_util.main()
