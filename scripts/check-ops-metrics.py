#!/usr/bin/env python3
"""Checks the Grafana dashboards and the alert rules in deploy/ against the
metric names the service and the job export.

    scripts/check-ops-metrics.py [ROOT]

Each dashboard must parse as JSON, offer a Prometheus data-source variable
and use it everywhere (no data-source uid written into a panel); every query
of a dashboard and every rule expression may name only the metrics below,
and a metric that every exporter has (process_*, up) only with a job
matcher, so that the panel does not mix in other processes. Exits 1 with one
line per problem.
"""
import glob
import json
import os
import re
import sys

SERVICE = {
    "orvane_http_requests_total", "orvane_http_request_duration_seconds_bucket",
    "orvane_http_request_duration_seconds_sum", "orvane_http_request_duration_seconds_count",
    "orvane_cache_requests_total", "orvane_auth_requests_total", "orvane_scope_refusals_total",
    "orvane_db_pool_connections",
    "orvane_http_connections", "orvane_build_info",
    "process_start_time_seconds", "process_resident_memory_bytes",
}
JOB = {
    "statistics_last_run_timestamp_seconds", "statistics_last_run_exit_status",
    "statistics_last_run_duration_seconds", "statistics_progress_timestamp_seconds",
    "statistics_hours_computed", "statistics_hour_duration_seconds",
    "statistics_rows_read", "statistics_rows_written",
}
# Series that Prometheus and the blackbox exporter make about a target.
SCRAPE = {"up", "probe_success"}
# Names that other exporters give their own series as well.
SHARED = {"process_start_time_seconds", "process_resident_memory_bytes", "up"}

KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "and", "or",
            "unless", "bool", "offset", "inf", "nan"}
DS_VARIABLES = {"${datasource}", "$datasource"}


def metric_names(expr):
    """The metric names an expression selects (functions and labels left out)."""
    e = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)        # string literals
    e = re.sub(r"\$\{[^}]*\}|\$\w+", "", e)              # dashboard variables
    e = re.sub(r"\{[^}]*\}", "", e)                      # label matchers
    e = re.sub(r"\[[^\]]*\]", "", e)                     # ranges
    e = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", "", e)
    e = re.sub(r"\b\d+(\.\d+)?([eE][-+]?\d+)?\b", "", e)  # numbers
    names = set()
    for m in re.finditer(r"[A-Za-z_:][A-Za-z0-9_:]*", e):
        if e[m.end():].lstrip().startswith("("):
            continue                                     # a function call
        if m.group(0).lower() not in KEYWORDS:
            names.add(m.group(0))
    return names


def unscoped_shared(expr):
    """Shared metric names selected without a job matcher."""
    e = re.sub(r"\$\{[^}]*\}|\$\w+", "", expr)
    out = []
    for m in re.finditer(r"\b(%s)\b(\{[^}]*\})?" % "|".join(sorted(SHARED)), e):
        if e[m.end():].lstrip().startswith("("):
            continue
        if not re.search(r"\bjob\s*=", m.group(2) or ""):
            out.append(m.group(1))
    return out


def walk(node, path="$"):
    """(path, dict) for every object in a JSON tree."""
    if isinstance(node, dict):
        yield path, node
        for k, v in node.items():
            yield from walk(v, "%s.%s" % (path, k))
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from walk(v, "%s[%d]" % (path, i))


def check_dashboard(path, problems):
    try:
        with open(path) as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        problems.append("%s: %s" % (path, e))
        return
    variables = doc.get("templating", {}).get("list", [])
    if not any(v.get("type") == "datasource" and v.get("query") == "prometheus" for v in variables):
        problems.append("%s: no Prometheus data-source variable" % path)
    exprs = 0
    for where, obj in walk(doc):
        ds = obj.get("datasource")
        if isinstance(ds, str) or (isinstance(ds, dict) and ds.get("uid") not in DS_VARIABLES):
            problems.append("%s: %s: data source %r is not the variable" % (path, where, ds))
        if isinstance(obj.get("expr"), str):
            exprs += 1
            for name in sorted(metric_names(obj["expr"]) - SERVICE - JOB):
                problems.append("%s: %s: unknown metric %s" % (path, where, name))
            for name in unscoped_shared(obj["expr"]):
                problems.append("%s: %s: %s without a job matcher" % (path, where, name))
    if exprs == 0:
        problems.append("%s: no queries" % path)


def rule_expressions(path):
    """(line number, expression) of each rule; expressions inline or as a block."""
    with open(path) as f:
        lines = f.read().split("\n")
    out = []
    for i, line in enumerate(lines):
        m = re.match(r"^(\s*)(?:- )?expr:\s*(.*)$", line)
        if not m:
            continue
        text = m.group(2)
        if text in ("|", ">", "|-", ">-"):
            indent = len(m.group(1))
            block = []
            for nxt in lines[i + 1:]:
                if nxt.strip() and len(nxt) - len(nxt.lstrip()) <= indent:
                    break
                block.append(nxt.strip())
            text = " ".join(block)
        out.append((i + 1, text))
    return out


def check_rules(path, problems):
    exprs = rule_expressions(path)
    if not exprs:
        problems.append("%s: no rule expressions" % path)
    for line, expr in exprs:
        for name in sorted(metric_names(expr) - SERVICE - JOB - SCRAPE):
            problems.append("%s:%d: unknown metric %s" % (path, line, name))
        for name in unscoped_shared(expr):
            problems.append("%s:%d: %s without a job matcher" % (path, line, name))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    dashboards = sorted(glob.glob(os.path.join(root, "deploy", "grafana", "*.json")))
    rules = sorted(p for p in glob.glob(os.path.join(root, "deploy", "prometheus", "*.yml"))
                   if not p.endswith("_test.yml"))
    problems = []
    if not dashboards or not rules:
        problems.append("no dashboards or no rule files under %s/deploy" % root)
    for path in dashboards:
        check_dashboard(path, problems)
    for path in rules:
        check_rules(path, problems)
    for p in problems:
        print(p)
    print("check-ops-metrics: %d dashboard(s), %d rule file(s), %d problem(s)"
          % (len(dashboards), len(rules), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
