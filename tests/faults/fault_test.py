#!/usr/bin/env python3
"""Fault tests of the query service: a dependency made slow (not down), or
too many clients, while the routes that do not need it must stay quick.

1. authentication at 2 s per call, 64 connections on an authenticated route;
2. authentication answering after 35 s, with auth_timeout at its default;
3. MariaDB behind a proxy that delays every chunk, then stalls;
4. Redis stopped with SIGSTOP;
5. 1,000 connections on an authenticated route with 0.5 s token checks;
6. the cache readers' Redis connections killed while the service keeps a
   cached answer in its own memory, then the value changed behind it.
The targets are in checks.py; about two minutes in all.

    python3 tests/faults/fault_test.py BUILD_DIR
    python3 tests/faults/fault_test.py BUILD_DIR --figures [ORVANE_BUILD_DIR [--legacy]]

--figures runs every scenario once and prints one JSON line of figures and
checks per scenario, for bench/faults_compare.sh; ORVANE_BUILD_DIR names the
build whose orvane runs (default BUILD_DIR; auth_stub comes from BUILD_DIR),
--legacy leaves the profile keys an older build lacks out.
"""
import functools
import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import checks  # noqa: E402
import harness as h  # noqa: E402
import scenarios as s  # noqa: E402

MARIADB_LIMIT = 3

SCENARIOS = [
    ("auth 2 s, 64 conns", s.slow_auth, checks.slow_auth),
    ("auth 35 s, 16 callers", s.stuck_auth, checks.stuck_auth),
    ("MariaDB delayed, stalled", functools.partial(s.slow_mariadb, limit=MARIADB_LIMIT),
     functools.partial(checks.slow_mariadb, limit=MARIADB_LIMIT)),
    ("Redis SIGSTOP 10 s", s.stopped_redis, checks.stopped_redis),
    ("1,000 conns, auth 0.5 s", s.thousand_connections, checks.thousand_connections),
    ("cache readers killed", s.killed_reader, checks.killed_reader),
]


class Context:
    def __init__(self, build_dir, orvane_dir, legacy, workdir):
        self.auth_stub = os.path.join(build_dir, "bench", "auth_stub")
        self.orvane_dir = orvane_dir
        self.legacy = legacy
        self.workdir = workdir


CTX = None


class Faults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s.prepare_data()

    def run_scenario(self, index):
        name, scenario, check = SCENARIOS[index]
        fig = scenario(CTX)
        print("\n%s: %s" % (name, json.dumps(fig, default=str)), file=sys.stderr)
        for what, holds, figure in check(fig):
            self.assertTrue(holds, "%s: %s (%s)" % (name, what, figure))

    def test_1_slow_authentication(self):
        self.run_scenario(0)

    def test_2_stuck_authentication_default_limit(self):
        self.run_scenario(1)

    def test_3_mariadb_delayed_then_stalled(self):
        self.run_scenario(2)

    def test_4_redis_stopped(self):
        self.run_scenario(3)

    def test_5_thousand_connections(self):
        self.run_scenario(4)

    def test_6_cache_readers_killed(self):
        self.run_scenario(5)


def figures():
    s.prepare_data()
    for name, scenario, check in SCENARIOS:
        fig = scenario(CTX)
        fig["checks"] = [(what, holds) for what, holds, _ in check(fig)]
        print(json.dumps({"scenario": name, **fig}, default=str), flush=True)


def main():
    global CTX
    build = os.path.abspath(sys.argv.pop(1))
    with tempfile.TemporaryDirectory() as workdir:
        if len(sys.argv) > 1 and sys.argv[1] == "--figures":
            args = sys.argv[2:]
            legacy = "--legacy" in args
            dirs = [a for a in args if a != "--legacy"]
            CTX = Context(build, os.path.abspath(dirs[0]) if dirs else build, legacy, workdir)
            figures()
        else:
            CTX = Context(build, build, False, workdir)
            unittest.main(verbosity=2)


if __name__ == "__main__":
    h.need("MORLA_SOURCE_DIR")
    main()
