#!/usr/bin/env python3
"""Writes SQL that fills the log database with a realistic stretch of platform
activity, for the demo and for manual checks.

    scripts/gen_demo_data.py --end "2026-12-15 12:00:00" --hours 24 > demo.sql

Three companies, six projects, three root users and a dozen users; every hour
has transfer spans (inside the hour), file operations of every size class and
removals, packages, tasks, operator actions and a few new users. Rows with
states that the statistics ignore are mixed in. The output is deterministic
for a given --seed.
"""
import argparse
import datetime as dt
import random

COMPANIES = ["c100", "c200", "c300"]
PROJECTS = [("p11", "c100", "Render farm"), ("p12", "c100", "Archive"),
            ("p21", "c200", "Post production"), ("p22", "c200", "Dailies"),
            ("p31", "c300", "Backups"), ("p32", "c300", "Exchange")]
ROOTS = {"c100": ("r1", "Northwind Media"), "c200": ("r2", "Blue Harbor"),
         "c300": ("r3", "Kite & Co <test>")}
USERS = [("u%d" % i, "user %d" % i) for i in range(1, 13)]
SIZES = [1 << 20, 50 << 20, 150 << 20, 300 << 20, 800 << 20, 1500 << 20,
         3 << 30, 7 << 30, 12 << 30]


def q(v):
    if isinstance(v, int):
        return str(v)
    return "'" + str(v).replace("\\", "\\\\").replace("'", "''") + "'"


def fmt(t):
    return t.strftime("%Y-%m-%d %H:%M:%S")


def insert(table, cols, rows):
    if not rows:
        return
    for i in range(0, len(rows), 500):
        chunk = rows[i:i + 500]
        print("INSERT INTO %s (%s) VALUES\n%s;" % (
            table, ",".join(cols),
            ",\n".join("(" + ",".join(q(v) for v in r) + ")" for r in chunk)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--end", required=True, help="end hour, UTC, 'YYYY-MM-DD HH:00:00'")
    ap.add_argument("--hours", type=int, default=24)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    end = dt.datetime.strptime(a.end, "%Y-%m-%d %H:%M:%S")
    start = end - dt.timedelta(hours=a.hours)

    print("SET NAMES utf8mb4;")
    insert("company", ["id", "name"], [(c, "Company " + c) for c in COMPANIES])
    insert("project", ["id", "company_id", "name"], PROJECTS)

    # user -> (project, root)
    members = {}
    for i, (uid, _) in enumerate(USERS):
        p = PROJECTS[i % len(PROJECTS)]
        members[uid] = (p, ROOTS[p[1]])

    task_hour, files, packages, tasks, ops, users = [], [], [], [], [], []
    # The platform's accounts of the root users and users, made a month
    # before the demo's hours (so they are not counted as new users).
    made = fmt(start - dt.timedelta(days=30))
    users += [(rid, rname, "std", cid, made) for cid, (rid, rname) in sorted(ROOTS.items())]
    users += [(uid, uname, "std", members[uid][0][1], made) for uid, uname in USERS]
    user_seq = 1000
    for h in range(a.hours):
        hs = start + dt.timedelta(hours=h)
        busy = 0.3 + 0.7 * abs(((hs.hour + 8) % 24) - 12) / 12.0  # quieter at night
        for uid, uname in USERS:
            (pid, cid, pname), (rid, rname) = members[uid]
            for _ in range(int(rnd.randint(0, 6) * busy)):
                op = rnd.choice([1, 1, 2, 2, 3])
                s = rnd.randint(0, 3400)
                f = min(3599, s + rnd.randint(1, 600))
                traffic = rnd.randint(1, 500) << 20
                maxb = rnd.randint(10_000, 900_000)
                minb = rnd.choice([0, rnd.randint(1_000, maxb)])
                task_hour.append((uid, uname, pid, pname, rid, rname, op, maxb, maxb, minb,
                                  (maxb + minb) // 2, "10.0.%d.%d" % (rnd.randint(0, 9), rnd.randint(1, 250)),
                                  traffic, f - s, traffic if op == 1 else 0,
                                  fmt(hs + dt.timedelta(seconds=s)), fmt(hs + dt.timedelta(seconds=f))))
            for _ in range(int(rnd.randint(0, 5) * busy)):
                op = rnd.choice([1, 1, 2, 4, 3])
                state = rnd.choice([2, 2, 2, 1])
                size = rnd.choice(SIZES)
                # A removal (4) frees a smaller file than most uploads, so
                # that an hour's size balance is mostly positive.
                files.append((uid, uname, pid, pname, rid, rname, op, state, size,
                              rnd.choice(SIZES[:3]) if op == 4 else 0,
                              fmt(hs + dt.timedelta(seconds=rnd.randint(0, 3599)))))
            for _ in range(int(rnd.randint(0, 2) * busy)):
                packages.append((rid, rname, pid, pname, uid, uname, rnd.choice([1, 2]),
                                 rnd.choice([2, 2, 1]),
                                 fmt(hs + dt.timedelta(seconds=rnd.randint(0, 3599)))))
            for _ in range(int(rnd.randint(0, 3) * busy)):
                tasks.append((uid, uname, pid, pname, rid, rname, rnd.choice([1, 2]),
                              rnd.randint(1, 900) << 20, rnd.choice([2, 3, 1]),
                              fmt(hs + dt.timedelta(seconds=rnd.randint(0, 3599)))))
        for _ in range(rnd.randint(2, 12)):
            uid, _ = rnd.choice(USERS)
            ops.append((uid, rnd.choice(["login", "create_project", "invite"]),
                        members[uid][0][1], fmt(hs + dt.timedelta(seconds=rnd.randint(0, 3599)))))
        for _ in range(rnd.randint(0, 3)):
            user_seq += 1
            users.append(("n%d" % user_seq, "new user %d" % user_seq, "std",
                          rnd.choice(COMPANIES), fmt(hs + dt.timedelta(seconds=rnd.randint(0, 3599)))))

    insert("log_task_hour", ["user_id", "user_name", "project_id", "project_name", "root_user_id",
                             "root_user_name", "operation", "allocated_bitrate", "max_bitrate",
                             "min_bitrate", "average_bitrate", "peer_ip", "traffic", "period", "size",
                             "start_at", "finish_at"], task_hour)
    insert("log_file", ["user_id", "user_name", "project_id", "project_name", "root_user_id",
                        "root_user_name", "operation", "state", "size", "finish_size",
                        "operation_at"], files)
    insert("log_package", ["root_user_id", "root_user_name", "project_id", "project_name", "user_id",
                           "user_name", "operation", "state", "operation_at"], packages)
    insert("log_task", ["user_id", "user_name", "project_id", "project_name", "root_user_id",
                        "root_user_name", "operation", "size", "state", "finish_at"], tasks)
    insert("log_op", ["operator_id", "action", "company_id", "operation_at"], ops)
    insert("`user`", ["user_id", "user_name", "product_code", "company_id", "create_at"], users)


if __name__ == "__main__":
    main()
