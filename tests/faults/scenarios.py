"""The fault scenarios: each starts the service with a slow, stalled or
overloaded dependency, measures what clients see during the fault and after
it ends, and returns its figures (a dict). The targets are checked apart
(checks.py), so that the same run gives both the test and the table of
bench/faults_compare.sh.

Common figures: probe_p50/probe_p99/probe_max (seconds, the routes that do
not need the slow dependency), probe_failures, rps (answers/s of the load),
max_wait (the longest any measured request waited for its answer; None when
one got no answer in the client's limit), rss_growth_mib, recovery (seconds
after the fault ended until the service answered at its normal latency;
None when it did not within 30 s), backlog_checks (token checks made for
clients that had already left), statuses (the load's answers by status),
auth_delay (seconds per token check), log
(the service's warn and error lines, counted). The killed-reader scenario
has figures of its own (see killed_reader).
"""
import collections
import json
import os
import re
import time

import harness as h
import measure as m
from stand_ins import AuthStub, DelayProxy, PrivateRedis

D0, D1 = "2021-03-01", "2021-03-31"
CALLER = {"x-us-authtype": "1", "x-us-token": "u3_faults"}
INDEX = ("index", "/index.html", None)
# The overview of all companies is never cached: it always needs MariaDB.
OVERVIEW = ("overview", "/morla/api/v1/stat/overview/sum?dt_start=%s&dt_end=%s" % (D0, D1),
            CALLER)
COMPANY = ("company", "/morla/api/v1/stat/company/sum?dt_start=%s&dt_end=%s&company_id=c1"
           % (D0, D1), CALLER)
PRIVATE = ("private", "/orvane_private/api/v1/stat/root/realtime?user_id=u3"
           "&start_at=2021-03-01%2008:00:00&end_at=2021-03-01%2009:00:00", CALLER)
ROOT_SUM = "/morla/api/v1/stat/root/sum?dt_start=%s&dt_end=%s" % (D0, D1)
CACHED = ("cached", ROOT_SUM, CALLER)
# With auth_mode on, only these two never ask the authentication service
# (the overview and company routes check the caller too).
NO_TOKEN = [INDEX, PRIVATE]
THREADS = 4
QUEUE_TIMEOUT = 10


def uncached_sum(i, first="2020-01-01"):
    """The i-th of 700 root sums from `first` (the cache is flushed at each
    start): a cache miss, so a query."""
    return "/morla/api/v1/stat/root/sum?dt_start=%s&dt_end=2021-03-%02d&time_zone=%d" % (
        first, 1 + i % 28, i // 28 % 25 - 12)


def prepare_data():
    h.sql("morla_report", "DELETE FROM cr_data_by_root_user_hour WHERE user_id = 'u3';\n"
          "INSERT INTO cr_data_by_root_user_hour (user_id, dt, traffic_up, traffic_down) "
          "SELECT 'u3', '2021-03-01 00:00:00' + INTERVAL seq HOUR, 1000 + seq, 2000 + seq "
          "FROM seq_0_to_743;")
    h.set_progress("2021-03-01 00:00:00")


class Run:
    """One service under one profile; ends it, and each stand-in, on exit."""

    def __init__(self, ctx, name):
        self.ctx, self.port = ctx, h.free_port()
        self.workdir = os.path.join(ctx.workdir, name)
        os.makedirs(self.workdir, exist_ok=True)
        self.svc = None
        self.stand_ins = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.svc:
            self.svc.stop()
        for s in reversed(self.stand_ins):
            s.stop()

    def log_summary(self):
        """The service's warn and error lines so far, counted by their start
        (the token checks' own lines apart): what to read when a target
        was missed."""
        counts = collections.Counter()
        with open(os.path.join(self.workdir, "orvane.log"), errors="replace") as f:
            for line in f:
                if line.startswith(("WARN", "ERROR", "FATAL")) and "鉴权类型" not in line:
                    counts[line[:100].rstrip()] += 1
        return counts.most_common(8)

    def own(self, stand_in):
        self.stand_ins.append(stand_in)
        return stand_in

    def start(self, warm, **profile):
        """Starts the service (profile: see write_profile) and asks each of
        the routes `warm` once, so that their answers are cached."""
        path = write_profile(self.workdir, self.port, self.ctx.legacy, **profile)
        h.redis("-n", "4", "FLUSHDB")
        self.svc = h.Service(self.ctx.orvane_dir, path, self.port)
        for _, target, headers in warm:
            m.get(self.port, target, headers)
        return self.svc.proc.pid


def write_profile(workdir, port, legacy, auth_url=None, dsn_tail="", proxy_port=None,
                  redis_url=None, max_open_conns=8):
    """A service profile; `legacy` leaves out the keys the old build lacks."""
    props = h.write_log_properties(workdir, "orvane")
    sections = {
        "orvane": {"auth_mode": "true" if auth_url else "false", "log_file": props},
        "http": {"addr": "127.0.0.1:%d" % port, "threads": THREADS,
                 "queue_timeout": QUEUE_TIMEOUT},
        "url": {"url_get_project_list": "http://127.0.0.1:9/x",
                "url_get_unfinished_task_traffic": "http://127.0.0.1:9/x",
                "url_auth_morla": auth_url or "http://127.0.0.1:9/auth"},
        "redis": {"url": redis_url or h.need("MORLA_REDIS_URL"), "max_idles": 8},
    }
    for db, env in [("db_log", "MORLA_DSN_LOG"), ("db_report", "MORLA_DSN_REPORT"),
                    ("db_user", "MORLA_DSN_USER")]:
        dsn = h.need(env)
        if proxy_port and db != "db_user":
            dsn = dsn.replace("(127.0.0.1:%s)" % h.need("MORLA_MYSQL_PORT"),
                              "(127.0.0.1:%d)" % proxy_port)
        sections[db] = {"url": dsn + dsn_tail, "max_life_time": 3600,
                        "max_open_conns": max_open_conns, "max_idle_conns": max_open_conns}
    if legacy:
        del sections["http"]["queue_timeout"]
    path = os.path.join(workdir, "orvane.ini")
    with open(path, "w") as f:
        for sec, keys in sections.items():
            f.write("[%s]\n" % sec)
            for k, v in keys.items():
                f.write("%s = %s\n" % (k, v))
            f.write("\n")
    return path


def probe_figures(probes, names=None):
    lat = probes.latencies(names)
    return {"probe_p50": m.percentile(lat, 50), "probe_p99": m.percentile(lat, 99),
            "probe_max": max(lat) if lat else float("nan"), "probes": len(lat),
            "probe_failures": probes.failures()}


def wrk_figures(w):
    return {"rps": w["rps"], "load_p50": w["p50"], "load_p99": w["p99"],
            "max_wait": w["max"] if w["timeouts"] == 0 else None, "non2xx": w["non2xx"],
            "statuses": w["statuses"], "socket_errors": w["errors"] + w["timeouts"]}


def after_load(run, stub, ended, delay):
    """Recovery of the authenticated route once the load ended, then the
    token checks the stub still reads from `delay` + 1 s after the end to 2 s
    later: checks for clients that had left, or still owed to them."""
    recovery = m.recovery(run.port, ROOT_SUM, CALLER, delay + 0.5, since=ended)
    time.sleep(max(0.0, ended + delay + 1 - time.monotonic()))
    first = stub.requests()
    time.sleep(2)
    return {"recovery": recovery, "backlog_checks": stub.requests() - first}


def slow_auth(ctx, delay=2.0, conns=64, seconds=10):
    """Authentication at 2 s per call, 64 connections on an authenticated
    route for 10 s; then the load ends."""
    with Run(ctx, "auth2s") as run:
        stub = run.own(AuthStub(ctx.auth_stub, int(delay * 1000)))
        run.start([PRIVATE], auth_url=stub.url)
        with m.Probes(run.port, NO_TOKEN) as probes:
            w = m.Wrk(run.port, ROOT_SUM, conns, seconds, CALLER).result()
            after = after_load(run, stub, w["ended"], delay)
        return dict(probe_figures(probes), **wrk_figures(w), **after, auth_delay=delay,
                    log=run.log_summary())


def stuck_auth(ctx, watchers=16):
    """Authentication answering after 35 s, auth_timeout at its default (30):
    16 callers at once are refused (errno 101) after 30 s, while the routes
    without a token answer."""
    with Run(ctx, "auth35s") as run:
        stub = run.own(AuthStub(ctx.auth_stub, 35000))
        run.start([PRIVATE], auth_url=stub.url)
        with m.Probes(run.port, NO_TOKEN, gap=0.1) as probes:
            answers = m.watch(run.port, [ROOT_SUM] * watchers, CALLER,
                              timeout=QUEUE_TIMEOUT + 30 + 5)
        return dict(probe_figures(probes), **watch_figures(answers), log=run.log_summary())


def watch_figures(answers):
    waits = [a[2] for a in answers]
    answered = [a for a in answers if a[0]]
    return {"answers": [a[:2] for a in answers], "min_wait": min(waits),
            "max_wait": max(waits) if len(answered) == len(answers) else None,
            "rps": len(answered) / max(waits)}


def slow_mariadb(ctx, limit=3):
    """MariaDB behind a proxy: each chunk held 200 ms for 4 s, then stalled
    while 16 callers ask for answers in no cache; 8 connections keep asking
    for such answers all along. readTimeout is `limit` seconds, and each pool
    has 2 connections for the 4 handler threads, so that requests also wait
    to borrow one."""
    with Run(ctx, "mariadb") as run:
        proxy = run.own(DelayProxy(int(h.need("MORLA_MYSQL_PORT"))))
        run.start([COMPANY, CACHED], proxy_port=proxy.port, max_open_conns=2,
                  dsn_tail="?timeout=2s&readTimeout=%ds&writeTimeout=%ds" % (limit, limit))
        script = os.path.join(run.workdir, "uncached.lua")
        with open(script, "w") as f:
            f.write(UNCACHED_LUA % ", ".join('"%s"' % uncached_sum(i) for i in range(600)))
        with m.Probes(run.port, [INDEX, COMPANY, CACHED]) as probes:
            load = m.Wrk(run.port, "/", 8, 60, CALLER, script)
            proxy.delay(200)
            time.sleep(4)
            proxy.stall()
            answers = m.watch(run.port, [uncached_sum(i, "2020-01-02") for i in range(16)], CALLER,
                              timeout=QUEUE_TIMEOUT + 2 * limit + 20)
            proxy.resume()
            recovery = m.recovery(run.port, uncached_sum(0, "2020-01-03"), CALLER, 0.25)
            w = load.stop()
        fig = dict(probe_figures(probes), **wrk_figures(w))
        watched = watch_figures(answers)
        fig["answers"] = watched["answers"]
        fig["max_wait"] = None if None in (fig["max_wait"], watched["max_wait"]) else max(
            fig["max_wait"], watched["max_wait"])
        fig["recovery"] = recovery
        fig["log"] = run.log_summary()
        return fig


UNCACHED_LUA = """
local paths = {%s}
local i = 0
request = function()
  i = i + 1
  return wrk.format("GET", paths[(i %% #paths) + 1])
end
"""


def stopped_redis(ctx, seconds=10):
    """A private Redis stopped (SIGSTOP) for 10 s under 16 connections on a
    cached route, then resumed."""
    with Run(ctx, "redis") as run:
        redis = run.own(PrivateRedis(run.workdir, h.free_port()))
        run.start([OVERVIEW, COMPANY, PRIVATE, CACHED], redis_url=redis.url)
        routes = [INDEX, OVERVIEW, COMPANY, PRIVATE, CACHED]
        with m.Probes(run.port, routes) as probes:
            load = m.Wrk(run.port, ROOT_SUM, 16, 60, CALLER)
            redis.pause()
            time.sleep(seconds)
            redis.resume()
            recovery = m.recovery(run.port, ROOT_SUM, CALLER, 0.25)
            w = load.stop()
        fig = dict(probe_figures(probes), **wrk_figures(w))
        # Only the first request of a cool-down waits for Redis (timeout_ms);
        # the others, and the routes that never use Redis, do not.
        fig["no_redis_p99"] = m.percentile(probes.latencies(["index", "overview"]), 99)
        fig["cached_p50"] = m.percentile(probes.latencies(["company", "private", "cached"]), 50)
        fig["recovery"] = recovery
        fig["log"] = run.log_summary()
        return fig


def thousand_connections(ctx, delay=0.5, seconds=10):
    """1,000 connections for 10 s on an authenticated route whose token
    check takes 0.5 s; then the load ends."""
    with Run(ctx, "conns1000") as run:
        stub = run.own(AuthStub(ctx.auth_stub, int(delay * 1000)))
        pid = run.start([PRIVATE, CACHED], auth_url=stub.url)
        with m.RssSampler(pid) as rss, m.Probes(run.port, NO_TOKEN) as probes:
            w = m.Wrk(run.port, ROOT_SUM, 1000, seconds, CALLER, timeout=30).result()
            after = after_load(run, stub, w["ended"], delay)
        return dict(probe_figures(probes), **wrk_figures(w), **after,
                    rss_growth_mib=rss.growth_mib(), auth_delay=delay, log=run.log_summary())


def _redis_stat(name):
    m_ = re.search(r"^%s:(\d+)" % name, h.redis("INFO", "stats"), re.M)
    return int(m_.group(1)) if m_ else -1


def _kept_in_copy(run, limit=30.0):
    """Asks the cached route until it is answered from the service's own
    copy: Redis then counts no hit for the answer. False when that does not
    happen within `limit` seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        before = _redis_stat("keyspace_hits")
        run.svc.get(ROOT_SUM, CALLER)
        if _redis_stat("keyspace_hits") == before:
            return True
        time.sleep(0.05)
    return False


def _traffic_up(answer):
    return answer.get("morla_data", {}).get("traffic_up")


def _emptied_lines(run):
    with open(os.path.join(run.workdir, "orvane.log"), errors="replace") as f:
        return sum("local copy emptied" in line for line in f)


def killed_reader(ctx):
    """The service's in-process copy of cached answers after the Redis
    connections of its cache readers were killed (CLIENT KILL of every
    client whose invalidations are redirected, i.e. every tracked reader).
    Redis sends no invalidation for keys read on a connection it no longer
    has, so, with the root sum kept in the copy and its readers killed:
    "changed": its cached value is rewritten in Redis (KEEPTTL);
    "flushed": its MariaDB rows change, then the cache database is flushed.
    The next answer must be the new one. Figures per case: killed (readers
    killed), kept (the answer came from the copy before), seen (seconds
    until the service logged that it emptied its copy; None: not within
    30 s), answer and want (traffic_up of the next answer, and of the new
    value)."""
    cases = {}
    with Run(ctx, "reader") as run:
        run.start([])
        for case in ("changed", "flushed"):
            h.redis("-n", "4", "FLUSHDB")
            status, first = run.svc.get(ROOT_SUM, CALLER)
            fig = {"status": status, "kept": _kept_in_copy(run)}
            readers = [line.split()[0][3:] for line in h.redis("CLIENT", "LIST").splitlines()
                       if re.search(r" redir=\d", line)]
            logged = _emptied_lines(run)
            for rid in readers:
                h.redis("CLIENT", "KILL", "ID", rid)
            fig["killed"] = len(readers)
            start = time.monotonic()
            if case == "changed":
                key = h.redis("-n", "4", "--scan", "--pattern", "qx_*").split()[0]
                value = json.loads(h.redis("-n", "4", "GET", key))
                value["traffic_up"] = value["traffic_up"] * 10 + 7
                h.redis("-n", "4", "SET", key, json.dumps(value, separators=(",", ":")),
                        "KEEPTTL")
                fig["want"] = value["traffic_up"]
            else:
                h.sql("morla_report", "UPDATE cr_data_by_root_user_hour SET traffic_up = "
                      "traffic_up + 1 WHERE user_id = 'u3' AND dt = '2021-03-01 00:00:00'")
                h.redis("-n", "4", "FLUSHDB")
                fig["want"] = _traffic_up(first) + 1
            fig["seen"] = None
            while time.monotonic() - start < 30:
                if _emptied_lines(run) > logged:
                    fig["seen"] = round(time.monotonic() - start, 3)
                    break
                time.sleep(0.01)
            _, answer = run.svc.get(ROOT_SUM, CALLER)
            fig["answer"] = _traffic_up(answer)
            if case == "flushed":
                h.sql("morla_report", "UPDATE cr_data_by_root_user_hour SET traffic_up = "
                      "traffic_up - 1 WHERE user_id = 'u3' AND dt = '2021-03-01 00:00:00'")
            cases[case] = fig
        return {"cases": cases, "log": run.log_summary()}
