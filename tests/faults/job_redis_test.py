#!/usr/bin/env python3
"""Redis faults while the statistics job computes the company overview. The
overview's [log_op] phase marks each operator in Redis (HGET, then HSETNX), and
a command that Redis did not answer must fail the hour, never count as "already
seen":

1. Redis refuses writes (maxmemory 1 with noeviction): every HSETNX gets an
   OOM error reply, while reads, SELECT and FLUSHDB still work.
2. The connection is lost in the middle of the phase: the job talks to Redis
   through a proxy that closes the connection when an HSETNX passes.

In both the run exits 1 with the first overview hour left "START" and none of
its rows stored, while the per-user driver (which only flushes Redis) finishes
every hour; with Redis sound again, the next run ends with report tables equal
to those of a clean run.

    python3 tests/faults/job_redis_test.py BUILD_DIR
"""
import datetime as dt
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness as h  # noqa: E402

BIN = None
HOURS = 3
CUR = FIRST = None  # the hours computed: [FIRST, CUR), CUR the current hour


def fmt(t):
    return t.strftime("%Y-%m-%d %H:%M:%S")


def reset_report():
    h.reset_report(fmt(FIRST))


def snapshot():
    return h.report_snapshot()


def status():
    return h.progress_rows()


class CutProxy(h.RedisProxy):
    """Closes a connection, both ways, when a chunk from the client holds an
    HSETNX (the chunk is not passed on) while armed."""

    def __init__(self):
        self.armed = threading.Event()
        self.cuts = 0
        super().__init__()

    def client_chunk(self, data):
        if self.armed.is_set() and b"HSETNX" in data.upper():
            self.cuts += 1
            return False
        return True


class JobRedisFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global CUR, FIRST
        now = dt.datetime.utcnow()
        if now.minute >= 58:  # the runs (under a minute) must not see a new hour end
            time.sleep((60 - now.minute) * 60 - now.second + 5)
        CUR = dt.datetime.utcnow().replace(minute=0, second=0, microsecond=0)
        FIRST = CUR - dt.timedelta(hours=HOURS)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.profile = h.write_job_profile(cls.tmp.name)
        cls.log = os.path.join(cls.tmp.name, "job.log")
        for t in ["log_task_hour", "log_file", "log_package", "log_task", "log_op", "`user`",
                  "company", "project"]:
            h.sql("morla_log", "TRUNCATE TABLE %s" % t)
        gen = os.path.join(h.need("MORLA_SOURCE_DIR"), "scripts", "gen_demo_data.py")
        data = subprocess.run([sys.executable, gen, "--end", fmt(CUR), "--hours", str(HOURS),
                               "--seed", "23"], capture_output=True, text=True, check=True).stdout
        h.sql("morla_log", data)
        reset_report()
        rc = h.run_job(BIN, cls.profile, timeout=120)
        assert rc == 0, "clean run exit status %d" % rc
        cls.clean = snapshot()
        assert cls.clean["status"] == [["002", "OK", fmt(CUR), "NULL"],
                                       ["003", "OK", fmt(CUR), "NULL"]]
        # Every overview hour has operators to mark, so every one is exposed.
        per_hour = h.sql("morla_log", "SELECT COUNT(DISTINCT operator_id) FROM log_op "
                         "GROUP BY DATE_FORMAT(operation_at, '%Y%m%d%H')")
        assert len(per_hour) == HOURS and min(int(r[0]) for r in per_hour) > 0, per_hour

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_job(self, profile):
        if os.path.exists(self.log):
            os.remove(self.log)
        rc = h.run_job(BIN, profile, timeout=120)
        with open(self.log, encoding="utf-8") as f:
            return rc, f.read()

    def assert_first_overview_hour_failed(self, rc, log):
        hour_end = fmt(FIRST + dt.timedelta(hours=1))
        self.assertEqual(rc, 1, log[-3000:])
        self.assertIn("[log_op] 报表运行过程中发生错误，程序退出。dt:" + hour_end, log)
        self.assertNotIn("quend service morla数据统计成功。dt:" + hour_end + "\n[", log)
        self.assertEqual(status(), [["002", "OK", fmt(CUR), "NULL"],
                                    ["003", "START", fmt(FIRST), hour_end]])
        self.assertEqual(h.sql("morla_report", "SELECT COUNT(*) FROM cr_overview"), [["0"]])
        # The per-user driver is untouched by the fault.
        snap = snapshot()
        for t in ["cr_data_by_root_user_hour", "cr_data_by_project_user_hour"]:
            self.assertEqual(snap[t], self.clean[t], t)

    def recovers(self):
        rc, log = self.run_job(self.profile)
        self.assertEqual(rc, 0, log[-3000:])
        self.assertEqual(snapshot(), self.clean)

    def test_redis_refuses_writes(self):
        reset_report()
        policy = h.redis("CONFIG", "GET", "maxmemory-policy").split()[1]
        try:
            h.redis("CONFIG", "SET", "maxmemory-policy", "noeviction")
            h.redis("CONFIG", "SET", "maxmemory", "1")
            rc, log = self.run_job(self.profile)
        finally:
            h.redis("CONFIG", "SET", "maxmemory", "0")
            h.redis("CONFIG", "SET", "maxmemory-policy", policy)
        self.assert_first_overview_hour_failed(rc, log)
        self.assertIn("OOM", log)
        self.recovers()

    def test_connection_lost_mid_phase(self):
        reset_report()
        proxy = CutProxy()
        try:
            with open(self.profile) as f:
                text = f.read()
            url = h.need("MORLA_REDIS_URL")
            via_proxy = os.path.join(self.tmp.name, "via-proxy.ini")
            with open(via_proxy, "w") as f:
                f.write(text.replace(url, url[:url.rfind(":") + 1] + str(proxy.port)))
            proxy.armed.set()
            rc, log = self.run_job(via_proxy)
        finally:
            proxy.close()
        # Each worker that reached its first HSETNX lost its connection there.
        self.assertGreaterEqual(proxy.cuts, 1)
        self.assert_first_overview_hour_failed(rc, log)
        self.recovers()


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    h.need("MORLA_SOURCE_DIR")
    unittest.main(verbosity=2)
