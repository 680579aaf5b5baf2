"""The targets each scenario's figures must meet, as (what, holds, figure)
rows. The margins hold on a loaded two-core machine; the old behaviour
misses them by seconds, not milliseconds.

- routes that do not need the slow dependency: p99 of the probes under
  FAULTS_P99 seconds (default 0.5; FAULTS_P99_CONNS, default 1, under
  1,000 connections, where the probes share two cores with the load), and
  every probe answered 200 errno 0. The goal is 0.1 s, which an unloaded
  machine meets; the defaults leave room for one shared with busy
  compilers, and still fail by far where the probes queue behind the
  fault (seconds). With Redis
  stopped, the cached routes' median instead of their p99 (the first
  request of each cool-down waits timeout_ms);
- no request waits longer than queue_timeout plus its dependency's limit
  (plus 5 s); under a slow authentication service, no longer than its
  check plus 4 s;
- within 2 s (plus 1 s) after the fault ends, an answer at normal latency,
  and no token check made for clients that had left;
- resident memory grows less than 100 MiB under 1,000 connections;
- with the cache readers' Redis connections killed, the next answer is the
  value Redis holds now, not the copy kept in the process.
"""
import measure as m
from scenarios import QUEUE_TIMEOUT

AUTH_TIMEOUT = 30
REDIS_TIMEOUT = 0.25
MARGIN = 5.0


def _le(value, limit):
    return value is not None and value == value and value <= limit


def _quick(fig, limit):
    return [("probe p99 <= %.2f s" % limit, _le(fig["probe_p99"], limit), fig["probe_p99"]),
            ("every probe answered", not fig["probe_failures"], fig["probe_failures"][:5])]


def _wait(fig, dependency_limit):
    limit = QUEUE_TIMEOUT + dependency_limit + MARGIN
    return [("max wait <= %.1f s" % limit, _le(fig["max_wait"], limit), fig["max_wait"])]


def _no_queue(fig):
    """Under a slow authentication service an authenticated request waits
    for its own check, not behind others' (the target's queue_timeout +
    auth_timeout is far above what a 10 s load can show)."""
    limit = fig["auth_delay"] + 4.0
    return [("max wait <= check + 4 s", _le(fig["max_wait"], limit), fig["max_wait"])]


def _recovered(fig):
    return [("recovery <= 3 s", _le(fig["recovery"], 3.0), fig["recovery"])]


def _no_backlog(fig):
    return [("no checks for clients that left", fig["backlog_checks"] == 0,
             fig["backlog_checks"])]


def _load_answered(fig):
    return [("load answers errno 0", fig["non2xx"] + fig["socket_errors"] == 0,
             (fig["non2xx"], fig["socket_errors"]))]


def slow_auth(fig):
    p99 = m.env_float("FAULTS_P99", 0.5)
    return (_quick(fig, p99) + _no_queue(fig) + _recovered(fig) + _no_backlog(fig)
            + _load_answered(fig))


def stuck_auth(fig):
    refused = all(a == (400, 101) for a in fig["answers"])
    return (_quick(fig, m.env_float("FAULTS_P99", 0.5))
            + [("every check refused with errno 101", refused, fig["answers"]),
               ("refused after auth_timeout", _le(AUTH_TIMEOUT - 1, fig["min_wait"]),
                fig["min_wait"]),
               ("refused by auth_timeout + 5 s", _le(fig["max_wait"], AUTH_TIMEOUT + MARGIN),
                fig["max_wait"])])


def slow_mariadb(fig, limit):
    # A request may wait `limit` to borrow a connection, 2 s (the DSN's
    # timeout) to dial one, then `limit` for its statement.
    # 500 when the statement ran out of time, 503 when the request waited
    # past queue_timeout behind such statements.
    failed = all(a in [(500, 199), (503, 199)] for a in fig["answers"])
    return (_quick(fig, m.env_float("FAULTS_P99", 0.5)) + _wait(fig, 2 * limit + 2)
            + _recovered(fig) + [("stalled queries answer errno 199", failed, fig["answers"])])


def stopped_redis(fig):
    """The routes that never use Redis keep their p99; the cached ones pay
    timeout_ms once per cool-down, so their median must stay low and no
    probe may wait for the whole stop (10 s): 3 s at most."""
    p99 = m.env_float("FAULTS_P99", 0.5)
    return ([("p99 of routes without Redis <= %.2f s" % p99, _le(fig["no_redis_p99"], p99),
              fig["no_redis_p99"]),
             ("p50 of cached routes <= %.2f s" % p99, _le(fig["cached_p50"], p99),
              fig["cached_p50"]),
             ("no probe waits over 3 s", _le(fig["probe_max"], 3.0), fig["probe_max"]),
             ("every probe answered", not fig["probe_failures"], fig["probe_failures"][:5])]
            + _wait(fig, REDIS_TIMEOUT) + _recovered(fig) + _load_answered(fig))


def thousand_connections(fig):
    # Cached answers of accepted callers are made on the socket threads: none
    # may be turned away (503) by a handler queue that fills.
    return (_quick(fig, m.env_float("FAULTS_P99_CONNS", 1.0)) + _no_queue(fig)
            + _recovered(fig) + _no_backlog(fig) + _load_answered(fig)
            + [("RSS growth < 100 MiB", _le(fig["rss_growth_mib"], 100), fig["rss_growth_mib"])])


def killed_reader(fig):
    rows = []
    for case, c in fig["cases"].items():
        rows += [("%s: answered from the copy before" % case, c["kept"] and c["status"] == 200,
                  (c["status"], c["kept"])),
                 ("%s: a tracked reader killed" % case, c["killed"] >= 1, c["killed"]),
                 ("%s: copy emptied (waited up to 30 s)" % case, c["seen"] is not None, c["seen"]),
                 ("%s: next answer is the new value" % case, c["answer"] == c["want"],
                  (c["answer"], c["want"]))]
    return rows
