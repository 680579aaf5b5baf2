#!/usr/bin/env python3
"""Load and faults on the query service.

1. wrk for 60 seconds at 128 keep-alive connections over a mix of endpoints:
   no failed request, and resident memory flat after the warm-up.
2. A second run during which MariaDB is stopped and started again, then
   Redis: the service never goes down, answers {"errno":199} with status 500
   while MariaDB is away, the right answers once it is back, and answers from
   MariaDB while Redis is away.

    python3 tests/e2e/soak_test.py BUILD_DIR
"""
import datetime as dt
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

BIN = None
HOURS = 6
CUR = dt.datetime.utcnow().replace(minute=0, second=0, microsecond=0)
FIRST = CUR - dt.timedelta(hours=HOURS)
D0 = (FIRST - dt.timedelta(days=1)).strftime("%Y-%m-%d")
D1 = CUR.strftime("%Y-%m-%d")
AUTH = {"x-us-authtype": "1", "x-us-token": "r1_soak"}
PATHS = [
    "/index.html",
    "/morla/api/v1/stat/root/daily?dt_start=%s&dt_end=%s&time_zone=-8" % (D0, D1),
    "/morla/api/v1/stat/root/sum?dt_start=%s&dt_end=%s&time_zone=0" % (D0, D1),
    "/morla/api/v1/stat/root/total",
    "/morla/api/v1/stat/project/daily?dt_start=%s&dt_end=%s&project_id=p11" % (D0, D1),
    "/morla/api/v1/stat/user/sum?dt_start=%s&dt_end=%s" % (D0, D1),
    "/morla/api/v1/stat/overview/daily?dt_start=%s&dt_end=%s" % (D0, D1),
    "/morla/api/v1/stat/company/sum?dt_start=%s&dt_end=%s&company_id=c200" % (D0, D1),
    "/morla/api/v1/stat/root/realtime?start_at=%d&end_at=%d" % (
        int(FIRST.replace(tzinfo=dt.timezone.utc).timestamp()),
        int(CUR.replace(tzinfo=dt.timezone.utc).timestamp())),
]
LUA = """
local paths = {%s}
local i = 0
request = function()
  i = i + 1
  return wrk.format("GET", paths[(i %% #paths) + 1],
                    {["x-us-authtype"] = "1", ["x-us-token"] = "r1_soak"})
end
"""


def wrk(port, seconds, script):
    out = subprocess.run(["wrk", "-t2", "-c128", "-d%ds" % seconds, "--timeout", "10s", "-s", script,
                          "http://127.0.0.1:%d" % port], capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    total = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return out, total, int(non2xx.group(1)) if non2xx else 0, sum(map(int, errors.groups())) if errors else 0


class Soak(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        for tname in ["log_task_hour", "log_file", "log_package", "log_task", "log_op", "`user`",
                      "company", "project"]:
            h.sql("morla_log", "TRUNCATE TABLE %s" % tname)
        for tname in ["cr_data_by_root_user_hour", "cr_data_by_project_user_hour", "cr_overview",
                      "user_info_dt"] + h.ROLLUP_TABLES:
            h.sql("morla_report", "TRUNCATE TABLE %s" % tname)
        gen = os.path.join(h.need("MORLA_SOURCE_DIR"), "scripts", "gen_demo_data.py")
        h.sql("morla_log", subprocess.run([sys.executable, gen, "--end", CUR.strftime("%Y-%m-%d %H:%M:%S"),
                                           "--hours", str(HOURS)], capture_output=True, text=True,
                                          check=True).stdout)
        h.set_progress(FIRST.strftime("%Y-%m-%d %H:%M:%S"))
        assert h.run_job(BIN, h.write_job_profile(cls.tmp.name)) == 0
        h.redis("-n", "4", "FLUSHDB")
        cls.port = h.free_port()
        cls.svc = h.Service(BIN, h.write_service_profile(cls.tmp.name, cls.port), cls.port)
        cls.script = os.path.join(cls.tmp.name, "mix.lua")
        with open(cls.script, "w") as f:
            f.write(LUA % ", ".join('"%s"' % p for p in PATHS))

    @classmethod
    def tearDownClass(cls):
        rc = cls.svc.stop()
        cls.tmp.cleanup()
        assert rc == 0, "orvane exit status %s" % rc

    def test_1_sixty_seconds_at_128_connections(self):
        samples = []
        stop = threading.Event()

        def sample():
            while not stop.wait(5):
                samples.append(h.rss_kib(self.svc.proc.pid))
        th = threading.Thread(target=sample)
        th.start()
        try:
            out, total, non2xx, errors = wrk(self.port, 60, self.script)
        finally:
            stop.set()
            th.join()
        self.assertGreater(total, 1000, out)
        self.assertEqual((non2xx, errors), (0, 0), out)
        self.assertIsNone(self.svc.proc.poll())
        # Flat after the warm-up: from 20 s on, growth stays within 10% + 8 MiB.
        warm = samples[3:]
        self.assertGreaterEqual(len(warm), 5, samples)
        self.assertLessEqual(max(warm), warm[0] * 1.10 + 8192, samples)

    def test_2_mariadb_then_redis_away(self):
        env_dir = h.need("MORLA_TEST_ENV")
        script = os.path.join(h.need("MORLA_SOURCE_DIR"), "scripts", "test-env.sh")
        fresh = "/morla/api/v1/stat/root/sum?dt_start=%s&dt_end=%s&time_zone=%d"
        status, want = self.svc.get(fresh % (D0, D1, 3), AUTH)
        self.assertEqual((status, want["errno"]), (200, 0))
        load = threading.Thread(target=wrk, args=(self.port, 40, self.script))
        load.start()
        try:
            time.sleep(5)
            subprocess.run([script, "stop-mysql", env_dir], check=True, capture_output=True)
            # An answer that is in no cache needs MariaDB.
            self.assertEqual(self.svc.get(fresh % (D0, D1, 4), AUTH), (500, {"errno": 199}))
            subprocess.run([script, "start-mysql", env_dir], check=True, capture_output=True)
            status, body = self.svc.get(fresh % (D0, D1, 5), AUTH)
            self.assertEqual((status, body["errno"]), (200, 0))
            self.assertEqual(body["morla_data"], want["morla_data"])
            subprocess.run([script, "stop-redis", env_dir], check=True, capture_output=True)
            status, body = self.svc.get(fresh % (D0, D1, 6), AUTH)
            self.assertEqual((status, body["morla_data"]), (200, want["morla_data"]))
            subprocess.run([script, "start-redis", env_dir], check=True, capture_output=True)
        finally:
            load.join()
            subprocess.run([script, "start-mysql", env_dir], capture_output=True)
            subprocess.run([script, "start-redis", env_dir], capture_output=True)
        self.assertIsNone(self.svc.proc.poll())
        status, body = self.svc.get(fresh % (D0, D1, 7), AUTH)
        self.assertEqual((status, body["morla_data"]), (200, want["morla_data"]))


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
