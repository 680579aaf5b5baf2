"""Shared pieces of the end-to-end tests: the harness's servers (from the
environment that scripts/test-env.sh writes), profiles, and the two programs."""
import json
import os
import socket
import subprocess
import threading
import time
import urllib.request

ENV = os.environ


def need(name):
    v = ENV.get(name)
    if not v:
        raise SystemExit("missing %s: source the env.sh of scripts/test-env.sh" % name)
    return v


def sql(db, text):
    """Runs SQL as root through the harness socket; returns rows of text cells."""
    out = subprocess.run(
        ["mariadb", "--no-defaults", "--socket=" + need("MORLA_MYSQL_SOCKET"), "-uroot",
         "-N", "-B", db],
        input=text, capture_output=True, text=True, check=True).stdout
    return [line.split("\t") for line in out.splitlines() if line != ""]


def set_progress(first_hour):
    """Creates or resets the progress rows "002" and "003" at first_hour."""
    with open(os.path.join(need("MORLA_SOURCE_DIR"), "schema", "progress.sql")) as f:
        sql("morla_report", "SET @first_hour='%s';\n%s" % (first_hour, f.read()))


# The job's report tables, each with the columns that order its rows uniquely.
REPORT_TABLES = {
    "cr_data_by_root_user_hour": "user_id, dt",
    "cr_data_by_project_user_hour": "project_id, user_id, dt",
    "cr_overview": "company_id, dt",
    "user_info_dt": "user_id, dt",
}

# The job's rollups of those tables and their covered spans.
ROLLUP_TABLES = ["cr_rollup_span", "cr_rollup_root_user", "cr_rollup_project", "cr_rollup_user",
                 "cr_rollup_company", "cr_rollup_overview"]


def reset_report(first_hour):
    """Empties the report tables and sets both progress rows to first_hour."""
    for t in REPORT_TABLES:
        sql("morla_report", "TRUNCATE TABLE %s" % t)
    sql("morla_report", "TRUNCATE TABLE cr_report_status; TRUNCATE TABLE cr_source_fingerprint; "
        "TRUNCATE TABLE cr_source_watch; TRUNCATE TABLE cr_hourly_detail")
    for t in ROLLUP_TABLES:
        sql("morla_report", "TRUNCATE TABLE %s" % t)
    set_progress(first_hour)


def progress_rows():
    return sql("morla_report", "SELECT status_id,status_code,status_dt,"
               "IFNULL(status_dt_tmp,'NULL') FROM cr_report_status ORDER BY status_id")


def report_snapshot(tables=REPORT_TABLES):
    """The rows of each report table (every column but the id, in the order
    tables names) and the progress rows: equal snapshots, equal reports."""
    snap = {}
    for t, order in tables.items():
        cols = [r[0] for r in sql(
            "information_schema", "SELECT column_name FROM columns WHERE table_schema="
            "'morla_report' AND table_name='%s' AND column_name<>'id' ORDER BY ordinal_position" % t)]
        snap[t] = sql("morla_report", "SELECT %s FROM %s ORDER BY %s" % (",".join(cols), t, order))
    snap["status"] = progress_rows()
    return snap


def redis(*args):
    return subprocess.run(
        ["redis-cli", "-p", need("MORLA_REDIS_PORT"), "-a", need("MORLA_REDIS_PASSWORD"),
         "--no-auth-warning"] + list(args), capture_output=True, text=True, check=True).stdout


def rss_kib(pid):
    """Resident size of a process in KiB (VmRSS), 0 when not shown."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def common_sections():
    return """
[db_log]
url = {log}
max_life_time = 3600
max_open_conns = 16
max_idle_conns = 8

[db_report]
url = {report}
max_life_time = 3600
max_open_conns = 16
max_idle_conns = 8

[db_user]
url = {user}
max_life_time = 3600
max_open_conns = 2
max_idle_conns = 1

[redis]
url = {redis}
max_idles = 4
idle_timeout = 240
""".format(log=need("MORLA_DSN_LOG"), report=need("MORLA_DSN_REPORT"),
           user=need("MORLA_DSN_USER"), redis=need("MORLA_REDIS_URL"))


def write_log_properties(workdir, name):
    """A logging configuration writing info and up to <workdir>/<name>.log."""
    props = os.path.join(workdir, name + "-log4cplus.properties")
    with open(props, "w") as f:
        f.write("log4cplus.rootLogger=INFO, FILE\n"
                "log4cplus.appender.FILE=log4cplus::FileAppender\n"
                "log4cplus.appender.FILE.File=%s\n"
                "log4cplus.appender.FILE.layout=log4cplus::PatternLayout\n"
                "log4cplus.appender.FILE.layout.ConversionPattern=%%-5p %%m%%n\n"
                % os.path.join(workdir, name + ".log"))
    return props


def write_job_profile(workdir):
    props = write_log_properties(workdir, "job")
    path = os.path.join(workdir, "statistics.ini")
    with open(path, "w") as f:
        f.write("[morla_statistics]\ndebug_mode = false\npid_file = %s\nlog_file = %s\n"
                % (os.path.join(workdir, "statistics.pid"), props))
        f.write(common_sections())
    return path


def write_service_profile(workdir, port, auth_mode="false"):
    props = write_log_properties(workdir, "orvane")
    path = os.path.join(workdir, "orvane.ini")
    with open(path, "w") as f:
        f.write("[orvane]\nauth_mode = %s\nlog_file = %s\n\n" % (auth_mode, props))
        f.write("[http]\naddr = 127.0.0.1:%d\n\n" % port)
        f.write("[url]\nurl_get_project_list = http://127.0.0.1:9/x\n"
                "url_get_unfinished_task_traffic = http://127.0.0.1:9/x\n"
                "url_auth_morla = http://127.0.0.1:9/auth\n")
        f.write(common_sections())
    return path


def run_job(bin_dir, profile, timeout=600):
    return subprocess.run([os.path.join(bin_dir, "statistics", "statistics"), "-type", "2",
                           "-config", profile], capture_output=True, text=True,
                          timeout=timeout).returncode


class Service:
    def __init__(self, bin_dir, profile, port):
        self.port = port
        self.proc = subprocess.Popen([os.path.join(bin_dir, "orvane", "orvane"), "-config", profile],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                self.get("/index.html")
                return
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise SystemExit("orvane did not come up")

    def get(self, path, headers=None):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path),
                                     headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, json.loads(r.read().decode())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read().decode())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self.proc.returncode


class RedisProxy:
    """A TCP proxy on loopback to the harness's Redis. Each chunk from a client
    goes through client_chunk first: True passes it on, False closes that
    connection both ways (the chunk is not passed on)."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def client_chunk(self, data):
        return True

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", int(need("MORLA_REDIS_PORT"))))
            threading.Thread(target=self.pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, False), daemon=True).start()

    def pump(self, src, dst, from_client):
        try:
            while True:
                data = src.recv(65536)
                if not data or (from_client and not self.client_chunk(data)):
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.listener.close()
