#!/usr/bin/env python3
"""The job's writes under faults, against the harness's MariaDB and Redis.

1. A run cut off in the middle of an hour's transaction (SIGSTOP) for longer
   than its lease, while a second run with a pid file of its own (another
   "host") takes the lease over and finishes the hour: once continued, the
   first run exits 1 and the report tables equal those of one clean run.
   Once for the per-user hour, once for the company overview.
2. A -recompute killed (SIGKILL) during its first hour's transaction: every
   hour keeps whole rows, the old ones or the recomputed ones of all its
   tables, never a gap or a mix; the next -recompute on the same host starts
   at once (the killed holder's lease is taken) and finishes the hours.

    python3 tests/e2e/fence_test.py BUILD_DIR
"""
import datetime as dt
import hashlib
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

BIN = None
CUR = dt.datetime.utcnow().replace(minute=0, second=0, microsecond=0)
ROWS = 12000  # per hour: enough that an hour's transaction lasts a while
EXPIRY = 3  # lease_expiry_seconds of the runs
PER_USER = {"cr_data_by_root_user_hour": ("user_id, dt", "dt"),
            "cr_data_by_project_user_hour": ("project_id, user_id, dt", "dt")}
OVERVIEW = {"cr_overview": ("company_id, dt", "dt"), "user_info_dt": ("user_id, dt", "dt")}
TABLES = dict(PER_USER, **OVERVIEW)


def fmt(t):
    return t.strftime("%Y-%m-%d %H:%M:%S")


def write_profile(workdir):
    """A profile of its own: pid file and log in workdir, a short lease."""
    os.makedirs(workdir, exist_ok=True)
    props = h.write_log_properties(workdir, "job")
    path = os.path.join(workdir, "statistics.ini")
    with open(path, "w") as f:
        f.write("[morla_statistics]\ndebug_mode = false\npid_file = %s\nlog_file = %s\n"
                "lease_renew_seconds = 1\nlease_expiry_seconds = %d\n"
                % (os.path.join(workdir, "statistics.pid"), props, EXPIRY))
        f.write(h.common_sections())
    return path


def load_hour(start, salt):
    """ROWS finished uploads of distinct users and projects, and ROWS new users
    of two companies, in the hour from start."""
    s = fmt(start)
    h.sql("morla_log",
          "INSERT INTO log_file(user_id,user_name,project_id,project_name,root_user_id,"
          "root_user_name,operation,state,size,finish_size,operation_at) "
          "SELECT concat('u',seq), concat('name u',seq), concat('p',seq), concat('name p',seq), "
          "concat('r',seq), concat('name r',seq), 1, 2, seq + %d, 0, "
          "'%s' + interval (seq %% 3600) second FROM seq_1_to_%d;"
          "INSERT INTO `user`(user_id,user_name,product_code,company_id,create_at) "
          "SELECT concat('n%s_',seq), 'n', 'pc', concat('c', seq %% 2), "
          "'%s' + interval (seq %% 3600) second FROM seq_1_to_%d"
          % (salt, s, ROWS, start.strftime("%H"), s, ROWS))


def reset_report(per_user_from, overview_from):
    for t in TABLES:
        h.sql("morla_report", "TRUNCATE TABLE %s" % t)
    h.sql("morla_report", "TRUNCATE TABLE cr_report_status; DELETE FROM job_lease; "
          "TRUNCATE TABLE cr_source_fingerprint; TRUNCATE TABLE cr_source_watch")
    for t in h.ROLLUP_TABLES:
        h.sql("morla_report", "TRUNCATE TABLE %s" % t)
    h.set_progress(fmt(per_user_from))
    h.sql("morla_report", "UPDATE cr_report_status SET status_dt='%s' WHERE status_id='003'"
          % fmt(overview_from))
    h.redis("-n", "3", "flushdb")


def hour_rows(tables, hour_dt):
    """The rows of tables (without ids) whose dt is hour_dt, table by table."""
    out = []
    for t, (order, col) in sorted(tables.items()):
        cols = [r[0] for r in h.sql(
            "information_schema", "SELECT column_name FROM columns WHERE table_schema="
            "'morla_report' AND table_name='%s' AND column_name<>'id' ORDER BY ordinal_position" % t)]
        out.append(h.sql("morla_report", "SELECT %s FROM %s WHERE %s='%s' ORDER BY %s"
                         % (",".join(cols), t, col, hour_dt, order)))
    return out


def snapshot():
    return h.report_snapshot({t: order for t, (order, _) in TABLES.items()})


def digest(value):
    """Row counts and a hash of value, so that a failure does not print every row."""
    if isinstance(value, dict):
        return {k: digest(v) for k, v in value.items()}
    if isinstance(value, tuple):
        return tuple(digest(v) for v in value)
    return (sum(len(t) for t in value) if value and isinstance(value[0], list) and value[0]
            and isinstance(value[0][0], list) else len(value),
            hashlib.sha256(repr(value).encode()).hexdigest()[:16])


def start_job(profile, *extra):
    return subprocess.Popen([os.path.join(BIN, "statistics", "statistics"), "-type", "2",
                             "-config", profile] + list(extra),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Gate:
    """A gate in the middle of the job's hour transaction. A trigger on a
    report table makes each insert into it wait for a named lock that a
    session of the test's own holds, so the job's transaction stops at its
    first insert into that table, with the rows of the tables before it
    written: a fault injected then lands mid-transaction on any machine and
    whatever plan the server picks. Opening the gate lets the job's server
    side statement go on; the trigger is dropped once the run has passed."""

    LOCK = "morla_fence_gate"

    def __init__(self, table):
        self.p = subprocess.Popen(
            ["mariadb", "--no-defaults", "--socket=" + h.need("MORLA_MYSQL_SOCKET"), "-uroot",
             "-N", "-B", "--unbuffered", "morla_report"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.p.stdin.write("SELECT GET_LOCK('%s', 0);\n" % self.LOCK)
        self.p.stdin.flush()
        if self.p.stdout.readline().strip() != "1":
            raise AssertionError("the gate's lock is taken")
        h.sql("morla_report", "DROP TRIGGER IF EXISTS fence_gate; "
              "CREATE TRIGGER fence_gate BEFORE INSERT ON %s FOR EACH ROW "
              "DO RELEASE_LOCK(IF(GET_LOCK('%s', 600) = 1, '%s', ''))"
              % (table, self.LOCK, self.LOCK))

    def waiting(self):
        """Whether a session of the job waits at the gate."""
        return h.sql("information_schema", "SELECT count(*) FROM processlist "
                     "WHERE state = 'User lock'")[0][0] != "0"

    def open(self):
        if self.p:
            self.p.communicate("SELECT RELEASE_LOCK('%s');\n" % self.LOCK, timeout=60)
            self.p = None

    def remove(self):
        self.open()
        h.sql("morla_report", "SET SESSION lock_wait_timeout = 120; "
              "DROP TRIGGER IF EXISTS fence_gate")


def wait_until(p, cond, limit=120):
    """Polls cond while p runs; True once it holds, False when p ended first."""
    deadline = time.time() + limit
    while time.time() < deadline and p.poll() is None:
        if cond():
            return True
        time.sleep(0.005)
    return False


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class Fence(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.a = write_profile(os.path.join(cls.tmp.name, "a"))
        cls.b = write_profile(os.path.join(cls.tmp.name, "b"))
        for t in ["log_task_hour", "log_file", "log_package", "log_task", "log_op", "`user`",
                  "company", "project"]:
            h.sql("morla_log", "TRUNCATE TABLE %s" % t)
        h.sql("morla_log", "INSERT INTO company(id) VALUES ('c0'), ('c1')")
        cls.hours = [CUR - dt.timedelta(hours=n) for n in (3, 2, 1)]
        for i, start in enumerate(cls.hours):
            load_hour(start, i)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def clean_run(self, per_user_from, overview_from):
        reset_report(per_user_from, overview_from)
        p = start_job(self.b)
        self.assertEqual(p.wait(timeout=300), 0)
        return snapshot()

    def cut_off_and_taken_over(self, per_user_from, overview_from, locked):
        """Runs A until its hour transaction waits at the gate on table locked,
        stops it, opens the gate, lets its lease expire, lets B finish, continues A."""
        clean = self.clean_run(per_user_from, overview_from)
        reset_report(per_user_from, overview_from)
        log_path = os.path.join(self.tmp.name, "a", "job.log")
        if os.path.exists(log_path):
            os.truncate(log_path, 0)
        gate = Gate(locked)
        a = start_job(self.a)
        try:
            self.assertTrue(wait_until(a, gate.waiting), "the run ended before the fault")
            a.send_signal(signal.SIGSTOP)
            gate.open()  # A's statement goes on in the server; A sends nothing more
            time.sleep(EXPIRY + 2)  # the lease expires; the server drops A's open transaction
            b = start_job(self.b)
            rc = b.wait(timeout=180)
            if os.environ.get("FENCE_DEBUG") and rc:
                blog = read(os.path.join(self.tmp.name, "b", "job.log"))
                print("\n".join(l for l in blog.splitlines()
                                if "save key" not in l and "[sql]" not in l)[-4000:])
            self.assertEqual(rc, 0)
            self.assertEqual(digest(snapshot()), digest(clean))
        finally:
            # A goes on first: a stopped A that still held the table would
            # keep the trigger from being dropped.
            a.send_signal(signal.SIGCONT)
            gate.remove()
        self.assertEqual(a.wait(timeout=120), 1)
        log = read(log_path)
        if os.environ.get("FENCE_DEBUG"):
            print("\n".join(l for l in log.splitlines() if "save key" not in l)[-3000:])
        self.assertNotIn("quend service morla数据统计成功。dt:%s" % fmt(CUR), log)
        self.assertEqual(digest(snapshot()), digest(clean))
        return log

    def test_per_user_hour_cut_off_mid_write(self):
        # Only the per-user driver has an hour to compute; A is stopped once
        # its hour's transaction has written the root users' rows.
        self.cut_off_and_taken_over(self.hours[2], CUR, "cr_data_by_project_user_hour")

    def test_overview_hour_cut_off_mid_write(self):
        # Only the overview has an hour to compute; A is stopped once its
        # hour's transaction has written the new users.
        self.cut_off_and_taken_over(CUR, self.hours[2], "cr_overview")

    def test_recompute_killed_after_its_first_write(self):
        first, end = self.hours[0], self.hours[2]
        self.clean_run(first, first)
        old = {hr: digest((hour_rows(PER_USER, fmt(hr)),
                           hour_rows(OVERVIEW, fmt(hr + dt.timedelta(hours=1)))))
               for hr in self.hours[:2]}
        # Late rows: every upload moves to another size class, and each hour
        # gets one more new user.
        h.sql("morla_log", "UPDATE log_file SET size = size + 10485760")
        for hr in self.hours[:2]:
            h.sql("morla_log", "INSERT INTO `user`(user_id,user_name,product_code,company_id,"
                  "create_at) VALUES ('late%s','n','pc','c0','%s')" % (hr.strftime("%H"), fmt(hr)))
        args = ("-recompute", "-from", fmt(first), "-to", fmt(end))
        gate = Gate("cr_data_by_project_user_hour")
        try:
            p = start_job(self.a, *args)
            self.assertTrue(wait_until(p, gate.waiting),
                            "the recompute ended before the fault")
            p.send_signal(signal.SIGKILL)
            p.wait()
        finally:
            gate.remove()
        killed = {hr: digest((hour_rows(PER_USER, fmt(hr)),
                              hour_rows(OVERVIEW, fmt(hr + dt.timedelta(hours=1)))))
                  for hr in self.hours[:2]}
        # The same host restarts at once: the killed run's lease does not block.
        started = time.time()
        p = start_job(self.a, *args)
        self.assertEqual(p.wait(timeout=300), 0)
        self.assertLess(time.time() - started, 120)
        new = {hr: digest((hour_rows(PER_USER, fmt(hr)),
                           hour_rows(OVERVIEW, fmt(hr + dt.timedelta(hours=1)))))
               for hr in self.hours[:2]}
        for hr in self.hours[:2]:
            for i, driver in enumerate(("per-user", "overview")):
                self.assertNotEqual(old[hr][i], new[hr][i], "late rows changed nothing")
                self.assertIn(killed[hr][i], (old[hr][i], new[hr][i]),
                              "%s hour %s is neither the old nor the new one" % (driver, fmt(hr)))
        # Killed inside its first transaction: the first hour is still the old one.
        self.assertEqual(killed[first][0], old[first][0])


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
