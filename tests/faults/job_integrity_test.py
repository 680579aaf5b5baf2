#!/usr/bin/env python3
"""The statistics job stays exact where a fault used to make it store a wrong
figure, mark it OK and exit 0:

1. A run stopped (SIGSTOP) in the overview's [log_op] phase for longer than
   its lease, continued while the new holder is in [log_op]: its operator
   marks are its own, so the new holder counts every operator; the stale run
   exits 1 and cr_overview equals a clean run's. Both runs reach Redis
   through a proxy that holds their first HSETNX, so the fault lands the same
   way on every machine.
2. The job's clock 30 minutes (or more, so that it passes the hour's end)
   ahead (faketime, the job's process only): the current hour is neither
   stored nor marked OK, since the database's clock decides. With a private
   MariaDB whose own clock the test moves (faketime with an offset file), a
   row of the hour's last minute is counted by the run after the database's
   hour has ended.
3. The marks' Redis under an allkeys-* policy: exit 1, one line naming the
   policy and the fix, nothing written.
4. Late rows: a row that comes in after its hour was computed is counted by
   the next plain run when the hour is inside refresh_hours, not when it is
   before it (that needs -recompute). Once the watch of the log tables has
   run for a window, a run reads only what came in since the last one: a
   late row above the last highest id, and one whose smaller id was taken
   before a check and committed after it, are found and their hours
   replaced; nothing new replaces nothing and reads no window; a deleted row
   waits for the pass over the whole window.

    python3 tests/faults/job_integrity_test.py BUILD_DIR
"""
import datetime as dt
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness as h  # noqa: E402

BIN = None
EXPIRY = 3
CUR = None
LOG_TABLES = ["log_task_hour", "log_file", "log_package", "log_task", "log_op", "`user`",
              "company", "project"]


def fmt(t):
    return t.strftime("%Y-%m-%d %H:%M:%S")


def write_profile(workdir, extra="", redis_port=None):
    os.makedirs(workdir, exist_ok=True)
    props = h.write_log_properties(workdir, "job")
    path = os.path.join(workdir, "statistics.ini")
    common = h.common_sections()
    if redis_port:
        url = h.need("MORLA_REDIS_URL")
        common = common.replace(url, url[:url.rfind(":") + 1] + str(redis_port))
    with open(path, "w") as f:
        f.write("[morla_statistics]\ndebug_mode = false\npid_file = %s\nlog_file = %s\n"
                "lease_renew_seconds = 1\nlease_expiry_seconds = %d\nmetrics_file = %s\n%s\n"
                % (os.path.join(workdir, "statistics.pid"), props, EXPIRY,
                   os.path.join(workdir, "job.prom"), extra))
        f.write(common)
    return path


def job(profile, *extra, prefix=(), env=None):
    return subprocess.Popen(list(prefix) + [os.path.join(BIN, "statistics", "statistics"),
                                            "-type", "2", "-config", profile] + list(extra),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def run(profile):
    p = job(profile)
    p.communicate(timeout=120)
    return p.returncode


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def empty_log_tables():
    for t in LOG_TABLES:
        h.sql("morla_log", "TRUNCATE TABLE %s" % t)


def reset(per_user_from, overview_from):
    h.reset_report(fmt(per_user_from))
    h.sql("morla_report", "DELETE FROM job_lease; "
          "UPDATE cr_report_status SET status_dt='%s' WHERE status_id='003'" % fmt(overview_from))
    h.redis("-n", "3", "flushdb")


class HoldProxy(h.RedisProxy):
    """Holds each chunk from the client holding an HSETNX until released;
    held is set at the first."""

    def __init__(self):
        self.held = threading.Event()
        self.released = threading.Event()
        super().__init__()

    def client_chunk(self, data):
        if b"HSETNX" in data.upper() and not self.released.is_set():
            self.held.set()
            self.released.wait(300)
        return True

    def close(self):
        self.released.set()
        super().close()


def wait_for(p, event, limit=120):
    deadline = time.time() + limit
    while time.time() < deadline and p.poll() is None:
        if event.wait(0.01):
            return True
    return event.is_set()


class JobIntegrity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global CUR
        now = dt.datetime.utcnow()
        if now.minute >= 58:  # the runs must not see a new hour end
            time.sleep((60 - now.minute) * 60 - now.second + 5)
        CUR = dt.datetime.utcnow().replace(minute=0, second=0, microsecond=0)
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def dir(self, name):
        return os.path.join(self.tmp.name, self.id().split(".")[-1], name)

    def test_stale_run_in_log_op_changes_nothing(self):
        hour = CUR - dt.timedelta(hours=1)
        empty_log_tables()
        h.sql("morla_log", "INSERT INTO company(id) VALUES ('c0'), ('c1');"
              "INSERT INTO log_op(operator_id,action,company_id,operation_at) "
              "SELECT concat('o', seq DIV 2), 'a', concat('c', (seq DIV 2) %% 2), "
              "'%s' + interval (seq %% 3600) second FROM seq_0_to_39999" % fmt(hour))
        a_proxy, b_proxy = HoldProxy(), HoldProxy()
        a = write_profile(self.dir("a"), redis_port=a_proxy.port)
        b = write_profile(self.dir("b"), redis_port=b_proxy.port)
        clean_profile = write_profile(self.dir("clean"))
        reset(CUR, hour)
        self.assertEqual(run(clean_profile), 0)
        clean = h.report_snapshot()
        self.assertEqual(h.sql("morla_report", "SELECT SUM(cnt_a) FROM cr_overview"), [["20000"]])

        reset(CUR, hour)
        pa = job(a)
        try:
            self.assertTrue(wait_for(pa, a_proxy.held), "the stale run ended before [log_op]")
            pa.send_signal(signal.SIGSTOP)
            time.sleep(EXPIRY + 2)  # its lease expires
            pb = job(b)
            self.assertTrue(wait_for(pb, b_proxy.held), "the new holder ended before [log_op]")
            a_proxy.released.set()
            pa.send_signal(signal.SIGCONT)
            _, err = pa.communicate(timeout=120)
            self.assertEqual(pa.returncode, 1, err)
            b_proxy.released.set()
            _, err = pb.communicate(timeout=120)
            self.assertEqual(pb.returncode, 0, err)
        finally:
            pa.send_signal(signal.SIGCONT)
            a_proxy.close()
            b_proxy.close()
        self.assertEqual(h.report_snapshot(), clean)

    def test_clock_ahead_leaves_the_current_hour_open(self):
        # 30 minutes ahead, or more where that would not pass the hour's end.
        left = (CUR + dt.timedelta(hours=1) - dt.datetime.utcnow()).total_seconds()
        ahead = max(30 * 60, int(left) + 120)
        empty_log_tables()
        last_minute = fmt(CUR + dt.timedelta(minutes=59, seconds=40))
        reset(CUR, CUR)
        profile = write_profile(self.dir("job"))
        env = dict(os.environ, DONT_FAKE_MONOTONIC="1")
        p = job(profile, prefix=("faketime", "-f", "+%ds" % ahead), env=env)
        _, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("统计结束时间大于当前时间", read(os.path.join(self.dir("job"), "job.log")))
        self.assertEqual(h.progress_rows(), [["002", "OK", fmt(CUR), "NULL"],
                                             ["003", "OK", fmt(CUR), "NULL"]])
        for t in h.REPORT_TABLES:
            self.assertEqual(h.sql("morla_report", "SELECT COUNT(*) FROM %s" % t), [["0"]], t)
        # A row of the hour's last minute: no stored figure of the hour exists
        # to miss it; the run after the hour's end computes the hour whole.
        h.sql("morla_log", "INSERT INTO log_file(user_id,user_name,project_id,project_name,"
              "root_user_id,root_user_name,operation,state,size,finish_size,operation_at) "
              "VALUES ('u','n','p','n','r','n',1,2,5,0,'%s')" % last_minute)
        p = job(profile, prefix=("faketime", "-f", "+%ds" % ahead), env=env)
        _, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(h.sql("morla_report", "SELECT COUNT(*) FROM cr_data_by_root_user_hour"),
                         [["0"]])

    def test_last_minute_row_counted_once_the_database_hour_ends(self):
        """A private MariaDB under faketime whose offset the test moves: the database's clock stands at hh:59, the job's 30 minutes
        ahead of it; then the database's clock passes the hour's end."""
        lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
        if not os.path.exists(lib):
            self.skipTest("libfaketime not installed")
        base = self.dir("env")
        os.makedirs(base, exist_ok=True)
        offset_file = os.path.join(base, "offset")
        hour = dt.datetime.utcnow().replace(minute=0, second=0, microsecond=0)

        def set_db_time(t, running=False):  # the servers' clock reads t from now on
            with open(offset_file, "w") as f:
                f.write("%+ds\n" % int((t - dt.datetime.utcnow()).total_seconds()))
            if not running:
                return
            # The servers re-read the file at most every second: wait until
            # the database's clock shows it (within a minute at most).
            deadline = time.monotonic() + 60
            while True:
                got = dt.datetime.strptime(h.sql("morla_report", "SELECT UTC_TIMESTAMP()")[0][0],
                                           "%Y-%m-%d %H:%M:%S")
                if got >= t - dt.timedelta(seconds=10):
                    return
                self.assertLess(time.monotonic(), deadline, "the database's clock stays at %s" % got)
                time.sleep(0.1)

        set_db_time(hour + dt.timedelta(minutes=59))
        fake = dict(os.environ, MORLA_MYSQLD_PRELOAD=lib, FAKETIME_TIMESTAMP_FILE=offset_file,
                    FAKETIME_CACHE_DURATION="1", DONT_FAKE_MONOTONIC="1")
        env_sh = os.path.join(h.need("MORLA_SOURCE_DIR"), "scripts", "test-env.sh")
        subprocess.run(["bash", env_sh, "start", base], env=fake, check=True,
                       stdout=subprocess.DEVNULL)
        saved = dict(os.environ)
        try:
            with open(os.path.join(base, "env.sh")) as f:
                for line in f:
                    name, _, value = line.strip()[len("export "):].partition("=")
                    os.environ[name] = value.strip("'")
            db_now = dt.datetime.strptime(h.sql("morla_report", "SELECT UTC_TIMESTAMP()")[0][0],
                                          "%Y-%m-%d %H:%M:%S")
            self.assertEqual(db_now.replace(minute=0, second=0), hour, db_now)
            h.reset_report(fmt(hour))
            profile = write_profile(self.dir("job"))

            def run_ahead():  # the job's own clock 30 minutes ahead of the database's
                ahead = int((db_now - dt.datetime.utcnow()).total_seconds()) + 30 * 60
                p = job(profile, prefix=("faketime", "-f", "%+ds" % ahead),
                        env=dict(os.environ, DONT_FAKE_MONOTONIC="1"))
                _, err = p.communicate(timeout=120)
                self.assertEqual(p.returncode, 0, err)

            run_ahead()
            self.assertEqual(h.progress_rows(), [["002", "OK", fmt(hour), "NULL"],
                                                 ["003", "OK", fmt(hour), "NULL"]])
            h.sql("morla_log", "INSERT INTO log_file(user_id,user_name,project_id,project_name,"
                  "root_user_id,root_user_name,operation,state,size,finish_size,operation_at) "
                  "VALUES ('u','n','p','n','r_last','n',1,2,5,0,'%s')"
                  % fmt(hour + dt.timedelta(minutes=59, seconds=40)))
            db_now = hour + dt.timedelta(hours=1, seconds=30)
            set_db_time(db_now, running=True)
            run_ahead()
            end = fmt(hour + dt.timedelta(hours=1))
            self.assertEqual(h.progress_rows(), [["002", "OK", end, "NULL"],
                                                 ["003", "OK", end, "NULL"]])
            self.assertEqual(h.sql("morla_report", "SELECT user_id, dt, file_cnt_up FROM "
                                   "cr_data_by_root_user_hour"), [["r_last", fmt(hour), "1"]])
        finally:
            os.environ.clear()
            os.environ.update(saved)
            subprocess.run(["bash", env_sh, "stop", base], check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def test_evicting_policy_refused(self):
        reset(CUR - dt.timedelta(hours=1), CUR - dt.timedelta(hours=1))
        h.redis("-n", "3", "set", "sentinel", "1")
        before = h.report_snapshot()
        profile = write_profile(self.dir("job"))
        policy = h.redis("CONFIG", "GET", "maxmemory-policy").split()[1]
        try:
            h.redis("CONFIG", "SET", "maxmemory-policy", "allkeys-lru")
            p = job(profile)
            _, err = p.communicate(timeout=120)
        finally:
            h.redis("CONFIG", "SET", "maxmemory-policy", policy)
        self.assertEqual(p.returncode, 1, err)
        # Lines before the log's set-up go to stderr too; one is the refusal.
        lines = [l for l in err.splitlines() if "maxmemory-policy" in l]
        self.assertEqual(len(lines), 1, err)
        for word in ("allkeys-lru", "noeviction", "volatile-"):
            self.assertIn(word, lines[0])
        log = read(os.path.join(self.dir("job"), "job.log"))
        self.assertEqual(sum(lines[0] in l for l in log.splitlines()), 1, log[-2000:])
        self.assertEqual(h.report_snapshot(), before)
        self.assertEqual(h.redis("-n", "3", "get", "sentinel").strip(), "1")

    def test_late_rows_inside_the_window_are_counted(self):
        first = CUR - dt.timedelta(hours=4)
        empty_log_tables()
        gen = os.path.join(h.need("MORLA_SOURCE_DIR"), "scripts", "gen_demo_data.py")
        data = subprocess.run([sys.executable, gen, "--end", fmt(CUR), "--hours", "4",
                               "--seed", "31"], capture_output=True, text=True, check=True).stdout
        h.sql("morla_log", data)
        reset(first, first)
        profile = write_profile(self.dir("job"), "refresh_hours = 2")
        self.assertEqual(run(profile), 0)
        computed = h.report_snapshot()

        def late(user, hour):
            h.sql("morla_log", "INSERT INTO log_file(user_id,user_name,project_id,project_name,"
                  "root_user_id,root_user_name,operation,state,size,finish_size,operation_at) "
                  "VALUES ('%s','n','p11','n','%s','n',1,2,5,0,'%s')"
                  % (user, user, fmt(hour + dt.timedelta(minutes=30))))
        inside, outside = CUR - dt.timedelta(hours=1), first
        late("late_in", inside)
        late("late_out", outside)
        p = job(profile)
        _, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 0, err)

        def rows_of(user, hour):
            return h.sql("morla_report", "SELECT COUNT(*) FROM cr_data_by_root_user_hour "
                         "WHERE user_id='%s' AND dt='%s'" % (user, fmt(hour)))
        self.assertEqual(rows_of("late_in", inside), [["1"]])
        self.assertEqual(rows_of("late_out", outside), [["0"]])
        # Only the changed hour was recomputed; the progress rows stay.
        after = h.report_snapshot()
        self.assertEqual(after["status"], computed["status"])
        metrics = read(os.path.join(self.dir("job"), "job.prom"))
        self.assertIn('statistics_refresh_recomputed{driver="hour"} 1', metrics)
        oldest = int((inside - dt.datetime(1970, 1, 1)).total_seconds())
        self.assertIn('statistics_oldest_changed_hour_timestamp_seconds{driver="hour"} %d' % oldest,
                      metrics)
        # A third run finds nothing changed.
        self.assertEqual(run(profile), 0)
        self.assertIn('statistics_refresh_recomputed{driver="hour"} 0',
                      read(os.path.join(self.dir("job"), "job.prom")))
        p = job(profile, "-status")
        out, _ = p.communicate(timeout=60)
        self.assertIn("refresh   hour      1 hours refreshed in the last 2 h, oldest changed hour %s"
                      % fmt(inside), out)

    def test_late_rows_found_from_what_came_in(self):
        first = CUR - dt.timedelta(hours=4)
        empty_log_tables()
        gen = os.path.join(h.need("MORLA_SOURCE_DIR"), "scripts", "gen_demo_data.py")
        data = subprocess.run([sys.executable, gen, "--end", fmt(CUR), "--hours", "4",
                               "--seed", "37"], capture_output=True, text=True, check=True).stdout
        h.sql("morla_log", data)
        reset(first, first)
        work = self.dir("job")
        profile = write_profile(work, "refresh_hours = 3\nrefresh_full_hours = 744")
        job_log, prom = os.path.join(work, "job.log"), os.path.join(work, "job.prom")

        def run_logged():
            """One run; its log (each run writes it anew) and its metrics file."""
            p = job(profile)
            _, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
            return read(job_log), read(prom)

        def late(user, at):
            return ("INSERT INTO log_file(user_id,user_name,project_id,project_name,root_user_id,"
                    "root_user_name,operation,state,size,finish_size,operation_at) VALUES "
                    "('%s','n','p11','n','%s','n',1,2,5,0,'%s')" % (user, user, fmt(at)))

        def rows_of(user, hour):
            return h.sql("morla_report", "SELECT COUNT(*) FROM cr_data_by_root_user_hour "
                         "WHERE user_id='%s' AND dt='%s'" % (user, fmt(hour)))

        def figures(metrics, recomputed, full_tables):
            for d in ("hour", "overview"):
                self.assertIn('statistics_refresh_recomputed{driver="%s"} %d' % (d, recomputed),
                              metrics)
                self.assertIn('statistics_refresh_full_tables{driver="%s"} %d' % (d, full_tables),
                              metrics)

        # The first check starts the watch and reads the whole window.
        log, metrics = run_logged()
        figures(metrics, 0, 4)
        # As after a day of hourly runs: no row of the window was in flight
        # when the watch started.
        h.sql("morla_report",
              "UPDATE cr_source_watch SET watch_since = watch_since - INTERVAL 1 DAY")
        computed = h.report_snapshot()

        # Nothing came in: nothing replaced, no hour fingerprinted again.
        log, metrics = run_logged()
        figures(metrics, 0, 0)
        self.assertEqual(log.count("上次检查后新增 0 行，找到缺号 0 个，仍缺 0 个；读取整个窗口的表 "
                                   "0 个，只重读新行所在的 0 小时。"), 2, log)
        self.assertEqual(h.report_snapshot(), computed)

        # A late row above the last check's highest id: its hour only.
        two_ago, one_ago = CUR - dt.timedelta(hours=2), CUR - dt.timedelta(hours=1)
        h.sql("morla_log", late("late_new", two_ago + dt.timedelta(minutes=30)))
        log, metrics = run_logged()
        figures(metrics, 1, 0)
        self.assertEqual(log.count("只重读新行所在的 1 小时。"), 2, log)
        self.assertEqual(rows_of("late_new", two_ago), [["1"]])

        # A transaction takes an id and commits after a check that saw a
        # larger one (a row of the hour under way, committed first).
        holder = subprocess.Popen(
            ["mariadb", "--no-defaults", "--socket=" + h.need("MORLA_MYSQL_SOCKET"), "-uroot",
             "-N", "-B", "-n", "morla_log"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True)
        try:
            holder.stdin.write("BEGIN; %s; SELECT 'taken';\n"
                               % late("late_held", one_ago + dt.timedelta(minutes=30)))
            holder.stdin.flush()
            self.assertEqual(holder.stdout.readline().strip(), "taken")
            h.sql("morla_log", late("on_time", CUR + dt.timedelta(minutes=1)))
            log, metrics = run_logged()
            figures(metrics, 0, 0)
            self.assertEqual(log.count("仍缺 1 个"), 2, log)
            self.assertEqual(rows_of("late_held", one_ago), [["0"]])
            holder.stdin.write("COMMIT;\n")
            holder.stdin.close()
            self.assertEqual(holder.wait(timeout=60), 0)
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()
            holder.stdout.close()
        log, metrics = run_logged()
        figures(metrics, 1, 0)
        self.assertEqual(log.count("找到缺号 1 个，仍缺 0 个"), 2, log)
        self.assertEqual(rows_of("late_held", one_ago), [["1"]])

        # A deleted row shows no new id: the pass over the whole window, once
        # due, sees it.
        h.sql("morla_log", "DELETE FROM log_file WHERE user_id='late_new'")
        log, metrics = run_logged()
        figures(metrics, 0, 0)
        self.assertEqual(rows_of("late_new", two_ago), [["1"]])
        h.sql("morla_report", "UPDATE cr_source_watch SET full_at = full_at - INTERVAL 745 HOUR")
        log, metrics = run_logged()
        figures(metrics, 1, 4)
        self.assertEqual(rows_of("late_new", two_ago), [["0"]])


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    h.need("MORLA_SOURCE_DIR")
    unittest.main(verbosity=2)
