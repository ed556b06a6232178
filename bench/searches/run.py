#!/usr/bin/python3
"""Search benchmarks: the search styles of the service against the raw searches they perform on our Conn
(search_raw_bench), one run against a private slapd holding BULK entries (default 100,000) under
ou=bulk,o=org with no size limit.

  size-limit pages 1, 10 and 100 at "page_size" 100   latency, beside the size-limited search of each
  size-limit pages 10, 100 and 1000 of 100 entries    the service's RSS before, during (peak of VmRSS
                                                      samples) and after each page
  large size-limit pages of about 1 and 2 MB          answer bytes and latency of a first page whose
                                                      "page_size" makes that much JSON (from the measured
                                                      size of one entry), beside the size-limited search
                                                      of as many entries; then small requests (another
                                                      session's GET /Quellis/v1/session, p50/p90) while
                                                      another process fetches the 2 MB page in a loop on
                                                      one connection, beside the same with nothing else
  forward pages 1 to 100 at "pageSize" 100            latency of pages 1-10 and 91-100, beside RFC 2696
  streamed search of every entry, HTTP/2 and 1.1     entries/s (curl), the service's RSS (peak of VmRSS
                                                      samples during the search), and the time from the
                                                      request sent on an open connection to the answer's
                                                      first byte (median of up to 3 further searches),
                                                      beside SearchWithChannel on our Conn (medians of as
                                                      many runs of entries/s and of its first entry from
                                                      the request); the same at
                                                      10,000 entries first, so the two peaks compare
  memory per page-cache entry                         RSS growth over 10,000 first pages, per page

Usage: bench/searches/run.py [build dir]   (default: the newest build/* holding quellis and search_raw_bench)
Environment: BULK (entries, default 100000), REPEATS (default 5), SECTIONS (the sections to run,
comma-separated, default all: pages, rss, large, forward, stream, cache). The large pages alone need only
BULK=20000: SECTIONS=large BULK=20000 bench/searches/run.py
Absolute times on a shared machine are noisy; the ratios are what to track. Memory figures are sampled
VmRSS, not VmHWM: the lifetime peak would show the largest request so far, not the one measured.
"""
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
from benchenv import KeptAlive, find_build, percentile, proc_status, use_build  # noqa: E402

BULK = int(os.environ.get("BULK", "100000"))
REPEATS = int(os.environ.get("REPEATS", "5"))
SECTIONS = set(os.environ.get("SECTIONS", "pages,rss,large,forward,stream,cache").split(","))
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


def first_byte(env, sid, token, filter_text, version):
    """Milliseconds from sending the streamed search of `filter_text` to the arrival of the answer's first
    bytes (its status and first entry go out together), on a connection that has carried one request
    before, as the raw side's has carried its bind; the rest of the answer is read to its end, so the
    search ends as a client's would."""
    import http.client
    import socket
    import ssl

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    path = "/Quellis/v1/%s/%s/search" % (env.tree, REST_BASE)
    body = json.dumps({"filter": filter_text}).encode()
    headers = {"Content-Type": "application/json", "Cookie": "RSESSIONID=" + sid, "X-CSRF-Token": token,
               "Origin": env.origin}
    if version == "--http1.1":
        conn = http.client.HTTPSConnection("127.0.0.1", env.port, context=ctx, timeout=600)
        conn.connect()
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # as curl: no Nagle delay
        conn.request("GET", "/Quellis/v1/session", headers=headers)
        warm = conn.getresponse()
        warm.read()
        assert warm.status == 200, warm.status
        start = time.perf_counter()
        conn.request("POST", path, body=body, headers=headers)
        answer = conn.getresponse()
        first = time.perf_counter()
        answer.read()
        conn.close()
        assert answer.status == 200, answer.status
        return (first - start) * 1000
    import h2.config
    import h2.connection
    import h2.events

    ctx.set_alpn_protocols(["h2"])
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", env.port), timeout=600),
                         server_hostname="localhost") as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        c.initiate_connection()
        sock.sendall(c.data_to_send())

        def exchange(stream, method, target, data):
            """Sends one request and reads its answer to the end: seconds from its last byte sent to the
            arrival of the bytes that held the answer's header."""
            c.send_headers(stream, [(":method", method), (":scheme", "https"),
                                    (":authority", "127.0.0.1:%d" % env.port), (":path", target),
                                    ("content-length", str(len(data)))] +
                           [(k.lower(), v) for k, v in headers.items()])
            c.send_data(stream, data, end_stream=True)
            sent = time.perf_counter()
            sock.sendall(c.data_to_send())
            first, ended = None, False
            while not ended:
                received = sock.recv(65536)
                arrived = time.perf_counter()  # decoding the frames is the client's own time
                assert received, "the service closed the connection before the answer ended"
                for event in c.receive_data(received):
                    if isinstance(event, h2.events.ResponseReceived) and first is None:
                        first = arrived
                    elif isinstance(event, h2.events.DataReceived):
                        c.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                        ended = True
                sock.sendall(c.data_to_send())
            return first - sent

        exchange(1, "GET", "/Quellis/v1/session", b"")
        return exchange(3, "POST", path, body) * 1000


def size_limit_pages(env, s, path, key):
    print("\nsize-limit pages at page_size 100 (median of %d, ms)" % REPEATS)
    print("%-8s %10s %10s %8s" % ("page", "service", "raw", "ratio"))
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


def size_limit_rss(env, s, pid, key):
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


def large_pages(env, s, path):
    # One entry's JSON in a page: the difference between pages of 101 entries and of 1, per entry.
    one = len(s.call("POST", path + "/search", {"filter": FILTER, "page_size": 1})[1])
    many = len(s.call("POST", path + "/search", {"filter": FILTER, "page_size": 101})[1])
    per_entry = (many - one) / 100
    print("\nlarge size-limit pages: first pages, one entry's JSON %.0f bytes (median of %d, ms)" %
          (per_entry, REPEATS))
    print("%-10s %10s %10s %10s %8s" % ("page_size", "bytes", "service", "raw", "ratio"))
    body = None
    for target in (1_000_000, 2_000_000):
        n = int(target / per_entry)
        if n + 1 > BULK:
            print("%-10d (more than BULK)" % n)
            continue
        body = {"filter": FILTER, "page_size": n}
        times, size = [], 0
        for _ in range(REPEATS):
            ms, data = s.call("POST", path + "/search", body)
            times.append(ms)
            size = len(data)
        ours = statistics.median(times)
        # The first page asks for one entry more than it shows, to know whether a next page exists.
        (theirs,) = raw(env, BASE, FILTER, "sizelimit", str(n + 1), str(REPEATS))
        print("%-10d %10d %10.2f %10.2f %8.2f" % (n, size, ours, theirs, ours / theirs))
    if body:
        small_beside_large(env, path, body)


def large_loop(env, sid, token, path, body, stop, fetched, pipe):
    """Fetches the page of `body` again and again on one connection until `stop`; sends the times."""
    s = Session(env, sid, token)
    times = []
    while not stop.is_set():
        times.append(s.call("POST", path + "/search", body)[0])
        fetched.value += 1
    pipe.send(times)


def small_beside_large(env, path, body, seconds=5):
    """Small requests of another session (its own directory connection) alone, then while another process
    fetches the large page `body` in a loop."""
    sid = env.login(env.user_dn, env.user_password)
    small = Session(env, sid, env.csrf(sid))
    # A session read and an entry read (each a directory round trip), and the router's 404 (none).
    requests = (("GET /Quellis/v1/session", lambda: small.call("GET", "/Quellis/v1/session")[0]),
                ("GET entry", lambda: small.call("GET", "%s/cn=bulk000001" % path)[0]),
                ("GET 404 (no directory)", lambda: KeptAlive.call(small, "GET", "/bench/not-found")[1]))

    def measure():
        times = {name: [] for name, _ in requests}
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for name, one in requests:
                times[name].append(one())
        return times

    alone = measure()
    # A process of its own, so that reading the large answers never holds this one's interpreter lock.
    ctx = multiprocessing.get_context("fork")
    stop, fetched = ctx.Event(), ctx.Value("i", 0)
    ours, theirs = ctx.Pipe()
    big_sid = env.login(env.user_dn, env.user_password)
    loop = ctx.Process(target=large_loop, args=(env, big_sid, env.csrf(big_sid), path, body, stop, fetched, theirs))
    loop.start()
    while fetched.value < 1 and loop.is_alive():
        time.sleep(0.01)
    loaded = measure()
    stop.set()
    big = ours.recv()
    loop.join()
    print("\nsmall requests on another session, alone and while the page of %d entries is fetched in a loop "
          "on one connection (%d s each, ms)" % (body["page_size"], seconds))
    print("%-26s %8s %8s %8s %8s %8s %8s %8s %8s" % ("request", "alone", "p50", "p90", "loaded", "p50", "p90",
                                                  "p50 x", "p90 x"))
    for name, _ in requests:
        a, b = alone[name], loaded[name]
        a50, a90, b50, b90 = percentile(a, 50), percentile(a, 90), percentile(b, 50), percentile(b, 90)
        print("%-26s %8d %8.2f %8.2f %8d %8.2f %8.2f %8.2f %8.2f" % (name, len(a), a50, a90, len(b), b50, b90,
                                                                     b50 / a50, b90 / a90))
    print("large pages fetched meanwhile: %d, median %.2f ms" % (len(big), statistics.median(big) if big else 0))


def forward_pages(env, s, path):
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


def streamed(env, sid, token, pid):
    print("\nstreamed search of every entry")
    print("%-10s %-9s %10s %14s %13s %12s %8s %14s" % ("entries", "protocol", "entries/s", "first byte ms",
                                                       "raw entries/s", "ratio", "first x", "RSS MiB"))
    for filter_text in (TEN_THOUSAND, FILTER):
        # First bytes vary from one search to the next more than rates do: each side's is a median.
        tries = max(1, min(3, REPEATS))
        runs = [raw(env, BASE, filter_text, "stream") for _ in range(tries)]
        entries = int(runs[0][0])
        raw_rate = statistics.median(r[1] for r in runs)
        raw_first = statistics.median(r[2] for r in runs)
        for version in ("--http2", "--http1.1"):
            with RssSampler(pid) as sampled:
                _, total, _ = curl_stream(env, sid, token, filter_text, version)
            first = statistics.median(first_byte(env, sid, token, filter_text, version) for _ in range(tries))
            print("%-10d %-9s %10.0f %14.1f %13.0f %12.2f %8.2f %14.1f" % (
                entries, version[2:], entries / total, first, raw_rate, entries / total / raw_rate,
                first / raw_first, sampled.peak / 1024))
        print("%-10s %-9s %10s %14.1f (raw first entry ms)" % ("", "raw", "", raw_first))


def page_cache_memory(s, path, pid):
    print("\nmemory per page-cache entry (10,000 forward first pages)")
    before = rss_kib(pid)
    for _ in range(10000):
        s.call("POST", path + "/forwardSearch", {"filter": FILTER, "pageSize": 1, "attributes": ["cn"]})
    after = rss_kib(pid)
    print("RSS %.1f MiB -> %.1f MiB: %.0f bytes per entry" % (before / 1024, after / 1024,
                                                              (after - before) * 1024 / 10000))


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

        _, data = s.call("POST", path + "/search", {"filter": FILTER, "page_size": 100})
        link = json.loads(data)["page"]["next"]
        key = link.split("%2Fsearch%2F")[1].split("&")[0]

        if "pages" in SECTIONS:
            size_limit_pages(env, s, path, key)
        if "rss" in SECTIONS:
            size_limit_rss(env, s, pid, key)
        if "large" in SECTIONS:
            large_pages(env, s, path)
        if "forward" in SECTIONS:
            forward_pages(env, s, path)
        if "stream" in SECTIONS:
            streamed(env, sid, token, pid)
        if "cache" in SECTIONS:
            page_cache_memory(s, path, pid)


if __name__ == "__main__":
    main()
