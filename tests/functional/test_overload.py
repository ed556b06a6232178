"""The service under slow pre-session work: logins to a directory server that accepts and never
answers take handler threads for up to a minute each, yet requests of existing sessions are served,
the handler threads stay within their cap, and one client address cannot take the threads that other
clients' logins need."""
import json
import socket
import ssl
import threading

from conftest import eventually
from login_env import LoginEnv

HANGING_LOGINS = 200
MAX_WORKERS = 64


class SilentServer:
    """Accepts TCP connections on 127.0.0.1 and never sends a byte."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.sock.close()
        for c in self.accepted:
            c.close()


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line")


def h2_connection(env, source=None):
    """An HTTP/2 connection to the service (from the local address `source` when given): the TLS
    socket and the client's protocol state."""
    import h2.config
    import h2.connection

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", env.port), timeout=20,
                                   source_address=(source, 0) if source else None)
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    return s, conn


def post_logins_on_one_connection(env, count, ldapserver, source=None, headers=()):
    """Sends `count` login POSTs (with the extra header fields `headers`) as streams of one HTTP/2
    connection (from the local address `source` when given) and leaves them waiting."""
    s, conn = h2_connection(env, source)
    body = json.dumps({"dn": env.user_dn, "password": env.user_password, "ldapserver": ldapserver}).encode()
    for _ in range(count):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "POST"), (":path", "/Quellis/v1/session"), (":scheme", "https"),
                                (":authority", "localhost"), ("origin", env.origin),
                                ("content-type", "application/json"), ("content-length", str(len(body)))]
                          + list(headers))
        conn.send_data(sid, body, end_stream=True)
    s.sendall(conn.data_to_send())
    return s, conn


def login_from(env, source):
    """The test user's login to the configured server from the local address `source`."""
    data = json.dumps({"dn": env.user_dn, "password": env.user_password, "ldapserver": env.slapd["address"]})
    return env.request("/Quellis/v1/session", "--interface", source, "-X", "POST", "-H",
                       "Content-Type: application/json", "--data-binary", data)


def statuses_on(s, conn, count):
    """Reads the answers of an HTTP/2 connection until `count` streams were answered: {status: n}."""
    import h2.events

    seen = {}
    while sum(seen.values()) < count:
        data = s.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived):
                status = int(dict(ev.headers)[b":status"])
                seen[status] = seen.get(status, 0) + 1
        s.sendall(conn.data_to_send())
    return seen


def test_hanging_logins_do_not_starve_existing_sessions():
    silent = SilentServer()
    try:
        # One client stands for many here: its share is the whole pre-session pool.
        with LoginEnv(MAXWORKERS=MAX_WORKERS, PRESESSIONWORKERS=16, PRESESSIONPERCLIENT=16) as env:
            sid = env.login(env.user_dn, env.user_password)
            token = env.csrf(sid)
            pid = env.service.proc.pid
            before = threads_of(pid)
            held, _ = post_logins_on_one_connection(env, HANGING_LOGINS, "127.0.0.1:%d" % silent.port)
            try:
                # The client's share of the logins to other servers (a quarter of half the pre-session
                # threads) is now stuck in TLS handshakes with the silent server; the others are refused.
                assert eventually(lambda: len(silent.accepted) >= 2, timeout=30), len(silent.accepted)
                for _ in range(3):
                    r = env.session(sid, token)
                    assert r.status == 200, (r.status, r.body)
                    assert json.loads(r.body)["treeName"] == env.tree
                # Only the pre-session share dialled out, and the pool stayed within its cap.
                assert len(silent.accepted) <= 16
                assert threads_of(pid) <= before + MAX_WORKERS
            finally:
                held.close()
    finally:
        silent.close()


def test_one_client_address_holds_only_its_share_of_the_logins():
    per_client = 2
    logins = 100
    silent = SilentServer()
    try:
        with LoginEnv(PRESESSIONWORKERS=16, PRESESSIONPERCLIENT=per_client) as env:
            held, conn = post_logins_on_one_connection(env, logins, "127.0.0.1:%d" % silent.port)
            try:
                # The client's share dials the silent server and waits there; its other logins are
                # refused at once instead of queueing behind them.
                assert statuses_on(held, conn, logins - per_client) == {503: logins - per_client}
                assert eventually(lambda: len(silent.accepted) == per_client), len(silent.accepted)
                # A login from another address is served while those still hang.
                r = login_from(env, "127.0.0.2")
                assert r.status == 201, (r.status, r.body)
                assert len(silent.accepted) == per_client
                assert "pre-session requests of 127.0.0.1" in env.root.app_log()
            finally:
                held.close()
    finally:
        silent.close()


def test_logins_to_a_silent_server_leave_the_configured_servers_logins_free():
    addresses, per_address, running = 8, 8, 4
    silent = SilentServer()
    try:
        # Every pre-session thread could be taken by these logins; only half of them may run, and those
        # hang for the whole test.
        with LoginEnv(PRESESSIONWORKERS=2 * running, PRESESSIONPERCLIENT=per_address, HANDSHAKETIMEOUT=300,
                      LOGINTIMEOUT=300) as env:
            held = [post_logins_on_one_connection(env, per_address, "127.0.0.1:%d" % silent.port,
                                                  "127.0.0.%d" % (2 + i)) for i in range(addresses)]
            try:
                # The others are refused as soon as their server is known, not queued behind them.
                refused = {}
                for s, conn in held:
                    for status, n in statuses_on(s, conn, per_address - 1).items():
                        refused[status] = refused.get(status, 0) + n
                assert list(refused) == [503] and refused[503] >= addresses * (per_address - 1), refused
                assert eventually(lambda: len(silent.accepted) == running), len(silent.accepted)
                # A login to the configured server from another address is served meanwhile.
                r = login_from(env, "127.0.0.100")
                assert r.status == 201, (r.status, r.body)
                assert len(silent.accepted) == running
                assert "Too many logins to directory servers other than the configured one" in env.root.app_log()
            finally:
                for s, _ in held:
                    s.close()
    finally:
        silent.close()


def unfinished_bodies(env, path, streams, size, source=None):
    """Opens `streams` POSTs to `path` without a cookie on one HTTP/2 connection (from `source` when
    given), sends `size` bytes of each body and leaves them unfinished."""
    s, conn = h2_connection(env, source)
    for _ in range(streams):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "POST"), (":path", path), (":scheme", "https"),
                                (":authority", "localhost"), ("origin", env.origin),
                                ("content-type", "application/json"), ("content-length", str(size + 10))])
        # In frames the peer takes and within the flow-control windows: what the windows leave out of
        # `size` is simply not sent, the body stays unfinished either way.
        sent = 0
        while sent < size:
            n = min(size - sent, conn.max_outbound_frame_size, conn.local_flow_control_window(sid))
            if n <= 0:
                break
            conn.send_data(sid, b" " * n)
            sent += n
    s.sendall(conn.data_to_send())
    return s, conn


def test_bodies_without_a_session_are_pre_session_work_on_every_route():
    """Unfinished bodies without a session count in the client's pre-session share from their first
    frame, on the login as on any other route, and many addresses holding theirs leave room for
    another address's login."""
    per_client = 2
    streams = 10
    with LoginEnv(PRESESSIONPERCLIENT=per_client) as env:
        # Each path from an address of its own: the places of a closed connection are given back
        # when the server sees the close, which the next connection does not wait for.
        paths = ("/Quellis/v1/session", "/Quellis/v1/%s/o=org/anything" % env.tree)
        for i, path in enumerate(paths):
            held, conn = unfinished_bodies(env, path, streams, 1000, "127.0.0.%d" % (3 + i))
            try:
                assert statuses_on(held, conn, streams - per_client) == {503: streams - per_client}, path
            finally:
                held.close()
        holders = [unfinished_bodies(env, "/Quellis/v1/%s/o=org/anything" % env.tree, per_client, 60000,
                                     "127.0.0.%d" % (10 + i))[0] for i in range(16)]
        try:
            data = json.dumps({"dn": env.user_dn, "password": env.user_password,
                               "ldapserver": env.slapd["address"]})
            r = env.request("/Quellis/v1/session", "--interface", "127.0.0.2", "-X", "POST", "-H",
                            "Content-Type: application/json", "--data-binary", data)
            assert r.status == 201, (r.status, r.body)
        finally:
            for h in holders:
                h.close()
