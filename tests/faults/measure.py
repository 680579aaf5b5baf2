"""What the fault tests measure, as a client and an operator would see it:

- Probes: one GET at a time, each on a fresh connection, round the routes
  that must stay quick, until stopped; their latencies by route.
- Wrk: a load of many keep-alive connections for a fixed time (wrk), with
  answers/s, p50/p99/max latency, non-2xx answers and socket errors.
- watch(): a batch of concurrent GETs started together, each with its wait
  and its answer (or None when none came within the client's limit).
- RssSampler: the service's VmRSS, sampled every half second.
- recovery(): seconds until a GET is sent that answers errno 0 within a
  latency bound.
Every wait is bounded. FAULTS_TRACE=1 prints each recovery probe.
"""
import concurrent.futures
import http.client
import json
import os
import re
import resource
import signal
import subprocess
import tempfile
import threading
import time

import harness as h  # tests/e2e, on the path of the driver


def get(port, path, headers=None, timeout=15):
    """(status, errno or None, seconds); status 0 when no answer came in time."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        rsp = conn.getresponse()
        body = rsp.read()
        try:
            errno = json.loads(body.decode()).get("errno")
        except ValueError:
            errno = None
        return rsp.status, errno, time.monotonic() - start
    except OSError:
        return 0, None, time.monotonic() - start
    finally:
        conn.close()


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    rank = max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[rank]


class _Background:
    """Runs self._run on a thread between __enter__ and __exit__; _run ends
    when self._stop is set."""

    def __init__(self):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class Probes(_Background):
    """routes: [(name, path, headers)]; one probe every `gap` seconds."""

    def __init__(self, port, routes, gap=0.05, timeout=15):
        self.port, self.routes, self.gap, self.timeout = port, routes, gap, timeout
        self.results = {name: [] for name, _, _ in routes}  # name -> [(status, errno, s)]
        super().__init__()

    def _run(self):
        i = 0
        while not self._stop.is_set():
            name, path, headers = self.routes[i % len(self.routes)]
            self.results[name].append(get(self.port, path, headers, self.timeout))
            i += 1
            self._stop.wait(self.gap)

    def latencies(self, names=None):
        return [r[2] for n, rs in self.results.items() if names is None or n in names for r in rs]

    def failures(self):
        """Probes that got no answer or an answer other than 200 errno 0."""
        return [(n, r) for n, rs in self.results.items() for r in rs if r[:2] != (200, 0)]


def _seconds(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    return float(m.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[m.group(2)]


def _raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


STATUSES_LUA = """
local all_threads = {}
function setup(thread) table.insert(all_threads, thread) end
statuses = {}
function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end
function done(summary, latency, requests)
  local sum = {}
  for _, t in ipairs(all_threads) do
    for s, n in pairs(t:get("statuses")) do sum[s] = (sum[s] or 0) + n end
  end
  local parts = {}
  for s, n in pairs(sum) do table.insert(parts, s .. "=" .. n) end
  table.sort(parts)
  io.write("statuses: " .. table.concat(parts, " ") .. "\\n")
end
"""


class Wrk:
    """wrk for `seconds` at `conns` connections on path (or on the paths a Lua
    script picks); started by the constructor, figures from result()."""

    def __init__(self, port, path, conns, seconds, headers=None, script=None, timeout=60):
        cmd = ["wrk", "-t2", "-c%d" % conns, "-d%ds" % seconds, "--latency",
               "--timeout", "%ds" % timeout]
        for k, v in (headers or {}).items():
            cmd += ["-H", "%s: %s" % (k, v)]
        # The answers are counted by status as well (STATUSES_LUA, after the
        # caller's script): "non-2xx" alone does not say what went wrong.
        body = ""
        if script:
            with open(script) as f:
                body = f.read()
        with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
            f.write(body + STATUSES_LUA)
            self.script = f.name
        cmd += ["-s", self.script]
        cmd.append("http://127.0.0.1:%d%s" % (port, path))
        self.limit = seconds + 30
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, preexec_fn=_raise_nofile)

    def stop(self):
        """Ends the load now (wrk still reports) and returns result()."""
        self.proc.send_signal(signal.SIGINT)
        return self.result()

    def result(self):
        """Waits for the end of the load; "ended" is when it ended (monotonic)."""
        try:
            out, _ = self.proc.communicate(timeout=self.limit)
        finally:
            if os.path.exists(self.script):
                os.unlink(self.script)
        ended = time.monotonic()
        statuses = re.search(r"^statuses:(.*)$", out, re.M)
        lat = re.search(r"Latency\s+(\S+)\s+(\S+)\s+(\S+)", out)
        dist = dict(re.findall(r"^\s+(50|99)%\s+(\S+)\s*$", out, re.M))
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                           out)
        return {
            "out": out,
            "ended": ended,
            "answers": int(re.search(r"(\d+) requests in", out).group(1)),
            "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "p50": _seconds(dist["50"]) if "50" in dist else float("nan"),
            "p99": _seconds(dist["99"]) if "99" in dist else float("nan"),
            "max": _seconds(lat.group(3)) if lat else float("nan"),
            "non2xx": int(non2xx.group(1)) if non2xx else 0,
            "statuses": {s: int(n) for s, n in (p.split("=") for p in statuses.group(1).split())}
            if statuses else {},
            "timeouts": int(errors.group(4)) if errors else 0,
            "errors": sum(map(int, errors.groups()[:3])) if errors else 0,
        }


def watch(port, paths, headers=None, timeout=45):
    """GETs of every path at once; [(status, errno, seconds)] in order."""
    with concurrent.futures.ThreadPoolExecutor(len(paths)) as pool:
        return list(pool.map(lambda p: get(port, p, headers, timeout), paths))


class RssSampler(_Background):
    def __init__(self, pid):
        self.pid = pid
        self.start = h.rss_kib(pid)
        self.peak = self.start
        super().__init__()

    def _run(self):
        while not self._stop.wait(0.5):
            self.peak = max(self.peak, h.rss_kib(self.pid))

    def growth_mib(self):
        return (self.peak - self.start) / 1024.0


def recovery(port, path, headers, bound, limit=30, since=None):
    """Seconds from `since` (default now) to the start of the first GET of
    path that answers 200 errno 0 within `bound` seconds (the route's normal
    latency); None when none did within `limit`."""
    since = time.monotonic() if since is None else since
    while time.monotonic() - since < limit:
        sent = time.monotonic()
        status, errno, took = get(port, path, headers, timeout=bound + 1)
        if os.environ.get("FAULTS_TRACE"):
            print("recovery probe at %.3f: %s %s %.3f" % (sent - since, status, errno, took))
        if (status, errno) == (200, 0) and took <= bound:
            return max(0.0, sent - since)
        time.sleep(0.05)
    return None


def env_float(name, default):
    return float(os.environ.get(name, default))
