#!/usr/bin/env python3
"""Crash safety of the statistics job.

1. Killed with SIGKILL at random points while it computes hours (at least ten
   kills over a run of several hours) and restarted each time, the job ends
   with report tables identical to those of one clean run: nothing lost,
   nothing doubled.
2. MariaDB restarted in the middle of a run: that run fails with exit status
   1, and the next run completes the hours correctly.

    python3 tests/e2e/crash_test.py BUILD_DIR
"""
import datetime as dt
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

BIN = None
HOURS = 6
CUR = dt.datetime.utcnow().replace(minute=0, second=0, microsecond=0)
FIRST = CUR - dt.timedelta(hours=HOURS)


def fmt(t):
    return t.strftime("%Y-%m-%d %H:%M:%S")


def reset_report():
    h.reset_report(fmt(FIRST))


def clear_lease():
    # A run that dies without its exit sequence leaves its lease live until it
    # expires (statistics_test covers that wait); these tests restart at once.
    h.sql("morla_report", "DELETE FROM job_lease")


def snapshot():
    return h.report_snapshot()


class CrashSafety(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.profile = h.write_job_profile(cls.tmp.name)
        for t in ["log_task_hour", "log_file", "log_package", "log_task", "log_op", "`user`",
                  "company", "project"]:
            h.sql("morla_log", "TRUNCATE TABLE %s" % t)
        gen = os.path.join(h.need("MORLA_SOURCE_DIR"), "scripts", "gen_demo_data.py")
        data = subprocess.run([sys.executable, gen, "--end", fmt(CUR), "--hours", str(HOURS),
                               "--seed", "11"], capture_output=True, text=True, check=True).stdout
        h.sql("morla_log", data)
        reset_report()
        rc = h.run_job(BIN, cls.profile)
        assert rc == 0, "clean run exit status %d" % rc
        cls.clean = snapshot()
        assert cls.clean["status"] == [["002", "OK", fmt(CUR), "NULL"], ["003", "OK", fmt(CUR), "NULL"]]
        assert len(cls.clean["cr_data_by_root_user_hour"]) >= HOURS

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def job(self):
        return subprocess.Popen([os.path.join(BIN, "statistics", "statistics"), "-type", "2",
                                 "-config", self.profile],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def test_sigkill_at_random_points(self):
        reset_report()
        rnd = random.Random(int(os.environ.get("CRASH_SEED", "20261215")))
        kills, deadline = 0, time.time() + 400
        for _ in range(60):
            if kills >= 12 or time.time() > deadline:
                break
            p = self.job()
            time.sleep(rnd.uniform(0.05, 2.5))
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait()
                clear_lease()
                kills += 1
            elif p.returncode == 0 and snapshot()["status"][0][2] == fmt(CUR):
                reset_report()  # caught up before the kill: start over for more kills
        self.assertGreaterEqual(kills, 10)
        # The killed instance's pid file is left behind; it must not block.
        for _ in range(3):
            if h.run_job(BIN, self.profile) == 0 and snapshot()["status"] == self.clean["status"]:
                break
        self.assertEqual(snapshot(), self.clean)

    def test_mariadb_restart_mid_run(self):
        reset_report()
        env_dir = h.need("MORLA_TEST_ENV")
        script = os.path.join(h.need("MORLA_SOURCE_DIR"), "scripts", "test-env.sh")
        p = self.job()
        time.sleep(2.5)  # a few hours in; the job has more to do
        self.assertIsNone(p.poll(), "the job finished before the restart")
        subprocess.run([script, "stop-mysql", env_dir], check=True, capture_output=True)
        try:
            rc = p.wait(timeout=120)
        finally:
            subprocess.run([script, "start-mysql", env_dir], check=True, capture_output=True)
        self.assertEqual(rc, 1)
        clear_lease()  # the failed run could not free it with the server down
        self.assertEqual(h.run_job(BIN, self.profile), 0)
        self.assertEqual(snapshot(), self.clean)


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
