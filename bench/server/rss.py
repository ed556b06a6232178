#!/usr/bin/python3
"""Resident memory of the quellis program while hostile clients hold connections open: HTTP/1.1
connections that send a header of almost the whole 1 MiB limit and never end it, HTTP/1.1 requests
with tens of thousands of small header fields, HTTP/2 connections whose every stream carries a
header list that the HPACK table makes tiny on the wire but large once decoded, and then waits for a
body that never comes, and TLS connections that say nothing after their handshake. Prints VmRSS
before, while each load is held, and after it is gone. Then logins without a session whose body is a
large flat JSON array, all at once: the peak RSS (VmHWM) they caused and their slowest answer. Then,
on a service with the default limits, HTTP/2 connections whose 240 login streams each send 64,000
bytes of body and never end it: the peak RSS and how many streams were answered 503.
Then, with a logged-in session (slapd as the directory): size-limit searches at once whose body is an
object with a large "attributes" array of numbers, {"filter":"(cn=nobody)","attributes":[0,0,...]}:
their peak RSS and answers.
Last, floods from a directory server that a login names (the fake directory server, whose certificate
the service trusts), each with a service of its own: RSS before, the peak (VmHWM) and after, and the
answers with their times:
  classes   a new tree's background read of cn=schema's objectClasses met with --flood-mib MiB of
            entries (4 MiB each), RSS over --watch seconds after the login with no request running
  poller    the schema poller's modifyTimestamp read (every 2 s) met with the same flood, likewise
  syntaxes  the first login's ldapSyntaxes read met with the same flood: 1, then 3 logins at once
            (of three trees, each on a fake directory server of its own)
  referral  binds answered with a referral of 6.5 million 8-octet URIs (a 65 MB message): 1, then 4
            logins at once from one address
  treename  a login whose root DSE names a tree of 32 MiB
  reads     after a login, GET /session, GET .../schema/attributes and the child listing, each met
            with 200,000 entries of about 740 bytes (150 MB)
  cookie    6 forward searches each answered with a 48 MiB paging cookie: RSS before and after
Everything talks to 127.0.0.x.

Usage: bench/server/rss.py <build dir> [--h1 N] [--fields N] [--h2 N] [--idle N] [--logins N]
                           [--login-mib M] [--h2-logins N] [--searches N] [--search-mib M]
                           [--floods all|none|NAME,...] [--flood-mib M] [--watch S] [--login-timeout S]
A load given 0 is left out. The build dir may be an older build: the peers and this script are the
ones beside it."""
import argparse
import contextlib
import os
import socket
import ssl
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "common"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "functional"))
from benchenv import KeptAlive, use_build  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def tls(port, alpn, source=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    raw = socket.create_connection(("127.0.0.1", port), timeout=30,
                                   source_address=(source, 0) if source else None)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def h1_big_header(port, count):
    """Connections that each send ~960 KiB of header and stop before its end."""
    held = []
    line = b"X-Filler: " + b"a" * 8000 + b"\r\n"
    head = b"GET /bench HTTP/1.1\r\nHost: localhost\r\n" + line * 120
    for _ in range(count):
        s = tls(port, "http/1.1")
        s.sendall(head)
        held.append(s)
    return held


def h1_many_fields(port, count):
    """Complete requests of 20000 small fields each (about 500 KiB), answered, connections kept."""
    held = []
    head = b"GET /bench HTTP/1.1\r\nHost: localhost\r\n" + b"".join(b"X-F%05d: v\r\n" % i for i in range(20000))
    for _ in range(count):
        s = tls(port, "http/1.1")
        s.sendall(head + b"\r\n")
        s.recv(4096)
        held.append(s)
    return held


def h2_streams(port, count):
    """Connections that open 250 streams each with a header list decoding to ~64 KiB (one HPACK
    table entry repeated), and never end them."""
    import h2.config
    import h2.connection

    held = []
    field = ("x-filler", "b" * 3900)
    for _ in range(count):
        s = tls(port, "h2")
        c = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        c.initiate_connection()
        for _ in range(250):
            sid = c.get_next_available_stream_id()
            c.send_headers(sid, [(":method", "POST"), (":path", "/bench"), (":scheme", "https"),
                                 (":authority", "localhost")] + [field] * 15)
        s.sendall(c.data_to_send())
        held.append((s, c))
    return held


def idle_tls(port, count):
    """Connections that end their TLS handshake and then send nothing: half HTTP/1.1, half HTTP/2
    (with the client preface, so that the server's HTTP/2 side is set up)."""
    held = []
    for i in range(count):
        s = tls(port, "h2" if i % 2 else "http/1.1")
        if i % 2:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00")
        held.append(s)
    return held


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def at_once(port, count, head, body, source=None):
    """`count` requests `head` + `body` at once, each on a connection of its own. Gives the statuses and
    the slowest answer in seconds."""
    import threading

    statuses, times = [], []
    start = threading.Barrier(count)

    def one():
        s = tls(port, "http/1.1", source)
        start.wait()
        t0 = time.monotonic()
        try:
            s.sendall(head)
            # The server may answer before it has read the body, and then close.
            s.sendall(body)
        except OSError:
            pass
        answer = b""
        try:
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        except OSError:
            pass
        times.append(time.monotonic() - t0)
        statuses.append(answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/") else "none")
        s.close()

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses, max(times)


def h2_unfinished_logins(port, count, streams, size, path="/Quellis/v1/session", sources=(None,)):
    """`count` HTTP/2 connections (from the local addresses `sources` in turn), each opening `streams`
    POSTs to `path` without a cookie and sending `size` bytes of each body without ending it. Gives
    the held connections and the streams answered 503."""
    import select

    import h2.config
    import h2.connection
    import h2.events
    import h2.exceptions

    held, refused = [], 0
    piece = b"[" + b"1," * 8192
    for i in range(count):
        s = tls(port, "h2", sources[i % len(sources)])
        c = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        c.initiate_connection()
        s.sendall(c.data_to_send())
        closed = set()

        def take(block):
            nonlocal refused
            if not select.select([s], [], [], 5 if block else 0)[0]:
                return False
            data = s.recv(1 << 20)
            if not data:
                raise EOFError
            for ev in c.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    refused += dict(ev.headers).get(b":status") == b"503"
                    closed.add(ev.stream_id)
                elif isinstance(ev, (h2.events.StreamReset, h2.events.StreamEnded)):
                    closed.add(ev.stream_id)
            s.sendall(c.data_to_send())
            return True

        left = {}
        for _ in range(streams):
            sid = c.get_next_available_stream_id()
            c.send_headers(sid, [(":method", "POST"), (":path", path), (":scheme", "https"),
                                 (":authority", "localhost"), ("content-type", "application/json")])
            left[sid] = size
        s.sendall(c.data_to_send())
        try:
            while left:
                sent = False
                for sid in list(left):
                    if sid in closed:
                        del left[sid]
                        continue
                    n = min(c.local_flow_control_window(sid), c.max_outbound_frame_size, left[sid], len(piece))
                    if n <= 0:
                        continue
                    try:
                        c.send_data(sid, piece[:n])
                    except h2.exceptions.StreamClosedError:
                        del left[sid]
                        continue
                    left[sid] -= n
                    sent = True
                    if left[sid] == 0:
                        del left[sid]
                s.sendall(c.data_to_send())
                while take(False):
                    pass
                if not sent and not take(True):
                    break  # the server takes nothing more
            while take(False):
                pass
        except (EOFError, OSError):
            pass
        held.append(s)
    return held, refused


def login_bodies(port, count, mib, origin, source=None):
    """`count` logins at once, each a POST to the session resource without a session whose body is a
    flat JSON array of about `mib` MiB. Gives the statuses and the slowest answer in seconds."""
    body = b"[" + b"1," * (mib * 1024 * 1024 // 2) + b"1]"
    head = ("POST /Quellis/v1/session HTTP/1.1\r\nHost: localhost\r\nOrigin: %s\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (origin, len(body))).encode()
    return at_once(port, count, head, body, source)


def session_bodies(count, mib):
    """`count` size-limit searches at once from one logged-in session, each with a body of about `mib`
    MiB whose "attributes" array holds numbers. Gives RSS before, the peak, the answers, the slowest
    answer in seconds and RSS a few seconds after."""
    from login_env import LoginEnv

    body = b'{"filter":"(cn=nobody)","attributes":[' + b"0," * (mib * 1024 * 1024 // 2) + b"0]}"
    with LoginEnv(console=False) as env:
        sid = env.login(env.user_dn, env.user_password)
        token = env.csrf(sid)
        token = token if isinstance(token, str) else token.get("token", "")
        pid = env.service.proc.pid
        head = ("POST /Quellis/v1/%s/search HTTP/1.1\r\nHost: localhost\r\nOrigin: %s\r\n"
                "Cookie: RSESSIONID=%s\r\nX-CSRF-Token: %s\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\n\r\n" % (env.tree, env.origin, sid, token, len(body))).encode()
        time.sleep(1)
        before = rss_kib(pid)
        reset_peak(pid)
        statuses, slowest = at_once(env.port, count, head, body)
        peak = peak_kib(pid)
        time.sleep(8)
        return before, peak, statuses, slowest, rss_kib(pid)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--h1", type=int, default=200)
    ap.add_argument("--fields", type=int, default=200)
    ap.add_argument("--h2", type=int, default=20)
    ap.add_argument("--idle", type=int, default=5000)
    ap.add_argument("--logins", type=int, default=64)
    ap.add_argument("--login-mib", type=int, default=14)
    ap.add_argument("--h2-logins", type=int, default=16,
                    help="HTTP/2 connections of 240 unfinished login bodies of 64,000 bytes each")
    ap.add_argument("--searches", type=int, default=64)
    ap.add_argument("--search-mib", type=int, default=15)
    ap.add_argument("--floods", default="all", help="all, none, or some of " + ",".join(FLOODS))
    ap.add_argument("--flood-mib", type=int, default=512, help="MiB of entries in each schema-read flood")
    ap.add_argument("--watch", type=float, default=20, help="seconds RSS is watched after a background flood")
    ap.add_argument("--login-timeout", type=int, help="LOGINTIMEOUT of the flood services (default: theirs)")
    a = ap.parse_args()
    floods = list(FLOODS) if a.floods == "all" else [] if a.floods == "none" else a.floods.split(",")
    unknown = [f for f in floods if f not in FLOODS]
    if unknown:
        ap.error("unknown floods: " + ",".join(unknown))
    use_build(a.build)
    import conftest

    conftest.QUELLIS = os.environ["QUELLIS_BIN"]
    conftest.TOLBRIN = os.environ["QUELLIS_TOLBRIN"]
    root = conftest.Root()
    origin = "https://bench.client"
    # One client address sends every login here: its share of the pre-session threads is all of them.
    service = conftest.start_service(root, LOGLEVEL="error", ORIGIN=origin, MAXCONNECTIONS=2 * a.idle + 100,
                                     PRESESSIONPERCLIENT=max(a.logins, 1))
    try:
        assert conftest.eventually(lambda: conftest.answers(service.port))
        pid = service.proc.pid
        time.sleep(1)
        print("%-44s %8d KiB" % ("idle", rss_kib(pid)))
        for name, load, n in (("HTTP/1.1 header of ~960 KiB, never ended", h1_big_header, a.h1),
                              ("HTTP/1.1 20000 fields per request", h1_many_fields, a.fields),
                              ("HTTP/2 250 streams x ~64 KiB decoded", h2_streams, a.h2),
                              ("TLS connections idle after the handshake", idle_tls, a.idle)):
            if n == 0:
                continue
            held = load(service.port, n)
            time.sleep(2)
            print("%-44s %8d KiB  (%d connections, %d open at the server)" %
                  (name, rss_kib(pid), n, len(held)))
            for h in held:
                (h[0] if isinstance(h, tuple) else h).close()
            time.sleep(2)
            print("%-44s %8d KiB" % ("  after closing them", rss_kib(pid)))
        if a.logins:
            before = rss_kib(pid)
            reset_peak(pid)
            statuses, slowest = login_bodies(service.port, a.logins, a.login_mib, origin)
            counts = {st: statuses.count(st) for st in sorted(set(statuses))}
            print("%-44s %8d KiB  (peak %d KiB with %d logins of a %d MiB array at once; answers %s; "
                  "slowest %.2f s)" % ("logins with a large array body", rss_kib(pid), peak_kib(pid), a.logins,
                                       a.login_mib, counts, slowest))
            print("%-44s %8d KiB" % ("  before them", before))
    finally:
        service.stop()
        root.remove()
    if a.h2_logins:
        # A service of its own with the default limits: one client's share of the pre-session work,
        # and the bodies such work may hold, are what this load meets.
        root = conftest.Root()
        service = conftest.start_service(root, LOGLEVEL="error", ORIGIN=origin)
        try:
            assert conftest.eventually(lambda: conftest.answers(service.port))
            pid = service.proc.pid
            time.sleep(1)
            before = rss_kib(pid)
            reset_peak(pid)
            many = tuple("127.0.0.%d" % (2 + i) for i in range(a.h2_logins))
            for name, path, sources in (
                    ("HTTP/2 unfinished login bodies", "/Quellis/v1/session", (None,)),
                    ("HTTP/2 unfinished bodies, any other route", "/Quellis/v1/t/o=org/anything", (None,)),
                    ("  the same from as many addresses", "/Quellis/v1/t/o=org/anything", many)):
                before = rss_kib(pid)
                reset_peak(pid)
                held, refused = h2_unfinished_logins(service.port, a.h2_logins, 240, 64000, path, sources)
                time.sleep(1)
                # A small login from an address of its own while the bodies are held.
                statuses, slowest = login_bodies(service.port, 1, 0, origin, "127.0.1.1")
                print("%-44s %8d KiB  (peak %d KiB; %d connections x 240 streams of 64,000 bytes never "
                      "ended; %d answered 503; another address's login: %s in %.2f s)" %
                      (name, rss_kib(pid), peak_kib(pid), a.h2_logins, refused, statuses, slowest))
                print("%-44s %8d KiB" % ("  before them", before))
                for h in held:
                    h.close()
                time.sleep(2)
        finally:
            service.stop()
            root.remove()
    if a.searches:
        before, peak, statuses, slowest, after = session_bodies(a.searches, a.search_mib)
        counts = {st: statuses.count(st) for st in sorted(set(statuses))}
        print("%-44s %8d KiB  (peak %d KiB with %d searches of a %d MiB body at once; answers %s; "
              "slowest %.2f s)" % ("session searches, numbers as attributes", after, peak, a.searches,
                                   a.search_mib, counts, slowest))
        print("%-44s %8d KiB" % ("  before them", before))
    if a.login_timeout is not None:
        FLOOD_SETTINGS["LOGINTIMEOUT"] = str(a.login_timeout)
    for name in floods:
        FLOODS[name](a)


# -- floods from a directory server a login names ---------------------------------------------------

USER = "uid=anyone,o=org"
FLOOD_SETTINGS = {"LOGLEVEL": "error"}  # every flood service's


@contextlib.contextmanager
def flood_env(tree, **settings):
    """A service with the fake directory server as a server logins may name, its root DSE naming `tree`
    (a tree the service has not seen) and an entry for USER."""
    from login_env import LoginEnv

    with LoginEnv(**FLOOD_SETTINGS, **settings) as env:
        seed(env.fake, tree)
        env.route_tree = tree.lower()
        yield env


def seed(fake, tree):
    fake.tree_put(USER, {"objectClass": ["person"], "uid": ["anyone"], "cn": ["anyone"]})
    fake.tree_put("", {"objectClass": ["top"], "directoryTreeName": [tree]})


def another_fake(env, tree):
    """One more fake directory server with the certificate of the environment's (which the service
    trusts), its own tree `tree`, and the subschema entry LoginEnv gives the first."""
    from peers import FakeDir

    cert = env.fake["cert_file"]
    fake = FakeDir(cert=cert, key=cert[:-len(".pem")] + ".key", ca=env.fake["ca_file"]).start()
    fake.tree_put("cn=schema", env.fake.tree()["cn=schema"])
    seed(fake, tree)
    return fake


def schema_flood(attribute, value, mib):
    """A rule answering every read of cn=schema asking for `attribute` with `mib` MiB of entries, each of
    about 4 MiB of copies of `value`."""
    copies = 4 * 1024 * 1024 // (len(value) + 2)
    return {"op": "search", "dn": "cn=schema", "attribute": attribute, "times": 0, "replies": [
        {"type": "entry", "dn": "cn=schema", "attributes": {attribute: [{"text": value, "copies": copies}]},
         "repeat": max(1, mib // 4)}, {"code": 0}]}


def logins_at_once(env, sources, servers=None):
    """Logins of USER, one from each address of `sources`, all at once, naming the fake directory server
    or the server of `servers` at the same place: ["status in seconds"]."""
    import threading

    from logins import timed_login

    out = [None] * len(sources)

    def one(i):
        try:
            server = servers[i] if servers else env.fake["address"]
            status, took = timed_login(env, sources[i], USER, "any", server)
            out[i] = "%s in %.2f s" % (status, took)
        except OSError as e:
            out[i] = "failed (%s)" % e.__class__.__name__

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(sources))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def measured(name, pid, load, details):
    """One row of a load run now: `details` of what `load` gives back."""
    before = rss_kib(pid)
    reset_peak(pid)
    flood_line(name, pid, before, details(load()))


def flood_line(name, pid, before, details, settle=5):
    """One row: RSS `settle` seconds after the load (freed pages go back meanwhile), before it, its peak."""
    time.sleep(settle)
    print("%-44s %8d KiB  (before %d KiB, peak %d KiB; %s)" % (name, rss_kib(pid), before, peak_kib(pid), details),
          flush=True)


def taken(env, attribute):
    return sum(1 for r in env.fake.requests() if r.get("op") == "search" and attribute in r.get("attributes", []))


def background(a, name, attribute, value, settings, script_first):
    """A login to a new tree, then RSS while the background read of `attribute` meets the flood."""
    with flood_env("Flood-" + name, **settings) as env:
        pid = env.service.proc.pid
        flood = schema_flood(attribute, value, a.flood_mib)
        if script_first:
            env.fake.script(flood)
        time.sleep(1)
        before = rss_kib(pid)
        answers = logins_at_once(env, ["127.0.0.2"])
        if not script_first:
            env.fake.script(flood)
        # The peak from here on is the background read's alone: no request runs.
        reset_peak(pid)
        after_login = rss_kib(pid)
        time.sleep(a.watch)
        flood_line("%s flood, %gs after the login" % (attribute, a.watch), pid, before,
                   "the peak after the login; %d MiB of entries; login %s; %d KiB right after it; "
                   "%d reads of %s taken" % (a.flood_mib, answers[0], after_login, taken(env, attribute), attribute),
                   settle=0)


def flood_classes(a):
    background(a, "Classes", "objectClasses", "( 1.3.6.1.4.1.32473.9.9 NAME 'floodClass' SUP top STRUCTURAL "
               "MUST cn MAY description )", {}, True)


def flood_poller(a):
    background(a, "Poll", "modifyTimestamp", "20240101000000Z", {"SCHEMACACHEUPDATEFREQ": "2"}, False)


def flood_syntaxes(a):
    """One first login of a tree, then three of three trees (of three servers) at once."""
    with flood_env("Flood-Syntaxes") as env, contextlib.ExitStack() as stack:
        pid = env.service.proc.pid
        more = []
        for i in (2, 3):
            more.append(another_fake(env, "Flood-Syntaxes-%d" % i))
            stack.callback(more[-1].stop)
        flood = schema_flood("ldapSyntaxes", "( 1.3.6.1.4.1.1466.115.121.1.15 DESC 'Directory String' )", a.flood_mib)
        for fake in [env.fake] + more:
            fake.script(flood)
        time.sleep(1)
        for count in (1, 3):
            if count > 1:
                env.fakedir_tree("Flood-Syntaxes-1")
            servers = [f["address"] for f in ([env.fake] + more)[:count]]
            measured("ldapSyntaxes flood, %d first login(s) at once" % count, pid,
                     lambda: logins_at_once(env, ["127.0.0.%d" % (2 + i) for i in range(count)], servers),
                     lambda answers: "%d MiB of entries each; logins %s" % (a.flood_mib, answers))


def flood_referral(a):
    with flood_env("Flood-Referral") as env:
        pid = env.service.proc.pid
        env.fake.script({"op": "bind", "dn": USER, "times": 0, "replies": [
            {"code": 10, "referral": [{"text": "ldap://a", "copies": 6500000}]}]})
        time.sleep(1)
        for count in (1, 4):
            measured("bind referral of 65 MB, %d login(s) at once" % count, pid,
                     lambda: logins_at_once(env, ["127.0.0.2"] * count), lambda answers: "logins %s" % answers)


def flood_tree_name(a):
    with flood_env("Flood-Name") as env:
        pid = env.service.proc.pid
        env.fake.tree_put("", {"objectClass": ["top"], "directoryTreeName": [{"text": "T", "times": 32 << 20}]})
        time.sleep(1)
        measured("tree name of 32 MiB, one login", pid, lambda: logins_at_once(env, ["127.0.0.2"]),
                 lambda answers: "login %s" % answers[0])


def signed_in(env):
    sid = env.login(USER, "any", server=env.fake["address"])
    token = env.csrf(sid, env.route_tree)
    return KeptAlive(env, sid, token if isinstance(token, str) else token.get("token", ""), 120)


def timed_call(client, method, path, body=None):
    try:
        status, ms, data = client.call(method, path, body)
        return "%d in %.2f s, %d bytes" % (status, ms / 1000, len(data))
    except Exception as e:  # a connection closed without an answer is a figure too
        return "no answer (%s)" % e.__class__.__name__


def flood_reads(a):
    with flood_env("Flood-Reads") as env:
        pid = env.service.proc.pid
        entries = {"op": "search", "times": 0, "replies": [
            {"type": "entry", "dn": "cn=x,o=org", "attributes": {"objectClass": ["top"], "cn": ["x"],
                                                                 "description": {"text": "d", "times": 700}},
             "repeat": 200000}, {"code": 0}]}
        for name, path in (("GET /session", "/Quellis/v1/session"),
                           ("GET .../schema/attributes", "/Quellis/v1/%s/schema/attributes" % env.route_tree),
                           ("GET .../o=org/ (children)", "/Quellis/v1/%s/o=org/" % env.route_tree)):
            client = signed_in(env)
            time.sleep(1)
            env.fake.script(entries)
            measured("%s met with 150 MB" % name, pid, lambda: timed_call(client, "GET", path),
                     lambda answer: "answer %s" % answer)
            env.fake.clear_script()


def flood_cookie(a):
    with flood_env("Flood-Cookie") as env:
        pid = env.service.proc.pid
        client = signed_in(env)
        env.fake.script({"op": "search", "dn": "o=org", "times": 0, "replies": [
            {"type": "entry", "dn": "cn=x,o=org", "attributes": {"cn": ["x"]}},
            {"code": 0, "controls": [{"type": "1.2.840.113556.1.4.319", "cookie": {"text": "c", "times": 48 << 20}}]}]})
        time.sleep(1)
        path = "/Quellis/v1/%s/o=org/forwardSearch" % env.route_tree
        body = {"scope": "sub", "filter": "(objectClass=*)", "pageSize": 10}
        measured("forward searches, 48 MiB paging cookie", pid,
                 lambda: [timed_call(client, "POST", path, body) for _ in range(6)],
                 lambda answers: "6 requests: %s" % answers)


FLOODS = {"classes": flood_classes, "poller": flood_poller, "syntaxes": flood_syntaxes,
          "referral": flood_referral, "treename": flood_tree_name, "reads": flood_reads, "cookie": flood_cookie}


if __name__ == "__main__":
    main()
