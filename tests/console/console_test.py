#!/usr/bin/env python3
"""The console in a real browser: Debian's chromium, driven headless by
puppeteer-core (pinned in package.json / package-lock.json, installed with
`npm ci` into the build directory; it never downloads a browser), against a
real orvane with authentication on and a small fixture in the harness's
MariaDB. The checks themselves are in browser_test.mjs.

    python3 tests/console/console_test.py BUILD_DIR
    python3 tests/console/console_test.py BUILD_DIR --screenshot BASE_URL TOKEN OUT.png
    python3 tests/console/console_test.py BUILD_DIR --bench
    python3 tests/console/console_test.py BUILD_DIR --pictures OUT.png

--screenshot saves OUT.png (light scheme) and OUT-dark.png of a running
console; --bench runs bench/console_bench.mjs against the fixture instead of
the checks; --pictures takes those two pictures of two weeks of made-up
figures (PICTURE_WEEKS), the second compared with the first.

Exits 77 (skipped) with a message when chromium is absent.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness as h  # noqa: E402

CHROMIUM = os.environ.get("MORLA_CHROMIUM", "/usr/bin/chromium")
GOOD, BAD = "cr1_good", "cr1_refused"
GIB, MIB = 1 << 30, 1 << 20

# Root user cr1, project cp1 and companies cc1, cc2 in May 2019 and the
# week before (the compared period): dates no other test uses. Hours are UTC
# (per-user rows: start of the hour; overview rows: end of the hour).
ROOT_ROWS = [  # dt, traffic_up, traffic_down, period_up
    ("2019-04-25 08:00:00", 3 * GIB, 0, 60),
    ("2019-04-30 23:00:00", 256 * MIB, 2000, 7200),
    ("2019-05-01 10:00:00", GIB, 1000, 3600),
    ("2019-05-02 10:00:00", 2 * GIB, 0, 25),
    ("2019-05-04 23:00:00", 512 * MIB, 24, 100),
]
PROJECT_ROWS = [("2019-04-29 10:00:00", 50), ("2019-05-01 10:00:00", 100),
                ("2019-05-03 10:00:00", 200)]  # dt, size
OVERVIEW_ROWS = [  # company, dt, cnt_n, traffic_up, traffic_down
    ("cc1", "2019-04-26 11:00:00", 4, 400, 5),
    ("cc1", "2019-05-01 11:00:00", 2, 300, 10),
    ("cc1", "2019-05-03 11:00:00", 1, 200, 20),
    ("cc2", "2019-05-02 11:00:00", 5, 100, 900),
]
FIXTURE = {
    "good": GOOD, "bad": BAD, "start": "2019-05-01", "end": "2019-05-07", "days": 7,
    "prev_start": "2019-04-24", "prev_end": "2019-04-30",
    "project": "cp1", "project_end": "2019-05-03", "project_days": 3,
    "companies": ["cc1", "cc2"],
    # What the page must show for the root user's range sum.
    "sum_traffic_up_text": "3.50 GiB", "sum_traffic_down_text": "1.00 KiB",
    "sum_period_up_text": "1:02:05",
}


# Two weeks of June 2019 for the pictures: a weekly rhythm with some noise.
PICTURE_VIEW = {"start": "2019-06-08", "end": "2019-06-14", "tz": "0"}


def picture_rows():
    rows = []
    for day in range(1, 15):
        weekday = (day + 4) % 7  # 2019-06-01 was a Saturday
        base = (0.45 if weekday >= 5 else 1.0) * (1.25 if day > 7 else 1.0)
        for hour in (3, 9, 14, 20):
            noise = ((day * 7919 + hour * 104729) % 97) / 97.0
            up = int(GIB * base * (0.6 + 0.8 * noise))
            rows.append(("2019-06-%02d %02d:00:00" % (day, hour), up, up // 3,
                         int(1800 * base * (0.5 + noise))))
    return rows


def load_fixture(extra_root_rows=()):
    q = lambda v: "'%s'" % v  # noqa: E731 (fixed texts of this file only)
    lines = ["DELETE FROM cr_data_by_root_user_hour WHERE user_id = 'cr1';",
             "DELETE FROM cr_data_by_project_user_hour WHERE project_id = 'cp1';",
             "DELETE FROM cr_overview WHERE company_id IN ('cc1', 'cc2') "
             "OR dt BETWEEN '2019-04-22' AND '2019-05-09';"]
    for dt, up, down, period in list(ROOT_ROWS) + list(extra_root_rows):
        lines.append("INSERT INTO cr_data_by_root_user_hour (user_id, dt, traffic_up, traffic_down,"
                     " period_up, size) VALUES ('cr1', %s, %d, %d, %d, %d);"
                     % (q(dt), up, down, period, up))
    for dt, size in PROJECT_ROWS:
        lines.append("INSERT INTO cr_data_by_project_user_hour (user_id, project_id, dt, size)"
                     " VALUES ('cu1', 'cp1', %s, %d);" % (q(dt), size))
    for company, dt, cnt_n, up, down in OVERVIEW_ROWS:
        lines.append("INSERT INTO cr_overview (company_id, dt, cnt_n, traffic_up, traffic_down)"
                     " VALUES (%s, %s, %d, %d, %d);" % (q(company), q(dt), cnt_n, up, down))
    h.sql("morla_report", "\n".join(lines))
    # Project cp1 belongs to company cc1 (the company's project table).
    h.sql("morla_log", "INSERT INTO project (id, company_id) VALUES ('cp1', 'cc1') "
                       "ON DUPLICATE KEY UPDATE company_id = 'cc1';")
    # The real-time route needs the hourly progress row.
    if not h.sql("morla_report", "SELECT 1 FROM cr_report_status WHERE status_id = '002'"):
        h.set_progress("2019-05-01 00:00:00")
    # Answers cached by an earlier run of this test would hide a changed fixture.
    for pattern in ("qx_r?__*cr1*", "qx_p?__*cp1*", "qx_o?__2019-0[45]-*"):
        keys = h.redis("-n", "4", "--scan", "--pattern", pattern).split()
        if keys:
            h.redis("-n", "4", "DEL", *keys)


class AuthStandIn(http.server.BaseHTTPRequestHandler):
    """Accepts the token GOOD, refuses every other one ({"ret":0})."""
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        ok = self.headers.get("x-us-token") == GOOD and self.headers.get("x-us-authtype") == "1"
        body = json.dumps({"errno": 0, "ret": 1 if ok else 0}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def npm_ci(workdir):
    """puppeteer-core as pinned by the lock file, in workdir/node_modules."""
    os.makedirs(workdir, exist_ok=True)
    lock = os.path.join(HERE, "package-lock.json")
    stamp = os.path.join(workdir, "node_modules", ".lock-copy")
    if os.path.exists(stamp) and open(stamp).read() == open(lock).read():
        return
    for name in ("package.json", "package-lock.json"):
        shutil.copy(os.path.join(HERE, name), workdir)
    env = dict(os.environ, npm_config_cache=os.path.join(workdir, "npm-cache"),
               npm_config_update_notifier="false", npm_config_fund="false",
               npm_config_audit="false", PUPPETEER_SKIP_DOWNLOAD="1")
    subprocess.run(["npm", "ci", "--ignore-scripts", "--no-progress"], cwd=workdir, env=env,
                   check=True, timeout=300, stdout=subprocess.DEVNULL)
    shutil.copy(lock, stamp)


def screenshot(workdir, base, token, out, env=None):
    """The root user's last three days (or CONSOLE_SCREENSHOT_VIEW) in the
    console at base, compared with the days before, saved as out and as
    out-dark.png."""
    env = dict(env or os.environ, CONSOLE_BASE=base, CONSOLE_TOKEN=token,
               CONSOLE_SCREENSHOT=os.path.abspath(out), CHROMIUM=CHROMIUM)
    return subprocess.run(["node", os.path.join(workdir, "browser_test.mjs")], env=env,
                          timeout=120).returncode


def main():
    args = sys.argv[1:]
    bench = args[1:] == ["--bench"]
    pictures = args[2] if len(args) == 3 and args[1] == "--pictures" else None
    if not (len(args) == 1 or bench or pictures or
            (len(args) == 5 and args[1] == "--screenshot")):
        raise SystemExit("usage: console_test.py BUILD_DIR "
                         "[--screenshot BASE_URL TOKEN OUT.png | --bench | --pictures OUT.png]")
    bin_dir = os.path.abspath(args[0])
    if not os.access(CHROMIUM, os.X_OK):
        print("console_test: SKIPPED: no chromium at %s (apt-get install chromium)" % CHROMIUM)
        return 77
    workdir = os.path.join(bin_dir, "console-test")
    npm_ci(workdir)
    shutil.copy(os.path.join(HERE, "browser_test.mjs"), workdir)
    shutil.copy(os.path.join(HERE, "..", "..", "bench", "console_bench.mjs"), workdir)
    if len(args) == 5:
        return screenshot(workdir, *args[2:])
    load_fixture(picture_rows() if pictures else ())

    auth = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AuthStandIn)
    threading.Thread(target=auth.serve_forever, daemon=True).start()
    tmp = tempfile.mkdtemp(prefix="console-test-")
    port = h.free_port()
    profile = h.write_service_profile(tmp, port, auth_mode="true")
    with open(profile) as f:
        text = f.read().replace("http://127.0.0.1:9/auth",
                                "http://127.0.0.1:%d/auth" % auth.server_address[1])
    # cr1 reads the fixture's two companies and their sum: an operator.
    text = text.replace("[orvane]\n", "[orvane]\noperators = cr1\n", 1)
    with open(profile, "w") as f:
        f.write(text)
    service = h.Service(bin_dir, profile, port)
    status = 1
    try:
        base = "http://127.0.0.1:%d" % port
        if pictures:
            env = dict(os.environ, CONSOLE_SCREENSHOT_VIEW=json.dumps(PICTURE_VIEW))
            status = screenshot(workdir, base, GOOD, pictures, env)
        else:
            env = dict(os.environ, CONSOLE_BASE=base,
                       CONSOLE_FIXTURE=json.dumps(FIXTURE), CHROMIUM=CHROMIUM)
            script = "console_bench.mjs" if bench else "browser_test.mjs"
            status = subprocess.run(["node", os.path.join(workdir, script)], env=env,
                                    timeout=300 if bench else 150).returncode
    finally:
        service.stop()
        auth.shutdown()
    if status != 0:
        print("console_test: the service's log is in %s" % tmp)
        return 1
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
