#!/usr/bin/python3
"""Latency of one live session while thousands of connections close at once. A logged-in session (slapd as
the directory) reads GET /Quellis/v1/session back to back on one kept-alive HTTPS connection the whole time;
its requests are grouped by window:

  quiet                    before anything else happens
  opening N                while another process opens N TLS connections (HTTP/1.1), each answered one
                           GET / so that it has allocated its buffers, and keeps them open
  burst close K (+S s)     from the moment that process closes all N at once until S seconds later: the
                           memory given back after the close (the service trims off the request path,
                           about a second after the connections are gone) falls inside the window

Prints per window the requests, p50, p99, p99.9 and max (ms), the ratio p99(burst)/p99(quiet), the
service's VmRSS before opening, with the N open and S seconds after the close, and after each close the
largest fall of VmRSS between two readings 50 ms apart (the trim) and the three slowest requests, with their
times since the close. The service runs with MAXCONNECTIONS raised to hold the connections; the service and
slapd on one half of the CPUs, this program and the connection holder on the other (from 4 CPUs on).
Everything talks to 127.0.0.1.

Usage: bench/server/burst_close.py [build dir] [--connections N] [--bursts K] [--quiet S] [--after S]
       (default: the newest build/* holding quellis; N 2000, K 2, S 10 and 10)
Absolute times on a shared machine are noisy; the ratios are what to track.
"""
import argparse
import multiprocessing
import os
import resource
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchenv import KeptAlive, find_build, percentile, proc_status, split_cpus, use_build  # noqa: E402
from rss import tls  # noqa: E402


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def open_one(port):
    """One TLS connection that has had GET / answered (its body read) and stays open."""
    s = tls(port, "http/1.1")
    s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(16384)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                   if line.lower().startswith(b"content-length:")), 0)
    while len(body) < length:
        body += s.recv(16384)
    return s


def holder(port, count, pipe):
    """The connections' own process: "open" opens `count` of them (answers how many), "close" closes them
    all in one loop (answers when it started), anything else ends."""
    raise_nofile()
    held = []
    while True:
        command = pipe.recv()
        if command == "open":
            with ThreadPoolExecutor(8) as pool:
                held = list(pool.map(lambda _: open_one(port), range(count)))
            pipe.send(len(held))
        elif command == "close":
            start = time.monotonic()
            for s in held:
                s.close()
            held = []
            pipe.send(start)
        else:
            return


class Prober(threading.Thread):
    """Session reads back to back; `samples` holds (start, ms) of each."""

    def __init__(self, session):
        super().__init__(daemon=True)
        self.session, self.samples, self.stop = session, [], threading.Event()
        self.failed = None

    def run(self):
        try:
            while not self.stop.is_set():
                start = time.monotonic()
                status, ms, data = self.session.call("GET", "/Quellis/v1/session")
                if status != 200:
                    raise AssertionError((status, data[:300]))
                self.samples.append((start, ms))
        except Exception as e:  # reported by the main thread
            self.failed = e

    def between(self, a, b):
        return [(t, ms) for t, ms in self.samples if a <= t < b]


def rss_timeline(pid, seconds, interval=0.05):
    """(monotonic time, VmRSS KiB) every `interval` for `seconds`."""
    out, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        out.append((time.monotonic(), proc_status(pid, "VmRSS:")))
        time.sleep(interval)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?")
    ap.add_argument("--connections", type=int, default=2000)
    ap.add_argument("--bursts", type=int, default=2)
    ap.add_argument("--quiet", type=float, default=10)
    ap.add_argument("--after", type=float, default=10)
    a = ap.parse_args()
    raise_nofile()
    use_build(find_build(None, given=a.build))
    from login_env import LoginEnv

    server_cpus, client_cpus = split_cpus()
    if server_cpus:
        os.sched_setaffinity(0, server_cpus)  # the service and slapd inherit it
    # The connections and the session's own, with room to spare; the default (half the descriptor
    # limit) may be lower.
    with LoginEnv(console=False, LOGLEVEL="error", MAXCONNECTIONS=2 * a.connections + 100) as env:
        if client_cpus:
            os.sched_setaffinity(0, client_cpus)
        pid = env.service.proc.pid
        sid = env.login(env.user_dn, env.user_password)
        token = env.csrf(sid)
        session = KeptAlive(env, sid, token, timeout=120)
        spawn = multiprocessing.get_context("spawn")
        ours, theirs = spawn.Pipe()
        conns = spawn.Process(target=holder, args=(env.port, a.connections, theirs), daemon=True)
        conns.start()
        prober = Prober(session)
        rows, rss, trims = [], [], []
        try:
            prober.start()
            time.sleep(1)  # the prober's first requests warm its connection up
            t0 = time.monotonic()
            time.sleep(a.quiet)
            rows.append(("quiet", prober.between(t0, time.monotonic())))
            for k in range(1, a.bursts + 1):
                before = proc_status(pid, "VmRSS:")
                t_open = time.monotonic()
                ours.send("open")
                opened = ours.recv()
                rows.append(("opening %d" % opened, prober.between(t_open, time.monotonic())))
                time.sleep(2)
                with_open = proc_status(pid, "VmRSS:")
                ours.send("close")
                closed_at = ours.recv()
                timeline = rss_timeline(pid, a.after - (time.monotonic() - closed_at))
                window = prober.between(closed_at, time.monotonic())
                rows.append(("burst close %d (+%.0f s)" % (k, a.after), window))
                after = proc_status(pid, "VmRSS:")
                rss.append((k, opened, before, with_open, after))
                drops = [(timeline[i - 1][1] - timeline[i][1], timeline[i][0] - closed_at)
                         for i in range(1, len(timeline))]
                slowest = sorted(window, key=lambda s: s[1], reverse=True)[:3]
                trims.append((k, max(drops, default=(0, 0)), [(ms, t - closed_at) for t, ms in slowest]))
            if prober.failed:
                raise prober.failed
        finally:
            prober.stop.set()
            prober.join()
            ours.send("end")
            conns.join(timeout=30)

    print("one session's GET /Quellis/v1/session back to back on one kept-alive connection; %d TLS connections "
          "each answered GET / then closed at once; service and slapd on CPUs %s, client on CPUs %s" %
          (a.connections, sorted(server_cpus) if server_cpus else "all", sorted(client_cpus) if client_cpus else "all"))
    print("%-26s %9s %9s %9s %9s %9s" % ("window", "requests", "p50 ms", "p99 ms", "p99.9 ms", "max ms"))
    p99 = {}
    for name, samples in rows:
        ms = [m for _, m in samples]
        p99[name] = percentile(ms, 99)
        print("%-26s %9d %9.2f %9.2f %9.2f %9.2f" % (name, len(ms), percentile(ms, 50), p99[name],
                                                       percentile(ms, 99.9), max(ms, default=0)))
    for name, value in p99.items():
        if name.startswith("burst"):
            print("p99(%s) / p99(quiet): %.2f" % (name, value / p99["quiet"] if p99["quiet"] else 0))
    print("\n%-8s %14s %18s %16s" % ("burst", "VmRSS before", "with %d open" % a.connections,
                                      "+%.0f s after" % a.after))
    for k, opened, before, with_open, after in rss:
        print("%-8d %10.1f MiB %14.1f MiB %12.1f MiB" % (k, before / 1024, with_open / 1024, after / 1024))
    for k, (fall, at), slowest in trims:
        print("burst %d: largest VmRSS fall %.1f MiB in 50 ms at +%.2f s after the close; slowest requests %s" %
              (k, fall / 1024, at, ", ".join("%.1f ms at +%.2f s" % s for s in slowest)))


if __name__ == "__main__":
    main()
