#!/usr/bin/python3
"""Session reads while driver starts poll: GET /Quellis/v1/session on a warm session, one request after
the other on one kept-alive connection, first with the service idle, then while STARTS driver starts
(PUT .../driverState, action 2) wait for their drivers. The fake directory server's engine model keeps
every driver "starting" (state 1), so each start polls the state once a second, with the real one-second
sleep, for the whole minute before it gives up; every engine answer comes after LATENCY_US.

Measured (p50 and p99 of each phase, the service's thread count):
  idle                    the reading session alone
  polls, other session    a second session of the same user reads while the starts poll
  polls, same session     the session that started the drivers reads (its directory connection also
                          carries the polls)
  idle again               the reading session once every start has answered
Beside them, the same directory round trip that a session read makes (base search of the user's entry and
the effective-privileges request), made directly on one of our connections by session_raw_bench, idle
and while the starts poll: what the fake server and the machine add under the polls, without the service.
Goal: p50 while the starts poll at most 1.2 times the idle p50. The starts hold their handler threads
while they sleep; the reads need threads of their own, which the handler pool adds when all of its
threads are taken.

Usage: bench/trell/polls_session.py [build dir]   (default: the newest build/* holding quellis and
session_raw_bench)
Environment: STARTS (default 64), SECONDS (per phase, default 15; three phases must end within the
minute of polling), LATENCY_US (engine latency, default 100).
Everything runs on 127.0.0.1. Absolute times on a shared machine are noisy; the ratio is what to track.
"""
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
from benchenv import KeptAlive, find_build, proc_status, use_build  # noqa: E402

STARTS = int(os.environ.get("STARTS", "64"))
SECONDS = float(os.environ.get("SECONDS", "15"))
LATENCY_US = int(os.environ.get("LATENCY_US", "100"))
TREE = "benchtree"
SERVER = "cn=srv,o=system"
USER = "uid=admin,o=org"
START_OID = "2.16.840.1.113719.1.14.100.168"
POLL_SECONDS = 60  # how long a start that never reaches "running" polls


BUILD = use_build(find_build("bench/server/session_raw_bench", "build those, Tolbrin and Wendric"))
from login_env import LoginEnv  # noqa: E402


def typed(dn):
    return "." + dn.replace(",", ".") + ".T=" + TREE + "."


def Client(env, sid, token):
    return KeptAlive(env, sid, token, timeout=300)


def read_sessions(client, seconds):
    """Milliseconds of each GET /Quellis/v1/session made one after the other for `seconds`."""
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        status, ms, data = client.call("GET", "/Quellis/v1/session")
        if status != 200:
            sys.exit("session read answered %d: %r" % (status, data[:300]))
        times.append(ms)
    return times


def raw_reads(env, pwfile, seconds):
    """p50 and p99 (ms) of the session read's directory round trip made directly on one connection."""
    out = subprocess.run([os.path.join(BUILD, "bench/server/session_raw_bench"), env.fake["address"],
                          env.fake["ca_file"], USER, pwfile, TREE, "1", str(int(seconds)), "1"],
                         capture_output=True, text=True, timeout=seconds + 120)
    if out.returncode != 0:
        sys.exit("session_raw_bench: " + out.stderr)
    _, p50, p99, failures = out.stdout.split()
    if failures != "0":
        sys.exit("session_raw_bench: %s failed round trips" % failures)
    return float(p50), float(p99)


def threads_of(pid):
    return proc_status(pid, "Threads:")


def p(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def main():
    if 3 * SECONDS + 10 > POLL_SECONDS:
        sys.exit("SECONDS too long: the three phases must end while the starts still poll")
    print("session reads while %d driver starts poll (real one-second sleeps), engine latency %d us, %.0f s "
          "per phase; machine shared with other builds, figures are noisy" % (STARTS, LATENCY_US, SECONDS))
    with LoginEnv(console=False, fake_configured=True, LOGLEVEL="error") as env:
        fake = env.fake
        fake.driver_tree()
        env.fakedir_tree(TREE)
        fake.tree_put(USER, {"objectClass": ["person"], "uid": ["admin"]})
        fake.engine("version", number=0x48000000)
        drivers = ["cn=D%d,cn=Set,o=system" % i for i in range(STARTS)]
        for i, dn in enumerate(drivers):
            fake.tree_put(dn, {"objectClass": ["top", "Velkor-Driver"], "cn": ["D%d" % i]})
            for name, value in (("Velkor-State", "0"), ("Velkor-DriverStartOption", "1")):
                fake.engine("values", object=typed(dn), server=typed(SERVER), attribute=name, values=[value])
            fake.engine("state", driver=dn, server=typed(SERVER), states=[1])
        fake.engine("latency", us=LATENCY_US)

        pid = env.service.proc.pid
        pwfile = os.path.join(env.root.path, "user.pw")
        with open(pwfile, "w") as f:
            f.write("any")
        server = env.fake["address"]
        starter_sid = env.login(USER, "any", server=server)
        starter = Client(env, starter_sid, env.csrf(starter_sid, tree=TREE))
        reader_sid = env.login(USER, "any", server=server)
        reader = Client(env, reader_sid, env.csrf(reader_sid, tree=TREE))
        read_sessions(reader, 1)  # warm-up
        read_sessions(starter, 1)

        idle = read_sessions(reader, SECONDS)
        idle_threads = threads_of(pid)
        raw_idle = raw_reads(env, pwfile, SECONDS)

        answers = [None] * STARTS

        def start(i):
            client = Client(env, starter_sid, starter.token)
            path = "/TrellAPI/v1/%s/driver/o=system/cn=Set/cn=D%d/driverState" % (TREE, i)
            status, _, data = client.call("PUT", path, {"driverAction": 2, "serverDN": SERVER})
            answers[i] = (status, data)

        began = time.monotonic()
        workers = [threading.Thread(target=start, args=(i,)) for i in range(STARTS)]
        for w in workers:
            w.start()
        # Measure only once every start has reached the engine (and polls).
        deadline = time.monotonic() + 30
        while sum(1 for r in fake.requests() if r.get("oid") == START_OID) < STARTS:
            if time.monotonic() > deadline:
                sys.exit("the driver starts did not all reach the engine")
            time.sleep(0.2)
        reached = time.monotonic() - began
        other = read_sessions(reader, SECONDS)
        busy_threads = threads_of(pid)
        raw_busy = raw_reads(env, pwfile, SECONDS)
        same = read_sessions(starter, SECONDS)
        if any(a is not None for a in answers):
            sys.exit("a start ended before the reads did: %r" % [a for a in answers if a is not None][:1])
        for w in workers:
            w.join()
        failed = b"The request to start the driver failed"
        wrong = [a for a in answers if a is None or a[0] != 200 or failed not in a[1]]
        if wrong:
            sys.exit("%d starts did not poll to the end: %r" % (len(wrong), wrong[:1]))
        ended = time.monotonic() - began
        after = read_sessions(reader, SECONDS)

    print("all %d starts reached the engine after %.1f s and answered -1 after %.1f s of polling" %
          (STARTS, reached, ended))
    print("%-24s %8s %10s %10s %10s" % ("", "reads", "p50 ms", "p99 ms", "threads"))
    rows = (("idle", idle, idle_threads), ("polls, other session", other, busy_threads),
            ("polls, same session", same, busy_threads), ("idle again", after, 0))
    for name, times, threads in rows:
        print("%-24s %8d %10.2f %10.2f %10s" % (name, len(times), statistics.median(times), p(times, 0.99),
                                                 threads or "-"))
    for name, (p50, p99) in (("raw round trip, idle", raw_idle), ("raw round trip, polls", raw_busy)):
        print("%-24s %8s %10.2f %10.2f" % (name, "", p50, p99))
    base = statistics.median(idle)
    print("ratio p50 polls/idle: other session %.2f, same session %.2f (goal: at most 1.2)" %
          (statistics.median(other) / base, statistics.median(same) / base))
    print("ratio p50 polls/idle of the raw round trip %.2f (what the fake server and the machine add)" %
          (raw_busy[0] / raw_idle[0]))


if __name__ == "__main__":
    main()
