#!/usr/bin/python3
"""Task resolution benchmark: GET .../rbs/GetUserAssociatedTasks for users of 1, 10 and 100 roles of 3
tasks each, on the fake directory server answering every search after 1 ms and on slapd, beside the same
searches on our Conn (tasks_raw_bench) (a) one after another and (b) phase by phase in parallel, in one
run. Prints p50 and p99 of each side and the ratios service/(b) and service/(a).

Usage: bench/rbs/tasks_run.py [build dir]   (default: the newest build/* holding quellis and tasks_raw_bench)
Environment: REPEATS (requests per user and side, default 50).
Absolute times on a shared machine are noisy; the ratios are what to track.
"""
import json
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
from benchenv import KeptAlive, find_build, use_build  # noqa: E402

REPEATS = int(os.environ.get("REPEATS", "50"))
ROLES = (1, 10, 100)
RBS = "ou=rbs,o=org"
FAKE_TREE = "fakedir-tree"
COLLECTION = "cn=BenchColl," + RBS


BUILD = use_build(find_build("bench/rbs/tasks_raw_bench"))
from login_env import LoginEnv  # noqa: E402
from rbs_env import ldap_modify  # noqa: E402


def user_dn(n):
    return "cn=bench%d,%s" % (n, RBS)


def role_dn(i):
    return "cn=BenchRole%d,%s" % (i, COLLECTION)


def entries():
    """The collection, 100 roles of 3 tasks and one user per role count: (dn, {attribute: [values]})."""
    out = [(COLLECTION, {"objectClass": ["RBSCollection2"], "rbsParameters": ["ZintVersion=1.6.0"]})]
    for i in range(max(ROLES)):
        out.append((role_dn(i), {"objectClass": ["RBSRole2"],
                                 "rbsParameters": ["version=1.0;required-version=1.6.0;module=M"],
                                 "rbsContent": ["cn=Task%d-%d,cn=M,%s#0#0" % (i, t, COLLECTION) for t in range(3)]}))
    for n in ROLES:
        out.append((user_dn(n), {"objectClass": ["inetOrgPerson", "extensibleObject"], "cn": ["bench%d" % n],
                                 "sn": ["bench"], "userPassword": ["bench-secret"],
                                 "rbsAssignedRoles2": [role_dn(i) + "#0#0" for i in range(n)]}))
    return out


class Session(KeptAlive):
    """One logged-in session over a kept-alive HTTP/1.1 connection."""

    def __init__(self, env, tree, sid):
        super().__init__(env, sid, env.csrf(sid, tree=tree), timeout=600)
        self.tree = tree

    def tasks(self):
        status, elapsed, data = self.call("GET", "/Quellis/v1/%s/rbs/GetUserAssociatedTasks" % self.tree)
        assert status == 200, (status, data[:300])
        return elapsed, len(json.loads(data)["tasksDN"] or [])


def p(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def raw(address, ca_file, dn, pwfile):
    out = subprocess.run([os.path.join(BUILD, "bench/rbs/tasks_raw_bench"), address, ca_file, dn, pwfile,
                          str(REPEATS)], capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        sys.exit("tasks_raw_bench: " + out.stderr)
    rows = [line.split() for line in out.stdout.splitlines()]
    return [float(r[0]) for r in rows], [float(r[1]) for r in rows]


def main():
    print("task resolution: users of 1, 10 and 100 roles of 3 tasks; %d requests per user and side;" % REPEATS)
    print("machine shared with other builds, figures are noisy; milliseconds")
    with LoginEnv(console=False, LOGLEVEL="error") as env:
        pwfile = os.path.join(env.root.path, "bench.pw")
        with open(pwfile, "w") as f:
            f.write("bench-secret")
        for dn, attributes in entries():
            ldap_modify(env, "dn: %s\nchangetype: add\n%s\n" % (dn, "".join(
                "%s: %s\n" % (k, v) for k, values in attributes.items() for v in values)))
            env.fake.tree_put(dn, attributes)
        env.fakedir_tree(FAKE_TREE.upper())
        env.fake.tree_put(RBS, {"objectClass": ["organizationalUnit"], "ou": ["rbs"]})
        env.fake.script({"op": "search", "times": 0, "replies": [{"type": "default", "delay_ms": 1}]})

        peers = [("fake 1 ms", FAKE_TREE, env.fake["address"], env.fake["ca_file"]),
                 ("slapd", env.tree, env.slapd["address"], env.slapd["ca_file"])]
        print("%-10s %5s %6s | %8s %8s | %8s %8s | %8s %8s | %7s %7s" % (
            "peer", "roles", "tasks", "svc p50", "svc p99", "(a) p50", "(a) p99", "(b) p50", "(b) p99",
            "svc/(b)", "svc/(a)"))
        for name, tree, address, ca_file in peers:
            for n in ROLES:
                s = Session(env, tree, env.login(user_dn(n), "bench-secret", server=address))
                s.tasks()
                ours, found = [], 0
                for _ in range(REPEATS):
                    ms, found = s.tasks()
                    ours.append(ms)
                sequential, parallel = raw(address, ca_file, user_dn(n), pwfile)
                print("%-10s %5d %6d | %8.2f %8.2f | %8.2f %8.2f | %8.2f %8.2f | %7.2f %7.2f" % (
                    name, n, found, p(ours, 0.5), p(ours, 0.99), p(sequential, 0.5), p(sequential, 0.99),
                    p(parallel, 0.5), p(parallel, 0.99), statistics.median(ours) / statistics.median(parallel),
                    statistics.median(ours) / statistics.median(sequential)))


if __name__ == "__main__":
    main()
