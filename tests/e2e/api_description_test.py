#!/usr/bin/env python3
"""The API description against the service: the versioned routes' requests
(series of every granularity across a daylight-saving change, sums, paged
breakdowns, CSV, gzip, conditional requests, refusals) and one request of
each first route go through a validating proxy (openapi_proxy.py) to a
service on hourly rows. No exchange may break the description, except the
requests made to break it, which it must flag (and the service refuse).

    python3 tests/e2e/api_description_test.py BUILD_DIR
"""
import datetime as dt
import os
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import openapi_proxy  # noqa: E402

BIN = None
FIRST = dt.datetime(2026, 10, 1)   # first hour with rows
END = dt.datetime(2026, 11, 3)     # the progress marks
V2 = "/morla/api/v2/stat/"


def t(d):
    return d.strftime("%Y-%m-%d %H:%M:%S")


def load_hours():
    root, proj, over = [], [], []
    hour, n = FIRST, 0
    while hour < END:
        root.append("('r1','%s',%d,%d,%d,%d,1)" % (t(hour), n + 1, n % 7, 0 if n % 3 else 50 + n % 9,
                                                   n + 1))
        for p, u in (("p1", "u1"), ("p2", "u2"), ("p2", "u1")):
            if n % (2 if p == "p2" else 1) == 0:
                proj.append("('%s','%s','%s',%d,%d,%d,1)" % (p, u, t(hour), n % 50, n % 11, n % 13))
        for c in ("c1", "c2"):
            over.append("('%s','%s',%d,%d,%d,%d,%d)" % (c, t(hour + dt.timedelta(hours=1)), n % 3,
                                                        n % 2, n * 10, n, n % 5))
        hour += dt.timedelta(hours=1)
        n += 1
    h.sql("morla_report", "INSERT INTO cr_data_by_root_user_hour (user_id, dt, traffic_up, "
          "max_bitrate_up, min_bitrate_up, size, file_cnt_up) VALUES " + ",".join(root))
    h.sql("morla_report", "INSERT INTO cr_data_by_project_user_hour (project_id, user_id, dt, "
          "traffic_up, traffic_down, max_bitrate_down, task_cnt_up) VALUES " + ",".join(proj))
    h.sql("morla_report", "INSERT INTO cr_overview (company_id, dt, cnt_n, cnt_a, size, "
          "traffic_up, traffic_down) VALUES " + ",".join(over))


# (target, token's root user, headers) the description must accept.
def good_requests():
    out = []
    berlin = "from=2026-10-24&to=2026-10-26&tz=Europe/Berlin"
    for subject, extra, who in (("root", "", "r1"), ("user", "", "u1"),
                                ("project", "&project_id=p2", "r1"),
                                ("company", "&company_id=c1", "r1"),
                                ("overview", "&company_id=c2", "r1"), ("overview", "", "r1")):
        for q in (berlin, berlin + "&granularity=day", "from=2026-10-25&to=2026-10-25"
                  "&tz=Europe/Berlin&granularity=hour", "from=2026-09-15&to=2026-11-02"
                  "&tz=America/New_York&granularity=month", "to=2026-10-31&from=2026-10-01"):
            out.append((V2 + subject + "/series?" + q + extra, who, {}))
        for q in (berlin, "from=2026-10-01&to=2026-11-02", "from=2026-03-29&to=2026-03-29&tz=UTC"):
            out.append((V2 + subject + "/sum?" + q + extra, who, {}))
        out.append((V2 + subject + "/series?" + berlin + extra, who, {"Accept": "text/csv"}))
        out.append((V2 + subject + "/sum?" + berlin + extra, who, {"Accept": "text/csv"}))
    hours = V2 + "root/series?from=2026-10-01&to=2026-10-31&granularity=hour&tz=Europe/Berlin"
    out += [(hours, "r1", {"Accept-Encoding": "gzip"}),
            (hours, "r1", {"Accept-Encoding": "gzip", "Accept": "text/csv"})]
    bd = V2 + "company/breakdown?company_id=c1&from=2026-10-01&to=2026-10-31"
    for q in ("&by=project", "&by=user&sort=-traffic_up&limit=1", "&by=user&sort=-traffic_up"
              "&limit=1&offset=1", "&by=project&sort=max_bitrate_down&offset=5",
              "&by=user&tz=Asia/Tokyo&limit=1000"):
        out.append((bd + q, "r1", {}))
    out.append((bd + "&by=project", "r1", {"Accept": "text/csv"}))
    # Refused by the service, yet well-formed for the description.
    out += [(V2 + "root/sum?from=2026-10-24&to=2026-10-26&tz=Asia/Kolkata", "r1", {}),
            (V2 + "root/sum?from=2026-10-24&to=2026-10-26&tz=Mars/Olympus_Mons", "r1", {}),
            (V2 + "root/series?from=2026-09-01&to=2026-10-26&granularity=hour", "r1", {}),
            (V2 + "root/sum?from=2026-10-26&to=2026-10-24", "r1", {}),
            (V2 + "company/breakdown?company_id=c1&by=project&from=2026-10-01&to=2026-10-31"
             "&sort=cnt_x", "r1", {})]
    return out


# Requests outside the description: the proxy must flag each one and the
# service refuse it with an answer the description holds.
BAD_REQUESTS = [
    V2 + "root/sum?from=2026-10-24&to=2026-10-26&colour=red",
    V2 + "root/sum?from=2026-02-30&to=2026-10-26",
    V2 + "root/series?from=2026-10-24&to=2026-10-26&granularity=week",
    V2 + "project/series?from=2026-10-24&to=2026-10-26",
    V2 + "company/breakdown?company_id=c1&by=project&from=2026-10-01&to=2026-10-31&limit=0",
    V2 + "company/breakdown?company_id=c1&by=team&from=2026-10-01&to=2026-10-31",
    V2 + "root/sum?from=2026-10-24&from=2026-10-25&to=2026-10-26",
]


def first_route_requests(doc):
    """One request per first route with every query parameter it describes."""
    start = int(dt.datetime(2026, 10, 5, tzinfo=dt.timezone.utc).timestamp())
    samples = {"dt_start": "2026-10-01", "dt_end": "2026-10-31", "time_zone": "-8",
               "project_id": "p1", "company_id": "c1", "user_id": "r1",
               "start_at": str(start), "end_at": str(start + 7200)}
    out = []
    for path, item in doc["paths"].items():
        if not path.startswith("/morla/api/v1/"):
            continue
        params = ["%s=%s" % (p["name"], samples[p["name"]])
                  for p in item["get"].get("parameters", []) if p.get("in") == "query"]
        out.append((path + ("?" + "&".join(params) if params else ""), "r1", {}))
    out.append(("/morla/api/v1/stat/root/daily?dt_start=2026-10-01&dt_end=2026-10-31&time_zone=0",
                "r1", {}))
    return out


class ApiDescription(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        h.reset_report(t(END))
        load_hours()
        h.sql("morla_log", "DELETE FROM project WHERE id IN ('p1','p2'); INSERT INTO project "
              "(id, company_id) VALUES ('p1','c1'),('p2','c1')")
        h.redis("-n", "4", "FLUSHDB")
        port = h.free_port()
        cls.svc = h.Service(BIN, h.write_service_profile(cls.tmp.name, port), port)
        cls.description = openapi_proxy.Description(
            os.path.join(h.need("MORLA_SOURCE_DIR"), "docs", "openapi.json"))
        cls.proxy = openapi_proxy.ValidatingProxy(cls.description, port)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        rc = cls.svc.stop()
        h.sql("morla_log", "DELETE FROM project WHERE id IN ('p1','p2')")
        cls.tmp.cleanup()
        assert rc == 0, "orvane exit status %s" % rc

    def get(self, target, who="r1", headers=None):
        """(status, headers, body bytes) through the proxy, and its verdict."""
        sent = {"x-us-authtype": "1", "x-us-token": who + "_s"}
        sent.update(headers or {})
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.proxy.port, target),
                                     headers=sent)
        before = len(self.proxy.exchanges)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                got = (r.status, r.headers, r.read())
        except urllib.error.HTTPError as e:
            got = (e.code, e.headers, e.read())
        self.assertEqual(len(self.proxy.exchanges), before + 1, target)
        return got, self.proxy.exchanges[-1][2]

    def test_described_requests_get_described_answers(self):
        seen = {}
        for target, who, headers in good_requests() + first_route_requests(self.description.doc):
            (status, _, _), problems = self.get(target, who, headers)
            self.assertEqual(problems, [], "%s %s" % (target, headers))
            path = target.split("?")[0]
            seen[path] = seen.get(path, set()) | {status}
        # Every route of the description answered 200 at least once, and the
        # refusals above are refusals.
        for path in self.description.doc["paths"]:
            if path.startswith("/morla/api/"):
                self.assertIn(200, seen.get(path, set()), path)
        self.assertEqual(seen[V2 + "root/sum"], {200, 400})

    def test_conditional_request_and_gzip(self):
        target = V2 + "root/series?from=2026-10-01&to=2026-10-31&granularity=hour"
        (status, headers, _), problems = self.get(target)
        self.assertEqual((status, problems), (200, []))
        tag = headers.get("ETag")
        self.assertTrue(tag, "no ETag (the progress marks are set)")
        (status, _, body), problems = self.get(target, headers={"If-None-Match": tag})
        self.assertEqual((status, body, problems), (304, b"", []))
        (status, headers, body), problems = self.get(target, headers={"Accept-Encoding": "gzip"})
        self.assertEqual((status, headers.get("Content-Encoding"), problems), (200, "gzip", []))

    def test_requests_outside_the_description_are_flagged(self):
        for target in BAD_REQUESTS:
            (status, headers, _), problems = self.get(target)
            self.assertEqual(status, 400, target)
            self.assertTrue(any(p.startswith("request:") for p in problems), target)
            self.assertEqual([p for p in problems if not p.startswith("request:")], [], target)

    def test_validator_flags_answers_that_break_the_description(self):
        # The checks themselves, on answers the service would never give.
        d = self.description
        series = V2 + "root/series?from=2026-10-24&to=2026-10-24"
        (_, _, body), _ = self.get(series)
        ok = {"content-type": "application/json; charset=utf-8"}
        self.assertEqual(d.check_answer("GET", series, 200, ok, body), [])
        for broken in (body.replace(b'"traffic_up"', b'"traffic_upp"'),
                       body.replace(b'"errno":0', b'"errno":"0"'),
                       body.replace(b',"granularity":"day"', b'')):
            self.assertNotEqual(d.check_answer("GET", series, 200, ok, broken), [], broken[:80])
        self.assertNotEqual(d.check_answer("GET", series, 201, ok, body), [])
        self.assertNotEqual(d.check_answer("GET", series, 200, {"content-type": "text/html"}, body),
                            [])
        csv_type = {"content-type": "text/csv; charset=utf-8"}
        (_, _, text), _ = self.get(series, headers={"Accept": "text/csv"})
        self.assertEqual(d.check_answer("GET", series, 200, csv_type, text), [])
        for broken in (text.replace(b"size", b"bytes"), text.replace(b"\r\n", b"\n"),
                       text.replace(b"\r\n2026", b",1\r\n2026")):
            self.assertNotEqual(d.check_answer("GET", series, 200, csv_type, broken), [], broken[:80])


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
