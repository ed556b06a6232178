#!/usr/bin/python3
"""Logins naming hostile directory servers, with the service's default limits. Two measurements:

1. Dribbling logins: 8 client addresses (127.0.0.2 to 127.0.0.9) each send 8 logins (HTTP/2, one
   connection per address) naming the fake directory server, whose root DSE search answers one entry
   every 50 s; meanwhile a client at 127.0.0.100 logs in to the test slapd, one login after another.
   Prints each of its login statuses and times, and the attackers' answers so far and after the
   whole-login deadline has passed.
2. Logins with a bearer token: one address (127.0.0.2) sends 64 logins naming a server that accepts
   and never answers, each with "Authorization: Bearer x" (a login's admission ignores the header);
   prints the service's threads and the time of another address's login meanwhile.
3. Sessions on an accept-anything server: 200 logins one after another from 127.0.0.100 naming the
   fake directory server (which accepts any bind); prints the service's descriptor and thread counts
   before and after, how many logins were answered with each status, and the answer to a login of
   another client (127.0.0.101) naming the same server.
4. Trees: 17 logins one after another from 127.0.0.100 naming the fake directory server, each seeing a
   new tree name; prints how many were answered with each status, and the answer to another client's
   (127.0.0.101) login to a new tree.
5. A claimed tree name: a client (127.0.0.1) logs in to the fake directory server at 127.0.0.1, whose
   root DSE names "second-tree"; then another client (127.0.0.101) logs in to another server of that tree
   (the fake directory server named "localhost"), and again after the first client's session has
   ended. Prints each answer.

Everything talks to 127.0.0.x.

Usage: bench/server/hostile_logins.py <build dir> [--sessions N] [--trees N] [--tries N]
       [--only dribble|bearer|sessions|trees|claim]"""
import argparse
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "functional"))

from logins import answers, hanging_logins, timed_login, use_build  # noqa: E402

DRIBBLE = {"op": "search", "dn": "", "times": 0,
           "replies": [{"type": "entry", "dn": "", "attributes": {"objectClass": ["top"]},
                        "repeat": 1000, "delay_ms": 50000}]}


def usage(pid):
    """(open descriptors, threads) of the process."""
    with open("/proc/%d/status" % pid) as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    return len(os.listdir("/proc/%d/fd" % pid)), threads


def dribbling(LoginEnv, tries):
    with LoginEnv() as env:
        env.fake.script(DRIBBLE)
        fake = env.fake["address"]
        status, took = timed_login(env, "127.0.0.100")
        print("%-40s %s in %.3f s" % ("victim login, quiet", status, took))
        start = time.monotonic()
        held = [hanging_logins(env, "127.0.0.%d" % (2 + i), 8, fake) for i in range(8)]
        try:
            time.sleep(2)
            print("%-40s %d" % ("fake server connections", len(env.fake.connections())))
            for i in range(tries):
                status, took = timed_login(env, "127.0.0.100")
                print("%-40s %s in %.3f s" % ("victim login during the attack (%d)" % (i + 1), status, took))
            seen = answers(held)
            print("%-40s %s (at %.0f s)" % ("attackers' answers so far", seen, time.monotonic() - start))
            time.sleep(max(0, 75 - (time.monotonic() - start)))
            for k, v in answers(held).items():
                seen[k] = seen.get(k, 0) + v
            print("%-40s %s (at %.0f s)" % ("attackers' answers", dict(sorted(seen.items())), time.monotonic() - start))
        finally:
            for s, _ in held:
                s.close()


def bearer_logins(LoginEnv, tries):
    from test_overload import SilentServer, post_logins_on_one_connection

    silent = SilentServer()
    try:
        with LoginEnv() as env:
            pid = env.service.proc.pid
            print("%-40s %d threads" % ("quellis before", usage(pid)[1]))
            held = post_logins_on_one_connection(env, 64, "127.0.0.1:%d" % silent.port, "127.0.0.2",
                                                 [("authorization", "Bearer x")])
            try:
                time.sleep(2)
                print("%-40s %d threads, %d dialled" % ("64 logins with a bearer header", usage(pid)[1],
                                                         len(silent.accepted)))
                for i in range(tries):
                    status, took = timed_login(env, "127.0.0.100")
                    print("%-40s %s in %.3f s" % ("another address's login (%d)" % (i + 1), status, took))
                print("%-40s %s" % ("their answers so far", answers([held])))
            finally:
                held[0].close()
    finally:
        silent.close()


def accept_anything(LoginEnv, sessions):
    with LoginEnv() as env:
        env.fakedir_tree("Open-Tree")
        env.fake.tree_put("uid=anyone,o=org", {"objectClass": ["person"], "uid": ["anyone"]})
        pid = env.service.proc.pid
        fds, threads = usage(pid)
        print("%-40s %d descriptors, %d threads" % ("quellis before", fds, threads))
        statuses = {}
        for _ in range(sessions):
            status, _ = timed_login(env, "127.0.0.100", "uid=anyone,o=org", "any", env.fake["address"])
            statuses[status] = statuses.get(status, 0) + 1
        time.sleep(1)
        fds, threads = usage(pid)
        print("%-40s %d descriptors, %d threads" % ("quellis after %d logins" % sessions, fds, threads))
        print("%-40s %s" % ("login answers", dict(sorted(statuses.items()))))
        status, took = timed_login(env, "127.0.0.101", "uid=anyone,o=org", "any", env.fake["address"])
        print("%-40s %s in %.3f s" % ("another client's login", status, took))


def trees(LoginEnv, count):
    with LoginEnv() as env:
        env.fake.tree_put("uid=anyone,o=org", {"objectClass": ["person"], "uid": ["anyone"]})
        statuses = {}
        for i in range(count):
            env.fakedir_tree("Tree-%d" % i)
            status, _ = timed_login(env, "127.0.0.100", "uid=anyone,o=org", "any", env.fake["address"])
            statuses[status] = statuses.get(status, 0) + 1
        print("%-40s %s" % ("new-tree login answers", dict(sorted(statuses.items()))))
        env.fakedir_tree("Tree-other")
        status, took = timed_login(env, "127.0.0.101", "uid=anyone,o=org", "any", env.fake["address"])
        print("%-40s %s in %.3f s" % ("another client's new tree", status, took))


def claimed_tree(LoginEnv):
    from login_env import cookie_of

    with LoginEnv() as env:
        env.fakedir_tree("second-tree")
        env.fake.tree_put("uid=anyone,o=org", {"objectClass": ["person"], "uid": ["anyone"]})
        claimer = env.fake["address"]
        other = "localhost:" + claimer.rsplit(":", 1)[1]
        r = env.post_json("/Quellis/v1/session", {"dn": "uid=anyone,o=org", "password": "any", "ldapserver": claimer})
        print("%-40s %s" % ("claim of second-tree", r.status))
        status, took = timed_login(env, "127.0.0.101", "uid=anyone,o=org", "any", other)
        print("%-40s %s in %.3f s" % ("another server of second-tree", status, took))
        env.request("/Quellis/v1/session", "-X", "DELETE", sid=cookie_of(r, "RSESSIONID"))
        status, took = timed_login(env, "127.0.0.101", "uid=anyone,o=org", "any", other)
        print("%-40s %s in %.3f s" % ("the same after the claimer's logout", status, took))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--sessions", type=int, default=200)
    ap.add_argument("--tries", type=int, default=3)
    ap.add_argument("--trees", type=int, default=17)
    ap.add_argument("--only", choices=("dribble", "bearer", "sessions", "trees", "claim"))
    a = ap.parse_args()
    use_build(a.build)
    from login_env import LoginEnv

    if a.only in (None, "dribble"):
        dribbling(LoginEnv, a.tries)
    if a.only in (None, "bearer"):
        bearer_logins(LoginEnv, a.tries)
    if a.only in (None, "sessions"):
        accept_anything(LoginEnv, a.sessions)
    if a.only in (None, "trees"):
        trees(LoginEnv, a.trees)
    if a.only in (None, "claim"):
        claimed_tree(LoginEnv)


if __name__ == "__main__":
    main()
