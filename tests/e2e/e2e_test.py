#!/usr/bin/env python3
"""End to end: log rows in, the job runs, the service answers out.

The fixture covers the two whole hours A and B before the present hour (and
one row in the present hour for real time). Every expected figure below was
worked out by hand from the fixture; only the calendar labels (which date an
hour falls on) are derived from the clock, since the hours are relative to now.

    python3 tests/e2e/e2e_test.py BUILD_DIR
"""
import datetime as dt
import json
import os
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

BIN = None
NOW = dt.datetime.utcnow().replace(microsecond=0)
CUR = NOW.replace(minute=0, second=0)          # the present hour (not computed)
A = CUR - dt.timedelta(hours=2)
B = CUR - dt.timedelta(hours=1)


def t(base, minutes=0, seconds=0):
    return (base + dt.timedelta(minutes=minutes, seconds=seconds)).strftime("%Y-%m-%d %H:%M:%S")


def day(d):
    return d.strftime("%Y-%m-%d")


ZERO = {k: 0 for k in [
    "traffic_up", "traffic_down", "period_up", "period_down", "max_bitrate_up",
    "max_bitrate_down", "min_bitrate_up", "min_bitrate_down"] +
    ["file_cnt_up_s%d" % i for i in range(1, 10)] + [
    "file_cnt_up", "file_cnt_down", "package_cnt_up", "package_cnt_down", "task_cnt_up",
    "task_cnt_down", "size"]}


def figures(**kw):
    d = dict(ZERO)
    d.update(kw)
    return d


# Root user r1 (project p1: users u1, u2), hour A and hour B, worked out by hand:
# up spans 10:10-10:20 (u1) and 10:15-10:25 (u2) unite to 900 s; down 100 s.
R1_A = figures(traffic_up=3000, traffic_down=3000, period_up=900, period_down=100,
               max_bitrate_up=800, max_bitrate_down=300, min_bitrate_up=100, min_bitrate_down=50,
               file_cnt_up_s1=1, file_cnt_up_s2=1, file_cnt_up=2, file_cnt_down=1,
               package_cnt_up=1, package_cnt_down=1, task_cnt_up=1, task_cnt_down=1, size=2700)
R1_B = figures(traffic_up=5000, period_up=1800, max_bitrate_up=700, min_bitrate_up=70, size=500)
U1_A = figures(traffic_up=1000, traffic_down=3000, period_up=600, period_down=100,
               max_bitrate_up=500, max_bitrate_down=300, min_bitrate_up=100, min_bitrate_down=50,
               file_cnt_up_s2=1, file_cnt_up=1, package_cnt_up=1, task_cnt_up=1, size=700)
U1_B = R1_B
U2_A = figures(traffic_up=2000, period_up=600, max_bitrate_up=800, file_cnt_up_s1=1, file_cnt_up=1,
               file_cnt_down=1, package_cnt_down=1, task_cnt_down=1, size=2000)


def merge(*parts):
    out = dict(ZERO)
    for p in parts:
        for k, v in p.items():
            if k.startswith("max_"):
                out[k] = max(out[k], v)
            elif k.startswith("min_"):
                out[k] = v if out[k] == 0 else (min(out[k], v) if v else out[k])
            else:
                out[k] += v
    return out


def load_fixture():
    for tname in ["log_task_hour", "log_file", "log_package", "log_task", "log_op", "`user`",
                  "company", "project"]:
        h.sql("morla_log", "TRUNCATE TABLE %s" % tname)
    for tname in ["cr_data_by_root_user_hour", "cr_data_by_project_user_hour", "cr_overview",
                  "user_info_dt", "cr_report_status"] + h.ROLLUP_TABLES:
        h.sql("morla_report", "TRUNCATE TABLE %s" % tname)
    h.redis("-n", "3", "FLUSHDB")
    h.redis("-n", "4", "FLUSHDB")
    rows = [
        # user, user name, project, project name, root, root name, op, max, min, traffic, size, start, finish
        ("u1", "User One", "p1", "Proj One", "r1", "Root One", 1, 500, 100, 1000, 1000, t(A, 10), t(A, 20)),
        ("u2", "User Two", "p1", "Proj One", "r1", "Root One", 1, 800, 0, 2000, 2000, t(A, 15), t(A, 25)),
        ("u1", "User One", "p1", "Proj One", "r1", "Root One", 2, 300, 50, 3000, 0, t(A, 40), t(A, 41, 40)),
        ("u3", "User Three", "p2", "Proj Two", "r2", "Root Two", 2, 900, 200, 4000, 0, t(A, 59), t(A, 59, 59)),
        ("u3", "User Three", "p2", "Proj Two", "r2", "Root Two", 3, 100, 100, 999, 999, t(A, 30), t(A, 31)),
        ("u1", "User One", "p1", "Proj One", "r1", "Root One", 1, 700, 70, 5000, 500, t(B, 0), t(B, 30)),
        ("u1", "User One", "p1", "Proj One", "r1", "Root One", 1, 900, 90, 7000, 0, t(CUR), t(CUR)),
    ]
    h.sql("morla_log", "INSERT INTO log_task_hour (user_id,user_name,project_id,project_name,"
          "root_user_id,root_user_name,operation,max_bitrate,min_bitrate,traffic,size,start_at,"
          "finish_at) VALUES " + ",".join(
              "('%s','%s','%s','%s','%s','%s',%d,%d,%d,%d,%d,'%s','%s')" % r for r in rows))
    files = [  # user, project, root, op, state, size, finish_size, at
        ("u1", "p1", "r1", 1, 2, 10485760, 0, t(A, 5)),
        ("u2", "p1", "r1", 1, 2, 10485759, 0, t(A, 6)),
        ("u1", "p1", "r1", 4, 2, 0, 300, t(A, 7)),
        ("u2", "p1", "r1", 2, 2, 0, 0, t(A, 8)),
        ("u1", "p1", "r1", 1, 1, 5, 0, t(A, 9)),
    ]
    h.sql("morla_log", "INSERT INTO log_file (user_id,user_name,project_id,project_name,"
          "root_user_id,root_user_name,operation,state,size,finish_size,operation_at) VALUES " +
          ",".join("('%s','n','%s','Proj One','%s','Root One',%d,%d,%d,%d,'%s')" % r for r in files))
    h.sql("morla_log", "INSERT INTO log_package (root_user_id,root_user_name,project_id,"
          "project_name,user_id,user_name,operation,state,operation_at) VALUES "
          "('r1','Root One','p1','Proj One','u1','User One',1,2,'%s'),"
          "('r1','Root One','p1','Proj One','u2','User Two',2,2,'%s'),"
          "('r1','Root One','p1','Proj One','u1','User One',1,3,'%s')" % (t(A, 1), t(A, 2), t(A, 3)))
    h.sql("morla_log", "INSERT INTO log_task (user_id,user_name,project_id,project_name,"
          "root_user_id,root_user_name,operation,size,state,finish_at) VALUES "
          "('u1','User One','p1','Proj One','r1','Root One',1,1,2,'%s'),"
          "('u2','User Two','p1','Proj One','r1','Root One',2,1,3,'%s'),"
          "('u1','User One','p1','Proj One','r1','Root One',1,1,1,'%s')" % (t(A, 11), t(A, 12), t(A, 13)))
    h.sql("morla_log", "INSERT INTO company (id) VALUES ('c1'),('c2'),('c3')")
    h.sql("morla_log", "INSERT INTO project (id, company_id) VALUES ('p1','c1'),('p2','c2')")
    h.sql("morla_log", "INSERT INTO `user` (user_id,user_name,product_code,company_id,create_at) VALUES "
          "('n1','New One','std','c1','%s'),('n2','New Two','std','c1','%s'),"
          "('n3','New Three','pro','c2','%s'),('n4','New Four','pro','c2','%s')"
          % (t(A, 10), t(A, 30), t(A, 45), t(B, 5)))
    h.sql("morla_log", "INSERT INTO log_op (operator_id,action,company_id,operation_at) VALUES "
          "('op1','login','c1','%s'),('op1','x','c1','%s'),('op1','y','c1','%s'),"
          "('op2','login','c2','%s'),('op3','login','','%s'),('op1','login','c1','%s')"
          % (t(A, 5), t(A, 25), t(A, 55), t(A, 15), t(A, 16), t(B, 1)))
    h.set_progress(t(A))


# Paths of the description that monitoring uses; their own tests cover them
# in depth, the check below only holds the description to their answers.
OPERATIONAL = {"/metrics", "/healthz", "/readyz"}


def openapi_description():
    with open(os.path.join(h.need("MORLA_SOURCE_DIR"), "docs", "openapi.json")) as f:
        return json.load(f)


def raw_get(port, path):
    """(status, Content-Type, body text) of a GET, whatever the body is."""
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path))
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        load_fixture()
        rc = h.run_job(BIN, h.write_job_profile(cls.tmp.name))
        assert rc == 0, "statistics exit status %d" % rc
        port = h.free_port()
        cls.svc = h.Service(BIN, h.write_service_profile(cls.tmp.name, port), port)

    @classmethod
    def tearDownClass(cls):
        rc = cls.svc.stop()
        cls.tmp.cleanup()
        assert rc == 0, "orvane exit status %s" % rc

    def root(self, path, who="r1_s"):
        return self.svc.get(path, {"x-us-authtype": "1", "x-us-token": who})

    def test_progress_rows_caught_up(self):
        rows = h.sql("morla_report", "SELECT status_id,status_code,status_dt,IFNULL(status_dt_tmp,'NULL') "
                     "FROM cr_report_status ORDER BY status_id")
        self.assertEqual(rows, [["002", "OK", t(CUR), "NULL"], ["003", "OK", t(CUR), "NULL"]])

    def test_root_daily_sum_total(self):
        for tz in (-8, 0):
            local = {}
            for start, fig in ((A, R1_A), (B, R1_B)):
                d = day(start - dt.timedelta(hours=tz))
                local[d] = merge(local[d], fig) if d in local else dict(fig)
            d0 = dt.datetime.strptime(min(local), "%Y-%m-%d") - dt.timedelta(days=1)
            dates = [day(d0 + dt.timedelta(days=i)) for i in range(4)]
            status, body = self.root("/morla/api/v1/stat/root/daily?dt_start=%s&dt_end=%s&time_zone=%d"
                                     % (dates[0], dates[-1], tz))
            self.assertEqual((status, body["errno"]), (200, 0))
            got = body["morla_data_list"]
            self.assertEqual([r["dt"] for r in got], dates)
            for r in got:
                want = dict(local.get(r["dt"], ZERO))
                want.update(user_id="r1", user_name="", dt=r["dt"], project_id="", project_name="")
                self.assertEqual(r, want, "tz %d date %s" % (tz, r["dt"]))
            status, body = self.root("/morla/api/v1/stat/root/sum?dt_start=%s&dt_end=%s&time_zone=%d"
                                     % (dates[0], dates[-1], tz))
            want = merge(R1_A, R1_B)
            want.update(user_id="", user_name="", dt="", project_id="", project_name="")
            self.assertEqual((status, body), (200, {"errno": 0, "morla_data": want}))
        status, body = self.root("/morla/api/v1/stat/root/total")
        want = merge(R1_A, R1_B)
        want.update(user_id="", user_name="", dt="", project_id="", project_name="")
        self.assertEqual((status, body), (200, {"errno": 0, "morla_data": want,
                                               "dt_start": t(A), "dt_end": t(B)}))

    def test_project_with_two_users_and_user_total(self):
        # Project rows are per user: u1's and u2's overlapping up spans both count.
        status, body = self.root("/morla/api/v1/stat/project/total?project_id=p1")
        want = merge(U1_A, U2_A, U1_B)
        self.assertEqual(want["period_up"], 3000)
        want.update(user_id="", user_name="", dt="", project_id="", project_name="")
        self.assertEqual((status, body), (200, {"errno": 0, "morla_data": want,
                                               "dt_start": t(A), "dt_end": t(B)}))
        status, body = self.root("/morla/api/v1/stat/user/total", who="u1_s")
        want = merge(U1_A, U1_B)
        want.update(user_id="", user_name="", dt="", project_id="", project_name="")
        self.assertEqual((status, body), (200, {"errno": 0, "morla_data": want,
                                               "dt_start": t(A), "dt_end": t(B)}))

    def test_company_overview(self):
        # cr_overview rows carry the hour's end: hour A ends at B, hour B at CUR.
        # The overview takes a span finishing exactly at an hour's end into that
        # hour: the 7000 of the span finishing at CUR counts for hour B.
        per_hour = {  # company -> [(end of hour, cnt_n, cnt_a, size, up, down)]
            "c1": [(B, 2, 1, 2700, 3000, 3000), (CUR, 0, 1, 500, 12000, 0)],
            "c2": [(B, 1, 1, 0, 0, 4000), (CUR, 1, 0, 0, 0, 0)],
            "c3": [(B, 0, 0, 0, 0, 0), (CUR, 0, 0, 0, 0, 0)],
        }
        rows = h.sql("morla_report", "SELECT company_id,dt,cnt_n,cnt_a,size,traffic_up,traffic_down "
                     "FROM cr_overview ORDER BY company_id, dt")
        want = [[c, t(e), str(n), str(a), str(s), str(u), str(d)]
                for c in sorted(per_hour) for (e, n, a, s, u, d) in per_hour[c]]
        self.assertEqual(rows, want)
        self.assertEqual(h.sql("morla_report", "SELECT user_id,product_code,dt FROM user_info_dt ORDER BY user_id"),
                         [["n1", "std", t(B)], ["n2", "std", t(B)], ["n3", "pro", t(B)], ["n4", "pro", t(CUR)]])
        d0 = day(B - dt.timedelta(days=1))
        d2 = day(CUR + dt.timedelta(days=1))
        status, body = self.svc.get("/morla/api/v1/stat/company/sum?dt_start=%s&dt_end=%s&company_id=c1" % (d0, d2))
        self.assertEqual((status, body), (200, {"errno": 0, "over_view": {
            "cnt_n": 2, "cnt_a": 0, "size": 3200, "traffic_up": 15000, "traffic_down": 3000,
            "dt": "", "company_id": "c1"}}))
        status, body = self.svc.get("/morla/api/v1/stat/overview/sum?dt_start=%s&dt_end=%s" % (d0, d2))
        self.assertEqual((status, body), (200, {"errno": 0, "over_view": {
            "cnt_n": 4, "cnt_a": 0, "size": 3200, "traffic_up": 15000, "traffic_down": 7000,
            "dt": "", "company_id": ""}}))
        # Daily: the hours are grouped by the date of their end.
        daily = {}
        for end, n, a, s, u, d in per_hour["c1"]:
            cur = daily.setdefault(day(end), [0, 0, 0, 0, 0])
            for i, v in enumerate((n, a, s, u, d)):
                cur[i] += v
        status, body = self.svc.get("/morla/api/v1/stat/company/daily?dt_start=%s&dt_end=%s&company_id=c1" % (d0, d2))
        self.assertEqual((status, body["errno"]), (200, 0))
        dates = [day(dt.datetime.strptime(d0, "%Y-%m-%d") + dt.timedelta(days=i)) for i in range(
            (dt.datetime.strptime(d2, "%Y-%m-%d") - dt.datetime.strptime(d0, "%Y-%m-%d")).days + 1)]
        want = [dict(zip(["cnt_n", "cnt_a", "size", "traffic_up", "traffic_down"], daily.get(x, [0] * 5)),
                     dt=x, company_id="c1") for x in dates]
        self.assertEqual(body["over_view_list"], want)
        status, body2 = self.svc.get("/morla/api/v1/stat/overview/daily?dt_start=%s&dt_end=%s&company_id=c1" % (d0, d2))
        self.assertEqual(body2["over_view_list"], want)

    def test_real_time_with_ragged_ends(self):
        # From A+21:00 to now: u2's up span (finish A+25, 2000) and u1's down span
        # (finish A+41:40, 3000) from the log; hour B (5000) from the report
        # table; the span finishing at the present hour (7000) from the log.
        start = int((A + dt.timedelta(minutes=21)).replace(tzinfo=dt.timezone.utc).timestamp())
        end = int(dt.datetime.utcnow().replace(tzinfo=dt.timezone.utc).timestamp()) + 1
        status, body = self.root("/morla/api/v1/stat/root/realtime?start_at=%d&end_at=%d" % (start, end))
        self.assertEqual((status, body), (200, {"errno": 0, "real_time": {
            "traffic_up": 14000, "traffic_down": 3000, "size": 0}}))
        status, body = self.svc.get("/orvane_private/api/v1/stat/root/realtime?user_id=r2&start_at=%s&end_at=%s"
                                    % (t(A).replace(" ", "%20"), t(B).replace(" ", "%20")))
        self.assertEqual((status, body), (200, {"errno": 0, "real_time": {
            "traffic_up": 0, "traffic_down": 4000, "size": 0}}))

    def test_answers_match_openapi_description(self):
        doc = openapi_description()
        schemas = doc["components"]["schemas"]

        def check(value, schema, where):
            if "$ref" in schema:
                return check(value, schemas[schema["$ref"].split("/")[-1]], where)
            kind = schema.get("type")
            if kind == "object":
                self.assertIsInstance(value, dict, where)
                self.assertEqual(list(value), list(schema["properties"]), where)  # keys and order
                for k, sub in schema["properties"].items():
                    check(value[k], sub, where + "." + k)
            elif kind == "array":
                self.assertIsInstance(value, list, where)
                for i, item in enumerate(value):
                    check(item, schema["items"], "%s[%d]" % (where, i))
            elif kind == "integer":
                self.assertTrue(isinstance(value, int) and not isinstance(value, bool), where)
                if "enum" in schema:
                    self.assertIn(value, schema["enum"], where)
            elif kind == "string":
                self.assertIsInstance(value, str, where)

        d0, d1 = day(A - dt.timedelta(days=1)), day(CUR)
        samples = {"dt_start": d0, "dt_end": d1, "time_zone": "-8", "project_id": "p1",
                   "company_id": "c1", "user_id": "r1", "start_at": None, "end_at": None}
        # The sixteen routes; the versioned ones have tests of their own.
        v1 = {p: i for p, i in doc["paths"].items() if not p.startswith("/morla/api/v2/")}
        self.assertEqual(len(v1), 16 + len(OPERATIONAL))
        for path, item in v1.items():
            if path in OPERATIONAL:
                continue
            params = []
            for prm in item["get"]["parameters"]:
                if prm.get("in") != "query":
                    continue
                v = samples[prm["name"]]
                if prm["name"] in ("start_at", "end_at"):
                    base = A if prm["name"] == "start_at" else B
                    v = (t(base).replace(" ", "%20") if "private" in path else
                         str(int(base.replace(tzinfo=dt.timezone.utc).timestamp())))
                params.append("%s=%s" % (prm["name"], v))
            url = path + ("?" + "&".join(params) if params else "")
            status, body = self.root(url)
            self.assertIn(str(status), item["get"]["responses"], url)
            schema = item["get"]["responses"][str(status)]["content"]["application/json"]["schema"]
            check(body, schema, url)
            self.assertEqual(status, 200, url)
            bad_status, bad = self.root(path + "?dt_start=2021-02-30&dt_end=x&project_id=&company_id=")
            if str(bad_status) != "200":
                check(bad, item["get"]["responses"][str(bad_status)]["content"]["application/json"]["schema"], url)

    def test_operational_answers_match_openapi_description(self):
        # The description of /healthz, /readyz and /metrics against the real
        # answers: content type, status and, for JSON, keys in order.
        doc = openapi_description()
        status, _, _ = raw_get(self.svc.port, "/healthz")
        if status == 404:
            self.skipTest("this build of the service has no health endpoints")
        schemas = doc["components"]["schemas"]
        for path in sorted(OPERATIONAL):
            status, ctype, body = raw_get(self.svc.port, path)
            self.assertEqual(status, 200, path)
            content = doc["paths"][path]["get"]["responses"]["200"]["content"]
            json_answer = ctype.split(";")[0] == "application/json"
            self.assertEqual(list(content), ["application/json" if json_answer else ctype], path)
            if not json_answer:
                continue
            schema = content["application/json"]["schema"]
            schema = schemas[schema["$ref"].split("/")[-1]]
            value = json.loads(body)
            self.assertEqual(list(value), list(schema["properties"]), path)
            for k, sub in schema["properties"].items():
                self.assertIn(value[k], sub.get("enum", [value[k]]), path + "." + k)


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
