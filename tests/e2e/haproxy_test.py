#!/usr/bin/env python3
"""The shipped balancer configuration (deploy/haproxy.cfg) against two real
instances: which routes go through, what the health check takes out, and
whether the time limits let the service answer a slow request itself.

haproxy runs in the foreground from the shipped file (its global section
replaced by a private stats socket, addresses set to this test's ports). Both
instances use a Redis of the test's own, which can be stopped with SIGSTOP;
instance 2 reaches MariaDB through tests/faults/delay_proxy.py, which can
stall; the authentication service is a stand-in here that can stall too.

    python3 tests/e2e/haproxy_test.py BUILD_DIR
"""
import http.client
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "faults"))
import harness as h  # noqa: E402
import stand_ins  # noqa: E402

BIN = None
TOKEN = {"x-us-authtype": "1", "x-us-token": "r1_s"}
PUBLIC = ["/morla/api/v1/stat/overview/daily", "/morla/api/v1/stat/overview/sum",
          "/morla/api/v1/stat/root/daily", "/morla/api/v1/stat/root/sum",
          "/morla/api/v1/stat/root/total", "/morla/api/v1/stat/root/realtime",
          "/morla/api/v1/stat/project/daily", "/morla/api/v1/stat/project/sum",
          "/morla/api/v1/stat/project/total", "/morla/api/v1/stat/user/daily",
          "/morla/api/v1/stat/user/sum", "/morla/api/v1/stat/user/total",
          "/morla/api/v1/stat/company/daily", "/morla/api/v1/stat/company/sum", "/index.html",
          "/morla/api/v2/stat/root/series", "/morla/api/v2/stat/company/breakdown",
          "/morla/api/v2/stat/overview/sum"]
REFUSED = ["/metrics", "/healthz", "/readyz", "/readyz?x=1",
           "/orvane_private/api/v1/stat/root/realtime?user_id=1&start_at=0",
           "/morla/api/v1/stat/root/sum/../../../../metrics",
           "/morla/api/v2/stat/root/series/../../../../../metrics", "/nothing"]


def source(*parts):
    return os.path.join(h.need("MORLA_SOURCE_DIR"), *parts)


def seconds(text):
    """A haproxy or DSN duration ("65s", "10s", "500ms") in seconds."""
    m = re.fullmatch(r"(\d+)(ms|s|m)?", text)
    return int(m.group(1)) * {"ms": 0.001, "s": 1, "m": 60, None: 0.001}[m.group(2)]


def sample_limits():
    """The service's own limits in the sample profile, seconds: queue_timeout
    (commented default), auth_timeout, and readTimeout of the report DSN."""
    with open(source("config", "orvane.ini")) as f:
        ini = f.read()
    queue = int(re.search(r"(?m)^;?queue_timeout = (\d+)$", ini).group(1))
    auth = int(re.search(r"(?m)^auth_timeout = (\d+)$", ini).group(1))
    report = re.search(r"(?ms)^\[db_report\]\nurl = (\S+)$", ini).group(1)
    read = seconds(re.search(r"readTimeout=(\w+)", report).group(1))
    return queue, auth, read


class AuthStandIn:
    """Accepts every token ("ret":1) at once, or holds each check while stalled."""

    def __init__(self):
        self.flowing = threading.Event()
        self.flowing.set()
        flowing = self.flowing

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                flowing.wait(timeout=120)
                body = b'{"ret":1}'
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:  # the service gave up on a held check
                    self.close_connection = True

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d/auth" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.flowing.set()
        self.server.shutdown()
        self.server.server_close()


def profile(workdir, port, mysql_port, redis_url, auth_url, read_timeout):
    """An instance's profile: the sample's limits, this test's servers."""
    props = h.write_log_properties(workdir, "orvane")
    limits = "?readTimeout=%ds&writeTimeout=%ds" % (read_timeout, read_timeout)
    dsn = "%s:%s@tcp(127.0.0.1:%d)/" % (h.need("MORLA_MYSQL_USER"), h.need("MORLA_MYSQL_PASSWORD"),
                                        mysql_port)
    path = os.path.join(workdir, "orvane.ini")
    with open(path, "w") as f:
        f.write("[orvane]\nauth_mode = true\nlog_file = %s\n\n" % props)
        f.write("[http]\naddr = 127.0.0.1:%d\n\n" % port)
        f.write("[url]\nurl_get_project_list = http://127.0.0.1:9/x\n"
                "url_get_unfinished_task_traffic = http://127.0.0.1:9/x\n"
                "url_auth_morla = %s\n\n" % auth_url)
        for section, db in (("db_log", "morla_log"), ("db_report", "morla_report"),
                            ("db_user", "morla_user")):
            f.write("[%s]\nurl = %s%s%s\nmax_open_conns = 8\nmax_idle_conns = 4\n\n"
                    % (section, dsn, db, limits))
        f.write("[redis]\nurl = %s\ntimeout_ms = 250\n" % redis_url)
    return path


TOKEN_LIMIT_ACL = r"(?m)^(    acl token_over_limit sc_http_req_rate\(0,per_token\) gt )(\d+)$"
TOKEN_LIMIT_VAR = r"(?m)^(    http-request set-var\(txn.token_limit\) int\()(\d+)\)$"
CLIENT_LIMIT_ACL = r"(?m)^(    acl client_over_limit sc_http_req_rate\(1,per_client\) gt )(\d+)$"
CLIENT_LIMIT_VAR = r"(?m)^(    http-request set-var\(txn.client_limit\) int\()(\d+)\)$"
# The limits in this test: low enough to reach in a moment, above what the
# other tests send with TOKEN (per token) and in all (per address). Their
# window is TEST_WINDOW seconds instead of the shipped 10, so that a loaded
# machine, which may take longer than 10 s to send a test's requests, still
# sends them within one window (test_6 sends from an address of its own).
TEST_TOKEN_LIMIT = 60
TEST_CLIENT_LIMIT = 300
TEST_WINDOW = 300
WINDOW_FORMS = ((r"http_req_rate\(10s\)", "http_req_rate(%ds)" % TEST_WINDOW, 2),
                (r"(?m)^(    stick-table .*) expire 60s ", r"\g<1> expire %ds " % (2 * TEST_WINDOW), 2),
                (r";w=10\"", ";w=%d\"" % TEST_WINDOW, 2),
                (r";t=10\"", ";t=%d\"" % TEST_WINDOW, 2),
                (r"hdr Retry-After 10$", "hdr Retry-After %d" % TEST_WINDOW, 1))


def proxy_config(port, servers, stats):
    """deploy/haproxy.cfg with a foreground global section, a stats socket,
    this test's ports and its per-token limit."""
    with open(source("deploy", "haproxy.cfg")) as f:
        cfg = f.read()
    for pattern, limit, tail in ((TOKEN_LIMIT_ACL, TEST_TOKEN_LIMIT, ""),
                                 (TOKEN_LIMIT_VAR, TEST_TOKEN_LIMIT, ")"),
                                 (CLIENT_LIMIT_ACL, TEST_CLIENT_LIMIT, ""),
                                 (CLIENT_LIMIT_VAR, TEST_CLIENT_LIMIT, ")")):
        cfg, n = re.subn(pattern, r"\g<1>%d%s" % (limit, tail), cfg)
        assert n == 1, "no %s in deploy/haproxy.cfg" % pattern
    for pattern, replacement, count in WINDOW_FORMS:
        cfg, n = re.subn(pattern, replacement, cfg, flags=re.M)
        assert n == count, "%d of %s in deploy/haproxy.cfg" % (n, pattern)
    cfg = re.sub(r"(?ms)^global\n.*?(?=^defaults)",
                 "global\n    maxconn 4096\n    stats socket %s mode 600 level admin\n\n" % stats,
                 cfg)
    cfg, n = re.subn(r"(?m)^    bind :8080$", "    bind 127.0.0.1:%d" % port, cfg)
    assert n == 1, "no public bind :8080 in deploy/haproxy.cfg"
    for i, p in enumerate(servers, 1):
        cfg, n = re.subn(r"(?m)^(    server orvane%d) \S+" % i, r"\g<1> 127.0.0.1:%d" % p, cfg)
        assert n == 1, "no server line orvane%d in deploy/haproxy.cfg" % i
    return cfg


def rate_fields(value):
    """{"policy": {"param": int}} of a RateLimit or RateLimit-Policy field."""
    out = {}
    for item in value.split(","):
        name, *params = item.strip().split(";")
        out[json.loads(name)] = {k: int(v) for k, v in (p.split("=") for p in params)}
    return out


def fetch(port, path, headers=None, timeout=120):
    """Status, Content-Type and body of one GET."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.getheader("Content-Type", ""), r.read()
    finally:
        conn.close()


class Balancer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.stops = []
        try:
            cls.start_all()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_all(cls):
        _, _, read = sample_limits()
        cls.auth = AuthStandIn()
        cls.stops.append(cls.auth.stop)
        cls.redis = stand_ins.PrivateRedis(cls.tmp.name, h.free_port())
        cls.stops.append(cls.redis.stop)
        cls.mysql2 = stand_ins.DelayProxy(int(h.need("MORLA_MYSQL_PORT")))
        cls.stops.append(cls.mysql2.stop)
        cls.ports = [h.free_port(), h.free_port()]
        for i, mysql_port in enumerate([int(h.need("MORLA_MYSQL_PORT")), cls.mysql2.port]):
            d = tempfile.mkdtemp(dir=cls.tmp.name, prefix="orvane%d-" % (i + 1))
            svc = h.Service(BIN, profile(d, cls.ports[i], mysql_port, cls.redis.url, cls.auth.url,
                                         read), cls.ports[i])
            cls.stops.append(svc.stop)
        cls.port = h.free_port()
        cls.stats = os.path.join(cls.tmp.name, "haproxy.sock")
        cfg = os.path.join(cls.tmp.name, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(proxy_config(cls.port, cls.ports, cls.stats))
        err = open(os.path.join(cls.tmp.name, "haproxy.err"), "w")
        proxy = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=subprocess.DEVNULL,
                                 stderr=err)
        cls.stops.append(lambda: (proxy.terminate(), proxy.wait(timeout=10), err.close()))
        cls.wait_states({"orvane1": "UP", "orvane2": "UP"}, 20)

    @classmethod
    def tearDownClass(cls):
        for stop in reversed(cls.stops):
            try:
                stop()
            except Exception as e:  # keep stopping the others
                print("teardown: %s" % e, file=sys.stderr)
        cls.stops = []
        cls.tmp.cleanup()

    @classmethod
    def admin(cls, command):
        """The answer of haproxy's stats socket to one command."""
        out = b""
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(cls.stats)
            s.sendall(command.encode() + b"\n")
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        return out.decode()

    @classmethod
    def stat_rows(cls):
        lines = cls.admin("show stat").splitlines()
        cols = lines[0].lstrip("# ").split(",")
        return [dict(zip(cols, line.split(","))) for line in lines[1:] if line]

    @classmethod
    def states(cls):
        """Server name -> "UP" or "DOWN" (transitions count as where they go)."""
        lines = cls.admin("show stat").splitlines()
        cols = lines[0].lstrip("# ").split(",")
        result = {}
        for line in lines[1:]:
            row = dict(zip(cols, line.split(",")))
            if row.get("pxname") == "orvane" and row.get("svname", "").startswith("orvane"):
                result[row["svname"]] = row["status"].split()[0]
        return result

    @classmethod
    def wait_states(cls, want, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                got = cls.states()
            except OSError:  # haproxy still starting
                got = {}
            if all(got.get(k) == v for k, v in want.items()):
                return
            time.sleep(0.2)
        raise AssertionError("servers %s, expected %s" % (cls.states(), want))

    def test_1_only_public_routes_go_through(self):
        for path in PUBLIC:
            with self.subTest(path=path):
                status, ctype, body = fetch(self.port, path, TOKEN)
                self.assertTrue(ctype.startswith("application/json"), (status, ctype, body))
                json.loads(body)
        for path in REFUSED:
            with self.subTest(path=path):
                status, ctype, body = fetch(self.port, path)
                self.assertEqual(status, 404, body)
                self.assertFalse(ctype.startswith("application/json"), (ctype, body))
        # The console's page goes through; its unknown paths are the service's 404.
        status, ctype, _ = fetch(self.port, "/console/")
        self.assertEqual((status, ctype.split(";")[0]), (200, "text/html"))
        self.assertEqual(fetch(self.port, "/console/../metrics")[0], 404)
        # The instances do serve the refused ones to a direct caller.
        for path, want in (("/healthz", 200), ("/metrics", 200), ("/readyz", 200)):
            self.assertEqual(fetch(self.ports[0], path)[0], want, path)

    def test_2_redis_stopped_keeps_both_instances_in(self):
        self.redis.pause()
        try:
            # Two failed checks would take an instance out within ~2 s; watch
            # for 5 s, while the cache is off and /readyz says so.
            deadline = time.time() + 5
            while time.time() < deadline:
                self.assertEqual(self.states(), {"orvane1": "UP", "orvane2": "UP"})
                time.sleep(0.5)
            status, _, body = fetch(self.ports[0], "/readyz")
            self.assertEqual(status, 503, body)
            self.assertEqual(json.loads(body)["mysql"], "ok")
            for i in range(4):  # both instances answer from MariaDB alone
                status, _, body = fetch(self.port, "/morla/api/v1/stat/root/total", TOKEN)
                self.assertEqual((status, json.loads(body)["errno"]), (200, 0), body)
        finally:
            self.redis.resume()

    def test_3_mariadb_unreachable_takes_the_instance_out(self):
        self.mysql2.stall()
        try:
            # Requests already sent to instance 2 get the service's own answer
            # after readTimeout, not the balancer's.
            answers = []

            def ask(n):
                path = "/morla/api/v1/stat/root/daily?dt_start=2020-01-%02d&dt_end=2020-02-01" \
                       "&time_zone=0" % (n + 1)
                answers.append(fetch(self.port, path, TOKEN))

            askers = [threading.Thread(target=ask, args=(n,)) for n in range(2)]
            for t in askers:
                t.start()
            self.wait_states({"orvane2": "DOWN", "orvane1": "UP"}, 6)
            for t in askers:
                t.join(timeout=30)
            codes = sorted((s, json.loads(b)["errno"]) for s, _, b in answers)
            self.assertEqual(codes, [(200, 0), (500, 199)])
            for _ in range(4):  # everything goes to instance 1 meanwhile
                self.assertEqual(fetch(self.port, "/morla/api/v1/stat/root/total", TOKEN)[0], 200)
        finally:
            self.mysql2.resume()
        self.wait_states({"orvane1": "UP", "orvane2": "UP"}, 10)

    def test_4_time_limits_leave_the_answer_to_the_service(self):
        queue, auth, read = sample_limits()
        with open(source("deploy", "haproxy.cfg")) as f:
            cfg = f.read()
        server = seconds(re.search(r"(?m)^    timeout server (\S+)$", cfg).group(1))
        client = seconds(re.search(r"(?m)^    timeout client (\S+)$", cfg).group(1))
        self.assertGreater(server, queue + auth + 2 * read)
        self.assertGreaterEqual(client, server)
        # A token check that hangs: the service refuses the caller after
        # auth_timeout, and that answer reaches the client.
        self.auth.flowing.clear()
        try:
            started = time.time()
            status, _, body = fetch(self.port, "/morla/api/v1/stat/root/total", TOKEN)
            took = time.time() - started
        finally:
            self.auth.flowing.set()
        self.assertNotEqual(status, 504, body)
        self.assertEqual(json.loads(body)["errno"], 101, body)
        self.assertGreater(took, auth - 1)

    def test_5_a_token_over_its_limit_gets_429_while_another_passes(self):
        with open(source("deploy", "haproxy.cfg")) as f:
            shipped = int(re.search(TOKEN_LIMIT_ACL, f.read()).group(2))
        self.assertGreaterEqual(shipped, 500, "at least 50 requests/s per token, shipped")
        flood = {"x-us-authtype": "1", "x-us-token": "rl1_flood"}
        calm = {"x-us-authtype": "1", "x-us-token": "rl2_calm"}

        def rejected():
            return sum(int(r["hrsp_4xx"] or 0) for r in self.stat_rows()
                       if r["pxname"] == "rate_limited" and r["svname"] == "BACKEND")

        before = rejected()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        flooded, calm_answers = [], []
        try:
            for i in range(TEST_TOKEN_LIMIT + 30):
                conn.request("GET", "/morla/api/v1/stat/root/total", headers=flood)
                r = conn.getresponse()
                flooded.append((r.status, r.getheader("Retry-After"), r.read()))
                if i % 10 == 0:
                    status, _, body = fetch(self.port, "/morla/api/v1/stat/root/total", calm)
                    calm_answers.append((status, json.loads(body)["errno"]))
        finally:
            conn.close()
        # The first TEST_TOKEN_LIMIT within the window reach an instance; the rest
        # are answered by haproxy.
        self.assertEqual([s for s, _, _ in flooded[:TEST_TOKEN_LIMIT]],
                         [200] * TEST_TOKEN_LIMIT, flooded[:TEST_TOKEN_LIMIT])
        for status, retry_after, body in flooded[TEST_TOKEN_LIMIT:]:
            self.assertEqual(status, 429, body)
            self.assertGreater(int(retry_after), 0)
        self.assertEqual(calm_answers, [(200, 0)] * len(calm_answers))
        self.assertEqual(rejected() - before, 30)
        # The table holds hashes only: neither token appears in it.
        table = self.admin("show table per_token")
        self.assertIn("http_req_rate", table)
        for token in ("rl1_flood", "rl2_calm"):
            self.assertNotIn(token, table)
            self.assertNotIn(token.encode().hex().upper(), table.upper())

    def test_5b_shipped_limits_agree_with_the_fields_they_announce(self):
        with open(source("deploy", "haproxy.cfg")) as f:
            cfg = f.read()
        for acl, var in ((TOKEN_LIMIT_ACL, TOKEN_LIMIT_VAR), (CLIENT_LIMIT_ACL, CLIENT_LIMIT_VAR)):
            self.assertEqual(re.search(acl, cfg).group(2), re.search(var, cfg).group(2))
        # Every answer carries the fields, a refused path too.
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            for path, headers, policies in (("/index.html", {}, {"address"}),
                                            ("/metrics", {}, {"address"}),
                                            ("/index.html", TOKEN, {"address", "token"})):
                conn.request("GET", path, headers=headers)
                r = conn.getresponse()
                r.read()
                policy = rate_fields(r.getheader("RateLimit-Policy"))
                left = rate_fields(r.getheader("RateLimit"))
                self.assertEqual(set(policy), policies, (path, headers))
                self.assertEqual(set(left), policies)
                self.assertEqual(policy["address"], {"q": TEST_CLIENT_LIMIT, "w": TEST_WINDOW})
                self.assertLess(left["address"]["r"], TEST_CLIENT_LIMIT)
                self.assertEqual(left["address"]["t"], TEST_WINDOW)
                if "token" in policy:
                    self.assertEqual(policy["token"], {"q": TEST_TOKEN_LIMIT, "w": TEST_WINDOW})
        finally:
            conn.close()

    def test_6_a_new_token_per_request_meets_the_address_limit(self):
        # Made-up tokens: each names a root user, so each is checked. From
        # an address that no other test uses, so only these count.
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                          source_address=("127.0.0.6", 0))
        answers = []
        try:
            for i in range(2 * TEST_CLIENT_LIMIT):
                conn.request("GET", "/morla/api/v1/stat/root/total",
                             headers={"x-us-authtype": "1", "x-us-token": "made%d_up" % i})
                r = conn.getresponse()
                answers.append((r.status, r.getheader("Retry-After"),
                                r.getheader("RateLimit"), r.read()))
                if r.status == 429:
                    break
        finally:
            conn.close()
        passed = [a for a in answers if a[0] == 200]
        self.assertLessEqual(len(passed), TEST_CLIENT_LIMIT)
        self.assertGreater(len(passed), 0)
        status, retry_after, left, _ = answers[-1]
        self.assertEqual(status, 429, answers[-1])
        self.assertGreater(int(retry_after), 0)
        self.assertEqual(rate_fields(left)["address"]["r"], 0)
        for status, _, left, body in answers:
            self.assertEqual(set(rate_fields(left)), {"address", "token"}, body)

    def test_7_a_token_naming_no_root_user_is_refused_by_the_instance(self):
        # The stand-in accepts every token; the instance never asks it.
        for headers in ({"x-us-authtype": "3", "x-us-token": "r1_s"},
                        {"x-us-authtype": "1", "x-us-token": "r1"},
                        {"x-us-authtype": "1", "x-us-token": "_s"}):
            status, _, body = fetch(self.ports[0], "/morla/api/v1/stat/root/total", headers)
            self.assertEqual((status, json.loads(body)), (400, {"errno": 101}), headers)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    BIN = sys.argv.pop(1)
    unittest.main()
