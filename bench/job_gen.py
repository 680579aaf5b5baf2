#!/usr/bin/env python3
"""Synthetic platform rows for one hour of the statistics job.

Writes tab-separated files for log_task_hour, log_file, log_package, log_task,
log_op, user, company and project into OUT_DIR, ready for LOAD DATA LOCAL
INFILE. Every row of the log tables lies inside the hour; spans start and
finish inside it. Root users own projects, users work in several projects,
every operation and state occurs.

  job_gen.py OUT_DIR "2026-12-15 10:00:00" ROWS_PER_TABLE [SEED]
"""
import os
import random
import sys
from datetime import datetime, timedelta

out, hour, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
rnd = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 7)
start = datetime.strptime(hour, "%Y-%m-%d %H:%M:%S")
os.makedirs(out, exist_ok=True)

N_COMPANY, N_ROOT, N_PROJECT, N_USER, N_OPERATOR = 2000, 5000, 20000, 50000, 5000
companies = [f"c{i:05d}" for i in range(N_COMPANY)]
roots = [(f"r{i:05d}", f"root user {i}", companies[i % N_COMPANY]) for i in range(N_ROOT)]
projects = []  # (id, name, root index)
for i in range(N_PROJECT):
    ri = rnd.randrange(N_ROOT)
    projects.append((f"p{i:06d}", f"project {i}", ri))
users = [(f"u{i:06d}", f"user {i}") for i in range(N_USER)]
# Each user works in one to three projects.
work = [(u, rnd.randrange(N_PROJECT)) for u in range(N_USER) for _ in range(rnd.randint(1, 3))]

def ts(sec):
    return (start + timedelta(seconds=sec)).strftime("%Y-%m-%d %H:%M:%S")

# Timestamps are formatted once; rows pick from the table.
stamps = [ts(s) for s in range(3600)]

def who():
    u, p = work[rnd.randrange(len(work))]
    pid, pname, ri = projects[p]
    rid, rname, _ = roots[ri]
    uid, uname = users[u]
    return uid, uname, pid, pname, rid, rname

def write(name, rows):
    with open(os.path.join(out, name + ".tsv"), "w") as f:
        for r in rows:
            f.write("\t".join(map(str, r)) + "\n")

def task_hour():
    for _ in range(n):
        uid, uname, pid, pname, rid, rname = who()
        fin = rnd.randrange(1, 3600)
        st = max(0, fin - rnd.randint(1, 900))
        op = 1 if rnd.random() < 0.55 else (2 if rnd.random() < 0.95 else 3)
        mx = rnd.randint(1000, 100000)
        mn = 0 if rnd.random() < 0.2 else rnd.randint(1, mx)
        traffic = rnd.randint(1, 10**9)
        yield (uid, uname, pid, pname, rid, rname, op, mx, mx, mn, (mx + mn) // 2,
               f"10.0.{rnd.randrange(256)}.{rnd.randrange(256)}", traffic, fin - st,
               traffic if op == 1 else 0, stamps[st], stamps[fin])

SIZES = [0, 10485759, 10485760, 99 << 20, 150 << 20, 300 << 20, 700 << 20, 1500 << 20,
         3 << 30, 8 << 30, 10 << 30, 20 << 30]

def file_rows():
    for _ in range(n):
        uid, uname, pid, pname, rid, rname = who()
        op = rnd.choice((1, 1, 1, 2, 2, 4, 3))
        state = 2 if rnd.random() < 0.85 else rnd.choice((1, 3))
        size = rnd.choice(SIZES) + rnd.randrange(1000)
        yield (uid, uname, pid, pname, rid, rname, op, state, size,
               size if op == 4 else 0, stamps[rnd.randrange(3600)])

def package_rows():
    for _ in range(n):
        uid, uname, pid, pname, rid, rname = who()
        op = rnd.choice((1, 1, 2, 3))
        state = 2 if rnd.random() < 0.85 else rnd.choice((1, 3))
        yield (rid, rname, pid, pname, uid, uname, op, state, stamps[rnd.randrange(3600)])

def task_rows():
    for _ in range(n):
        uid, uname, pid, pname, rid, rname = who()
        op = rnd.choice((1, 1, 2, 3))
        state = rnd.choice((1, 2, 2, 3, 3, 4))
        yield (uid, uname, pid, pname, rid, rname, op, rnd.randint(1, 10**9), state,
               stamps[rnd.randrange(3600)])

def op_rows():
    for _ in range(n):
        o = rnd.randrange(N_OPERATOR)
        company = "" if rnd.random() < 0.02 else companies[o % N_COMPANY]
        yield (f"u{o:06d}", rnd.choice(("login", "create", "share", "delete")), company,
               stamps[rnd.randrange(3600)])

def user_rows():
    for i in range(n):
        yield (f"n{i:07d}", f"new user {i}", rnd.choice(("std", "pro", "ent")),
               rnd.choice(companies) if rnd.random() < 0.98 else "", stamps[rnd.randrange(3600)])

write("company", ((c, f"company {c}") for c in companies))
write("project", ((p[0], roots[p[2]][2] if rnd.random() < 0.99 else "", p[1]) for p in projects))
write("log_task_hour", task_hour())
write("log_file", file_rows())
write("log_package", package_rows())
write("log_task", task_rows())
write("log_op", op_rows())
write("user", user_rows())
