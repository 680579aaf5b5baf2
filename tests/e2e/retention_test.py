#!/usr/bin/env python3
"""Retention of the hourly rows: the history of the rollup test, its answers
read from the hourly rows alone, then `statistics -rollup` and a run with
keep_hourly_days = 30. The run makes the months ahead, drops every month
partition older than that (and only those), records where the hourly rows now
begin; every answer the rollups cover (UTC days, the overview and companies,
totals) stays byte-equal, and every other one is either the same or refused
with errno 163 and what to ask instead, never an answer with figures missing.
-recompute refuses a gone hour; -rollup leaves gone months alone; v2 routes
refuse gone hours.

    python3 tests/e2e/retention_test.py BUILD_DIR
"""
import datetime as dt
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import rollup_test as rt  # noqa: E402

BIN = None
KEEP_DAYS = 30
HOURLY = ["cr_data_by_root_user_hour", "cr_data_by_project_user_hour", "cr_overview"]


def month_after(d):
    return (d.replace(day=1) + dt.timedelta(days=32)).replace(day=1)


def partitions(table):
    return h.sql("morla_report", "SELECT partition_name, partition_description FROM "
                 "information_schema.partitions WHERE table_schema = DATABASE() AND "
                 "table_name = '%s' ORDER BY partition_ordinal_position" % table)


class RetentionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        now = dt.datetime.strptime(h.sql("morla_report", "SELECT UTC_TIMESTAMP()")[0][0],
                                   "%Y-%m-%d %H:%M:%S")
        cls.now = now
        # Nothing left to compute: the marks stand at the present hour.
        h.reset_report(rt.t(now.replace(minute=0, second=0)))
        # The layout of a new database: p_future alone.
        for table in HOURLY:
            h.sql("morla_report", "ALTER TABLE %s PARTITION BY RANGE COLUMNS(dt) "
                  "(PARTITION p_future VALUES LESS THAN (MAXVALUE))" % table)
        rt.load_history()
        base = h.write_job_profile(cls.tmp.name)
        with open(base) as f:
            text = f.read()
        cls.job_profile = os.path.join(cls.tmp.name, "retention.ini")
        with open(cls.job_profile, "w") as f:
            f.write(text.replace("[morla_statistics]\n", "[morla_statistics]\nkeep_hourly_days = %d\n"
                                 % KEEP_DAYS, 1))
        port = h.free_port()
        cls.svc = h.Service(BIN, h.write_service_profile(cls.tmp.name, port), port)

    @classmethod
    def tearDownClass(cls):
        rc = cls.svc.stop()
        h.sql("morla_report", "TRUNCATE TABLE cr_hourly_detail")
        cls.tmp.cleanup()
        assert rc == 0, "orvane exit status %s" % rc

    def job(self, *args):
        return subprocess.run([os.path.join(BIN, "statistics", "statistics"), "-config",
                               self.job_profile] + list(args),
                              capture_output=True, text=True, timeout=600)

    def get(self, path, who):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.svc.port, path),
                                     headers={"x-us-authtype": "1", "x-us-token": who + "_s"})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def answers(self):
        h.redis("-n", "4", "FLUSHDB")
        return [(path, who) + self.get(path, who) for path, who in rt.requests()]

    def test_old_months_dropped_rollup_answers_kept_the_rest_refused(self):
        hourly = self.answers()
        self.assertTrue(all(a[2] == 200 for a in hourly))
        p = self.job("-rollup")
        self.assertEqual(p.returncode, 0, p.stderr)

        p = self.job()
        self.assertEqual(p.returncode, 0, p.stderr)
        # Months ahead: this one and the next two, then p_future; none at or
        # before the last month all of whose hours are older than the limit.
        cutoff = self.now - dt.timedelta(days=KEEP_DAYS)
        detail_start = cutoff.replace(day=1, hour=0, minute=0, second=0)
        ahead = [self.now.replace(day=1)]
        for _ in range(2):
            ahead.append(month_after(ahead[-1]))
        for table in HOURLY:
            parts = partitions(table)
            names = [p[0] for p in parts]
            self.assertEqual(names[-1], "p_future", table)
            for m in ahead:
                self.assertIn(m.strftime("p%Y%m"), names, table)
            first_bound = dt.datetime.strptime(parts[0][1].strip("'"), "%Y-%m-%d %H:%M:%S")
            self.assertEqual(first_bound, month_after(detail_start), table)
            self.assertEqual(h.sql("morla_report", "SELECT COUNT(*) FROM %s WHERE dt < '%s'"
                                   % (table, rt.t(detail_start))), [["0"]], table)
        self.assertEqual(h.sql("morla_report", "SELECT status_id, gone_from, detail_start FROM "
                               "cr_hourly_detail ORDER BY status_id"),
                         [["002", rt.t(rt.FIRST), rt.t(detail_start)],
                          ["003", rt.t(rt.FIRST + dt.timedelta(hours=1)), rt.t(detail_start)]])

        # Every UTC answer is the same bytes; the others the same or refused.
        refused = 0
        for want, got in zip(hourly, self.answers()):
            path = want[0]
            if "/api/v2/" in path:
                # Whole UTC days and months come from the rollups; hourly
                # series and breakdowns (users from the hours) need hours.
                # The company and overview rows are stored at the hour's
                # end, so their UTC days need the hours at the edges too.
                utc = (("tz=" not in path or "tz=UTC" in path)
                       and "granularity=hour" not in path and "/breakdown" not in path
                       and "/company/" not in path and "/overview/" not in path)
                advice = ("ask for a shorter range" if "/breakdown" in path
                          else "whole UTC days (tz=UTC)")
            else:
                utc = "time_zone=0" in path or "time_zone" not in path
                advice = "whole UTC days (time zone 0)"
            if got[2] == 410:
                body = json.loads(got[3])
                self.assertIn("message", body, (path, got[3]))
                self.assertEqual(body["errno"], 163, path)
                self.assertIn(advice, body["message"], path)
                self.assertFalse(utc, path)
                refused += 1
            else:
                self.assertEqual(want, got, path)
        self.assertGreater(refused, 20)
        status, body = self.get("/morla/api/v1/stat/root/sum?dt_start=2026-02-01&"
                                "dt_end=2026-02-28&time_zone=-8", "r1")
        self.assertEqual(status, 410)
        self.assertEqual(json.loads(body), {
            "errno": 163, "message": "hourly figures before %s UTC are no longer kept; ask for "
            "whole UTC days (time zone 0), or for dates from %s on"
            % (rt.t(detail_start), detail_start.strftime("%Y-%m-%d"))})

        # The v2 routes: a zone whose edge hours are gone is refused, whole
        # UTC days are answered from the rollups, recent dates from the hours.
        status, body = self.get("/morla/api/v2/stat/root/sum?from=2026-02-01&to=2026-02-02"
                                "&tz=Europe/Berlin", "r1")
        self.assertEqual(status, 410, body)
        self.assertEqual(json.loads(body)["errno"], 163)
        self.assertIn("ask for whole UTC days (tz=UTC)", json.loads(body)["message"])
        status, body = self.get("/morla/api/v2/stat/root/sum?from=2026-02-01&to=2026-02-02", "r1")
        self.assertEqual(status, 200, body)
        recent = self.now.strftime("%Y-%m-%d")
        status, body = self.get("/morla/api/v2/stat/root/sum?from=%s&to=%s" % (recent, recent),
                                "r1")
        self.assertEqual(status, 200, body)

        # -recompute of a gone hour is refused; -rollup leaves gone months.
        p = self.job("-recompute", "-from", "2026-02-01 00:00:00", "-to", "2026-02-01 01:00:00")
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn("are no longer kept (keep_hourly_days); recompute hours from %s on"
                      % rt.t(detail_start), p.stderr)
        before = h.sql("morla_report", "SELECT * FROM cr_rollup_root_user ORDER BY user_id, grain, dt")
        p = self.job("-rollup", "-from", "2026-02-01", "-to", "2026-03-31")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("are no longer kept; the rollups of those months stay", p.stderr)
        self.assertEqual(h.sql("morla_report", "SELECT * FROM cr_rollup_root_user "
                               "ORDER BY user_id, grain, dt"), before)

        # A second run changes nothing.
        layout = [partitions(t) for t in HOURLY]
        p = self.job()
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual([partitions(t) for t in HOURLY], layout)


if __name__ == "__main__":
    BIN = sys.argv.pop(1) if len(sys.argv) > 1 else "build"
    unittest.main()
