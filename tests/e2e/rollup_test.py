#!/usr/bin/env python3
"""Rollups against the hourly rows: a history of hourly rows over three
months (root users, projects and users, companies), every answer of the
report routes (the first routes and the versioned ones: sums, series of
every granularity in UTC and in named zones, breakdowns) over many ranges
and time zones read first from the hourly rows alone, then after
`statistics -rollup` (whole history, then only the later months), byte for
byte; then a damaged rollup shows that the answers came from the rollups,
and once the covered span is emptied the same damaged rollups are not read.

    python3 tests/e2e/rollup_test.py BUILD_DIR
"""
import datetime as dt
import os
import random
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

BIN = None
FIRST = dt.datetime(2026, 1, 20, 5)    # first hour with rows
END = dt.datetime(2026, 4, 10, 13)     # the progress marks: hours before it are done
COUNTERS = ["traffic_up", "traffic_down", "period_up", "period_down", "max_bitrate_up",
            "max_bitrate_down", "min_bitrate_up", "min_bitrate_down"] + \
           ["file_cnt_up_s%d" % i for i in range(1, 10)] + \
           ["file_cnt_up", "file_cnt_down", "package_cnt_up", "package_cnt_down", "task_cnt_up",
            "task_cnt_down", "size"]


def t(d):
    return d.strftime("%Y-%m-%d %H:%M:%S")


def figures(rnd):
    """One hour's counters: minima are 0 in some hours (nothing that way)."""
    out = []
    for c in COUNTERS:
        if c.startswith("max_"):
            out.append(rnd.randrange(100, 100000))
        elif c.startswith("min_"):
            out.append(0 if rnd.random() < 0.3 else rnd.randrange(1, 100))
        else:
            out.append(rnd.randrange(0, 1000000))
    return out


def insert(table, cols, rows):
    for i in range(0, len(rows), 500):
        h.sql("morla_report", "INSERT INTO %s(%s) VALUES %s" % (
            table, ",".join(cols), ",".join(rows[i:i + 500])))


def load_history():
    rnd = random.Random(40)
    root, proj, over = [], [], []
    hour, n = FIRST, 0
    while hour < END:
        for r, every in (("r1", 1), ("r2", 3)):
            if n % every == 0:
                root.append("(%s,'%s','%s')" % (",".join(map(str, figures(rnd))), r, t(hour)))
        for p, u, every in (("p1", "u1", 1), ("p1", "u2", 2), ("p2", "u1", 5)):
            if n % every == 0:
                proj.append("(%s,'%s','%s','%s')" % (",".join(map(str, figures(rnd))), p, u, t(hour)))
        for c, every in (("c1", 1), ("c2", 2), ("", 7)):
            if n % every == 0:
                over.append("(%d,%d,%d,%d,%d,'%s','%s')" % (
                    rnd.randrange(5), rnd.randrange(5), rnd.randrange(-500, 100000),
                    rnd.randrange(100000), rnd.randrange(100000), c, t(hour + dt.timedelta(hours=1))))
        hour += dt.timedelta(hours=1)
        n += 1
    insert("cr_data_by_root_user_hour", COUNTERS + ["user_id", "dt"], root)
    insert("cr_data_by_project_user_hour", COUNTERS + ["project_id", "user_id", "dt"], proj)
    insert("cr_overview", ["cnt_n", "cnt_a", "size", "traffic_up", "traffic_down", "company_id", "dt"],
           over)


def requests():
    """Every request: routes, subjects, ranges, zones."""
    ranges = [("2026-01-01", "2026-12-31"), ("2026-01-20", "2026-04-10"),
              ("2026-02-01", "2026-02-28"), ("2026-01-31", "2026-03-01"),
              ("2026-02-14", "2026-02-14"), ("2026-03-02", "2026-03-30"),
              ("2026-04-09", "2026-04-11"), ("2026-03-05", "2026-03-04"),
              ("2025-12-01", "2026-01-21")]
    out = []
    for s, e in ranges:
        for tz in (-12, -8, -1, 0, 5, 12):
            q = "dt_start=%s&dt_end=%s&time_zone=%d" % (s, e, tz)
            for kind in ("daily", "sum"):
                for who in ("r1", "r2"):
                    out.append(("/morla/api/v1/stat/root/%s?%s" % (kind, q), who))
                out.append(("/morla/api/v1/stat/project/%s?%s&project_id=p1" % (kind, q), "r1"))
                out.append(("/morla/api/v1/stat/user/%s?%s" % (kind, q), "u1"))
        q = "dt_start=%s&dt_end=%s" % (s, e)
        for kind in ("daily", "sum"):
            for c in ("", "c1", "c2"):
                out.append(("/morla/api/v1/stat/overview/%s?%s&company_id=%s" % (kind, q, c), "r1"))
            for c in ("c1", "c2"):
                out.append(("/morla/api/v1/stat/company/%s?%s&company_id=%s" % (kind, q, c), "r1"))
    out += v2_requests(ranges)
    out += [("/morla/api/v1/stat/root/total", "r1"), ("/morla/api/v1/stat/root/total", "r2"),
            ("/morla/api/v1/stat/project/total?project_id=p1", "r1"),
            ("/morla/api/v1/stat/project/total?project_id=p2", "r1"),
            ("/morla/api/v1/stat/user/total", "u1"), ("/morla/api/v1/stat/user/total", "u2")]
    return out


V2 = "/morla/api/v2/stat/"


def v2_requests(ranges):
    """The versioned routes over the same ranges (the reversed one aside):
    sums in several zones, day and month series in UTC (whole UTC days) and
    in zones with changes, hourly series of the short ranges, breakdowns."""
    subjects = [("root", "", "r1"), ("root", "", "r2"), ("user", "", "u1"),
                ("project", "&project_id=p1", "r1"), ("company", "&company_id=c1", "r1"),
                ("overview", "&company_id=c2", "r1"), ("overview", "", "r1")]
    out = []
    for s, e in ranges:
        if s > e:
            continue
        days = (dt.date.fromisoformat(e) - dt.date.fromisoformat(s)).days + 1
        for subject, extra, who in subjects:
            for tz in ("UTC", "Europe/Berlin", "Asia/Tokyo", "America/New_York"):
                out.append(("%s%s/sum?from=%s&to=%s&tz=%s%s" % (V2, subject, s, e, tz, extra), who))
            for tz in ("UTC", "Europe/Berlin"):
                for g in ("day", "month") + (("hour",) if days <= 31 else ()):
                    out.append(("%s%s/series?from=%s&to=%s&tz=%s&granularity=%s%s" % (
                        V2, subject, s, e, tz, g, extra), who))
        for tz in ("UTC", "America/New_York"):
            for by, sort in (("project", "-traffic_up"), ("user", "min_bitrate_up")):
                out.append(("%scompany/breakdown?company_id=c1&by=%s&from=%s&to=%s&tz=%s&sort=%s" % (
                    V2, by, s, e, tz, sort), "r1"))
    return out


class RollupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        h.reset_report(t(END))
        load_history()
        h.sql("morla_log", "DELETE FROM project WHERE id IN ('p1','p2','p3'); INSERT INTO project "
              "(id, company_id) VALUES ('p1','c1'),('p2','c1'),('p3','c1')")
        cls.job_profile = h.write_job_profile(cls.tmp.name)
        port = h.free_port()
        cls.svc = h.Service(BIN, h.write_service_profile(cls.tmp.name, port), port)

    @classmethod
    def tearDownClass(cls):
        rc = cls.svc.stop()
        h.sql("morla_log", "DELETE FROM project WHERE id IN ('p1','p2','p3')")
        cls.tmp.cleanup()
        assert rc == 0, "orvane exit status %s" % rc

    def answers(self):
        """Every answer's status and bytes, none from the cache."""
        h.redis("-n", "4", "FLUSHDB")
        out = []
        for path, who in requests():
            req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.svc.port, path),
                                         headers={"x-us-authtype": "1", "x-us-token": who + "_s"})
            try:
                with urllib.request.urlopen(req, timeout=30) as r:
                    out.append((path, who, r.status, r.read()))
            except urllib.error.HTTPError as e:
                out.append((path, who, e.code, e.read()))
        return out

    def rollup(self, *args):
        p = subprocess.run([os.path.join(BIN, "statistics", "statistics"), "-config",
                            self.job_profile, "-rollup"] + list(args),
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stderr

    def assertSameAnswers(self, want, got):
        self.assertEqual(len(want), len(got))
        for w, g in zip(want, got):
            self.assertEqual(w, g, "%s (%s)" % (w[0], w[1]))

    def test_answers_from_rollups_equal_answers_from_hours(self):
        hourly = self.answers()
        self.assertTrue(all(a[2] == 200 for a in hourly), [a[:3] for a in hourly if a[2] != 200])

        err = self.rollup()
        self.assertIn("[rollup] done", err)
        self.assertEqual(h.sql("morla_report", "SELECT status_id, span_start, span_end FROM "
                               "cr_rollup_span ORDER BY status_id"),
                         [["002", "2026-01-01 00:00:00", t(END)],
                          ["003", "2026-01-01 00:00:00", t(END + dt.timedelta(hours=1))]])
        self.assertSameAnswers(hourly, self.answers())
        # Again: the same rows.
        before = h.sql("morla_report", "SELECT * FROM cr_rollup_root_user ORDER BY user_id, grain, dt")
        self.rollup()
        self.assertEqual(h.sql("morla_report",
                               "SELECT * FROM cr_rollup_root_user ORDER BY user_id, grain, dt"), before)

        # Only the later months rolled up: the span starts mid-history.
        for table in h.ROLLUP_TABLES:
            h.sql("morla_report", "TRUNCATE TABLE %s" % table)
        self.rollup("-from", "2026-02-15")
        self.assertEqual(h.sql("morla_report", "SELECT span_start FROM cr_rollup_span "
                               "ORDER BY status_id"), [["2026-02-01 00:00:00"]] * 2)
        self.assertSameAnswers(hourly, self.answers())

        # The answers do come from the rollups: a damaged month shows.
        h.sql("morla_report", "UPDATE cr_rollup_root_user SET traffic_up = traffic_up + 1 "
              "WHERE user_id = 'r1' AND grain = 'M' AND dt = '2026-03-01'")
        h.sql("morla_report", "UPDATE cr_rollup_overview SET cnt_n = cnt_n + 1 "
              "WHERE grain = 'D' AND dt = '2026-03-15'")
        h.sql("morla_report", "UPDATE cr_rollup_root_user SET traffic_down = traffic_down + 1 "
              "WHERE user_id = 'r1' AND grain = 'D' AND dt = '2026-03-20'")
        h.sql("morla_report", "UPDATE cr_rollup_project SET size = size + 1 "
              "WHERE project_id = 'p1' AND grain = 'M' AND dt = '2026-03-01'")
        damaged = dict(((a[0], a[1]), a[3]) for a in self.answers())
        base = dict(((a[0], a[1]), a[3]) for a in hourly)
        for path, who in (("/morla/api/v1/stat/root/sum?dt_start=2026-01-01&dt_end=2026-12-31"
                           "&time_zone=0", "r1"),
                          ("/morla/api/v1/stat/root/total", "r1"),
                          ("/morla/api/v1/stat/overview/daily?dt_start=2026-03-02&dt_end=2026-03-30"
                           "&company_id=", "r1"),
                          (V2 + "root/sum?from=2026-01-01&to=2026-12-31&tz=Europe/Berlin", "r1"),
                          (V2 + "root/series?from=2026-01-01&to=2026-12-31&tz=UTC"
                           "&granularity=month", "r1"),
                          (V2 + "root/series?from=2026-01-20&to=2026-04-10&tz=UTC"
                           "&granularity=day", "r1"),
                          (V2 + "overview/sum?from=2026-03-02&to=2026-03-30&tz=UTC", "r1"),
                          (V2 + "overview/series?from=2026-03-02&to=2026-03-30&tz=UTC"
                           "&granularity=day", "r1"),
                          (V2 + "company/breakdown?company_id=c1&by=project&from=2026-01-20"
                           "&to=2026-04-10&tz=UTC&sort=-traffic_up", "r1")):
            self.assertNotEqual(damaged[(path, who)], base[(path, who)], path)

        # Without a covered span the damaged rollups are not read at all.
        h.sql("morla_report", "DELETE FROM cr_rollup_span")
        self.assertSameAnswers(hourly, self.answers())


if __name__ == "__main__":
    BIN = sys.argv.pop(1) if len(sys.argv) > 1 else "build"
    unittest.main()
