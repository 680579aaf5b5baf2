#!/usr/bin/env python3
"""Scale-out: two orvane instances behind haproxy (deploy/haproxy.cfg).

The fixture of e2e_test.py is computed once; two instances serve it on
loopback behind a haproxy run in the foreground from the shipped
configuration (its global section replaced, addresses set to this test's
ports). wrk sends 128 connections for 20 s; halfway one instance gets SIGTERM
and is started again. No request may fail, and the answers through the proxy
are the bytes a single instance gives.

    python3 tests/e2e/scaleout_test.py BUILD_DIR
"""
import datetime as dt
import http.client
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import e2e_test as fixture  # noqa: E402

BIN = None
HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = {"x-us-authtype": "1", "x-us-token": "r1_s"}

LOAD_SECONDS = 20
CONNECTIONS = 128


def routes():
    """Paths whose answers must be the same whichever instance gives them."""
    d0 = fixture.day(fixture.A - dt.timedelta(days=1))
    d1 = fixture.day(fixture.CUR + dt.timedelta(days=1))
    rng = "dt_start=%s&dt_end=%s" % (d0, d1)
    return ["/index.html",
            "/morla/api/v1/stat/root/daily?%s&time_zone=-8" % rng,
            "/morla/api/v1/stat/root/sum?%s&time_zone=0" % rng,
            "/morla/api/v1/stat/root/total",
            "/morla/api/v1/stat/project/daily?%s&time_zone=0&project_id=p1" % rng,
            "/morla/api/v1/stat/company/sum?%s&company_id=c1" % rng,
            "/morla/api/v1/stat/overview/daily?%s" % rng,
            "/morla/api/v1/stat/root/daily?dt_start=2021-02-30&dt_end=x&time_zone=0"]


def fetch(port, path):
    """Status and body bytes of one GET."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    try:
        conn.request("GET", path, headers=TOKEN)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def proxy_config(port, servers):
    """deploy/haproxy.cfg with a foreground global section and this test's ports."""
    with open(os.path.join(h.need("MORLA_SOURCE_DIR"), "deploy", "haproxy.cfg")) as f:
        cfg = f.read()
    cfg = re.sub(r"(?ms)^global\n.*?(?=^defaults)", "global\n    maxconn 4096\n\n", cfg)
    cfg = cfg.replace("    bind :8080\n", "    bind 127.0.0.1:%d\n" % port)
    # The load comes from one address without a token, far above the kit's
    # per-address limit: this test measures the pool, not the limit
    # (haproxy_test.py tests the limits).
    cfg, n = re.subn(r"(sc_http_req_rate\(\d,\w+\)) gt \d+", r"\g<1> gt 1000000000", cfg)
    assert n == 2, "the two request-rate limits of deploy/haproxy.cfg"
    for i, p in enumerate(servers, 1):
        cfg, n = re.subn(r"(?m)^(    server orvane%d) \S+" % i, r"\g<1> 127.0.0.1:%d" % p, cfg)
        assert n == 1, "no server line orvane%d in deploy/haproxy.cfg" % i
    assert "uri /readyz" in cfg, "the proxy checks /readyz"
    return cfg


def served(instance_dir):
    """How many logged requests an instance has served."""
    with open(os.path.join(instance_dir, "orvane.log")) as f:
        return sum(1 for line in f if "[http] GET" in line)


class ScaleOut(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        fixture.load_fixture()
        rc = h.run_job(BIN, h.write_job_profile(cls.tmp.name))
        assert rc == 0, "statistics exit status %d" % rc
        cls.ports = [h.free_port(), h.free_port()]
        cls.svcs = [cls.start(i) for i in range(2)]
        cls.proxy_port = h.free_port()
        cfg = os.path.join(cls.tmp.name, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(proxy_config(cls.proxy_port, cls.ports))
        cls.proxy_err = open(os.path.join(cls.tmp.name, "haproxy.err"), "w")
        cls.proxy = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=subprocess.DEVNULL,
                                     stderr=cls.proxy_err)
        cls.wait_proxy()

    @classmethod
    def start(cls, i):
        """Starts instance i (again) in a directory of its own; returns (service, dir)."""
        d = tempfile.mkdtemp(dir=cls.tmp.name, prefix="orvane%d-" % i)
        port = cls.ports[i]
        return h.Service(BIN, h.write_service_profile(d, port), port), d

    @classmethod
    def wait_proxy(cls):
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                if fetch(cls.proxy_port, "/index.html")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise SystemExit("haproxy did not come up")

    @classmethod
    def tearDownClass(cls):
        if cls.proxy.poll() is None:
            cls.proxy.terminate()
            cls.proxy.wait(timeout=15)
        cls.proxy_err.close()
        for svc, _ in cls.svcs:
            svc.stop()
        cls.tmp.cleanup()

    def test_1_same_bytes_through_the_proxy(self):
        for path in routes():
            single = fetch(self.ports[0], path)
            self.assertEqual(fetch(self.ports[1], path), single, path)
            for _ in range(4):  # round robin: both instances answer through the proxy
                self.assertEqual(fetch(self.proxy_port, path), single, path)
        self.assertEqual(fetch(self.ports[0], routes()[1])[0], 200)

    def test_2_no_request_lost_when_an_instance_restarts(self):
        wrk = subprocess.Popen(
            ["wrk", "-t2", "-c%d" % CONNECTIONS, "-d%ds" % LOAD_SECONDS, "-s",
             os.path.join(HERE, "scaleout.lua"), "http://127.0.0.1:%d" % self.proxy_port,
             "--"] + routes()[:-1], stdout=subprocess.PIPE, text=True)
        time.sleep(LOAD_SECONDS / 2)
        svc, _ = self.svcs[1]
        self.assertEqual(svc.stop(), 0)
        self.svcs[1] = self.start(1)
        out, _ = wrk.communicate(timeout=LOAD_SECONDS + 60)
        self.assertEqual(wrk.returncode, 0, out)
        total = int(re.search(r"(\d+) requests in", out).group(1))
        self.assertGreater(total, 1000, out)
        self.assertNotIn("Non-2xx or 3xx responses", out)
        self.assertNotIn("Socket errors", out)
        # The proxy takes the restarted instance back: it serves requests again.
        deadline = time.time() + 30
        while served(self.svcs[1][1]) == 0 and time.time() < deadline:
            self.assertEqual(fetch(self.proxy_port, routes()[3])[0], 200)
        self.assertGreater(served(self.svcs[1][1]), 0)
        for path in routes():
            self.assertEqual(fetch(self.proxy_port, path), fetch(self.ports[0], path), path)


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
