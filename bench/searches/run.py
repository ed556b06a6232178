#!/usr/bin/python3
"""Search benchmarks: the search styles of the service against the raw searches they perform on our Conn
(search_raw_bench), one run against a private slapd holding BULK entries (default 100,000) under
ou=bulk,o=org with no size limit.

  size-limit pages 1, 10 and 100 at "page_size" 100   latency, beside the size-limited search of each
  size-limit pages 10, 100 and 1000 of 100 entries    the service's RSS before, during (peak of VmRSS
                                                      samples) and after each page
  forward pages 1 to 100 at "pageSize" 100            latency of pages 1-10 and 91-100, beside RFC 2696
  streamed search of every entry, HTTP/2 and 1.1     entries/s, time to first byte, the service's RSS
                                                      (peak of VmRSS samples during the search),
                                                      beside SearchWithChannel on our Conn; the same at
                                                      10,000 entries first, so the two peaks compare
  memory per page-cache entry                         RSS growth over 10,000 first pages, per page

Usage: bench/searches/run.py [build dir]   (default: the newest build/* holding quellis and search_raw_bench)
Environment: BULK (entries, default 100000), REPEATS (default 5).
Absolute times on a shared machine are noisy; the ratios are what to track. Memory figures are sampled
VmRSS, not VmHWM: the lifetime peak would show the largest request so far, not the one measured.
"""
import json
import os
import statistics
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
from benchenv import KeptAlive, find_build, proc_status, use_build  # noqa: E402

BULK = int(os.environ.get("BULK", "100000"))
REPEATS = int(os.environ.get("REPEATS", "5"))
BASE = "ou=bulk,o=org"
REST_BASE = "o=org/ou=bulk"
FILTER = "(objectClass=person)"
TEN_THOUSAND = "(cn=bulk00*)"  # bulk000000 .. bulk009999


BUILD = use_build(find_build("bench/searches/search_raw_bench"))
from login_env import LoginEnv  # noqa: E402


class Session(KeptAlive):
    """One logged-in session over a kept-alive HTTP/1.1 connection (for the many small requests)."""

    def __init__(self, env, sid, token):
        super().__init__(env, sid, token, timeout=600)

    def call(self, method, path, body=None):
        status, elapsed, data = super().call(method, path, body)
        assert status == 200, (status, data[:300])
        return elapsed, data


def rss_kib(pid):
    return proc_status(pid, "VmRSS:")


class RssSampler:
    """The service's VmRSS read every few milliseconds while the block runs; `peak` is the largest
    reading (KiB)."""

    def __init__(self, pid, interval=0.005):
        self.pid, self.interval, self.peak = pid, interval, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while True:
            self.peak = max(self.peak, rss_kib(self.pid))
            if self._stop.wait(self.interval):
                break

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss_kib(self.pid))


def raw(env, *args):
    info = env.slapd.info
    out = subprocess.run([os.path.join(BUILD, "bench/searches/search_raw_bench"), info["address"], info["ca_file"],
                          env.user_dn, env.pwfile, *args], capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        sys.exit("search_raw_bench: " + out.stderr)
    return [float(x) for x in out.stdout.split()]


def curl_stream(env, sid, token, filter_text, version):
    fmt = "%{time_starttransfer} %{time_total} %{size_download}"
    out = subprocess.run(["curl", "-sk", version, "--noproxy", "*", "-o", "/dev/null", "-w", fmt, "-X", "POST",
                          "-H", "Content-Type: application/json", "-H", "Cookie: RSESSIONID=" + sid,
                          "-H", "X-CSRF-Token: " + token, "-H", "Origin: " + env.origin,
                          "--data-binary", json.dumps({"filter": filter_text}),
                          "https://127.0.0.1:%d/Quellis/v1/%s/%s/search" % (env.port, env.tree, REST_BASE)],
                         capture_output=True, text=True, timeout=3600)
    first, total, size = out.stdout.split()
    return float(first) * 1000, float(total), int(size)


def main():
    print("search benchmarks: %d entries under %s; machine shared with other builds, figures are noisy" %
          (BULK, BASE))
    with LoginEnv(console=False, slapd_options={"bulk": BULK}, LOGLEVEL="error") as env:
        env.pwfile = os.path.join(env.root.path, "user.pw")
        with open(env.pwfile, "w") as f:
            f.write(env.user_password)
        pid = env.service.proc.pid
        sid = env.login(env.user_dn, env.user_password)
        token = env.csrf(sid)
        s = Session(env, sid, token)
        path = "/Quellis/v1/%s/%s" % (env.tree, REST_BASE)

        print("\nsize-limit pages at page_size 100 (median of %d, ms)" % REPEATS)
        print("%-8s %10s %10s %8s" % ("page", "service", "raw", "ratio"))
        _, data = s.call("POST", path + "/search", {"filter": FILTER, "page_size": 100})
        link = json.loads(data)["page"]["next"]
        key = link.split("%2Fsearch%2F")[1].split("&")[0]
        for n in (1, 10, 100):
            if n == 1:
                times = [s.call("POST", path + "/search", {"filter": FILTER, "page_size": 100})[0]
                         for _ in range(REPEATS)]
            else:
                times = [s.call("GET", "/Quellis/v1/%s/search/%s&current=%d" % (env.tree, key, n))[0]
                         for _ in range(REPEATS)]
            ours = statistics.median(times)
            (theirs,) = raw(env, BASE, FILTER, "sizelimit", str(n * 100 + (1 if n == 1 else 0)), str(REPEATS))
            print("%-8d %10.2f %10.2f %8.2f" % (n, ours, theirs, ours / theirs))

        print("\nsize-limit pages at page_size 100: the service's RSS (MiB; VmRSS sampled every 5 ms)")
        print("%-8s %10s %12s %10s" % ("page", "before", "during", "after"))
        for n in (10, 100, 1000):
            if n * 100 > BULK:
                continue
            before = rss_kib(pid)
            with RssSampler(pid) as sampled:
                s.call("GET", "/Quellis/v1/%s/search/%s&current=%d" % (env.tree, key, n))
            after = rss_kib(pid)
            print("%-8d %10.1f %12.1f %10.1f" % (n, before / 1024, sampled.peak / 1024, after / 1024))

        print("\nforward pages at pageSize 100 (median, ms)")
        times = []
        first_ms, data = s.call("POST", path + "/forwardSearch", {"filter": FILTER, "pageSize": 100})
        times.append(first_ms)
        nxt = json.loads(data)["page"]["next"]
        for _ in range(99):
            ms, data = s.call("GET", nxt)
            times.append(ms)
        early, late = raw(env, BASE, FILTER, "paged", "100", "100")
        print("%-12s %10s %10s %8s" % ("pages", "service", "raw", "ratio"))
        for label, ours, theirs in (("1-10", statistics.median(times[:10]), early),
                                    ("91-100", statistics.median(times[-10:]), late)):
            print("%-12s %10.2f %10.2f %8.2f" % (label, ours, theirs, ours / theirs))

        print("\nstreamed search of every entry")
        print("%-10s %-9s %10s %12s %12s %14s" % ("entries", "protocol", "entries/s", "first byte ms",
                                                 "raw entries/s", "RSS MiB"))
        for filter_text in (TEN_THOUSAND, FILTER):
            entries, raw_rate, raw_first = raw(env, BASE, filter_text, "stream")
            for version in ("--http2", "--http1.1"):
                with RssSampler(pid) as sampled:
                    first, total, _ = curl_stream(env, sid, token, filter_text, version)
                print("%-10d %-9s %10.0f %12.1f %12.0f %14.1f" % (entries, version[2:], entries / total, first,
                                                                  raw_rate, sampled.peak / 1024))
            print("%-10s %-9s %10s %12.1f (raw first entry ms)" % ("", "raw", "", raw_first))

        print("\nmemory per page-cache entry (10,000 forward first pages)")
        before = rss_kib(pid)
        for _ in range(10000):
            s.call("POST", path + "/forwardSearch", {"filter": FILTER, "pageSize": 1, "attributes": ["cn"]})
        after = rss_kib(pid)
        print("RSS %.1f MiB -> %.1f MiB: %.0f bytes per entry" % (before / 1024, after / 1024,
                                                                  (after - before) * 1024 / 10000))


if __name__ == "__main__":
    main()
