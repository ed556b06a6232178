"""Shared helpers of the functional tests: private QUELLIS_ROOT trees with the server key stored by
Tolbrin, the quellis program and the fixture server as subprocesses, and small HTTPS clients (curl,
openssl s_client, an HTTP/2 client). Everything talks to 127.0.0.1 only."""
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import pytest

QUELLIS = os.environ.get("QUELLIS_BIN", "")
TOLBRIN = os.environ.get("QUELLIS_TOLBRIN", "")
FIXTURE = os.environ.get("QUELLIS_FIXTURE_SERVER", "")


sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers"))
from peerlife import PortReservation  # noqa: E402


def eventually(condition, timeout=20.0, pause=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(pause)
    return condition()


def make_cert(directory, kind):
    """A self-signed certificate for localhost/127.0.0.1 and its key: kind "rsa" or "ecdsa"."""
    key_opt = ["-newkey", "rsa:2048"] if kind == "rsa" else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    cert, key = os.path.join(directory, kind + ".crt"), os.path.join(directory, kind + ".key")
    subprocess.run(["openssl", "req", "-x509", *key_opt, "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=60)
    return cert, key


class Root:
    """A private QUELLIS_ROOT: secret store set up, and (with store_key) the server key stored by Tolbrin
    with the chain in the service's default certificate file."""

    def __init__(self, kind="rsa", store_key=True):
        self.path = tempfile.mkdtemp(prefix="quellis-func-")
        os.makedirs(os.path.join(self.path, "etc/opt/vestrane"))
        with open(os.path.join(self.path, "etc/opt/vestrane/sorbel64.cfg"), "w") as f:
            f.write("sorbel:V:/var/opt/vestrane/sorbel/secrets\n")
        os.makedirs(os.path.join(self.path, "var/opt/vestrane/sorbel/secrets", str(os.getuid())))
        work = os.path.join(self.path, "in")
        os.makedirs(work)
        self.cert, self.key = make_cert(work, kind)
        self.cert_file = os.path.join(self.path, "etc/opt/vestrane/Quellis/conf/ssl/private/cert.pem")
        os.makedirs(os.path.dirname(self.cert_file))
        if store_key:
            p12 = os.path.join(work, "server.p12")
            subprocess.run(["openssl", "pkcs12", "-export", "-in", self.cert, "-inkey", self.key, "-passout",
                            "pass:p12", "-out", p12], check=True, capture_output=True, timeout=60)
            r = subprocess.run([TOLBRIN, "-i", p12, "-p", "p12", "-o", self.cert_file], capture_output=True,
                               text=True, timeout=60, env={**os.environ, "QUELLIS_ROOT": self.path})
            assert r.returncode == 0, r.stdout + r.stderr

    def log_dir(self):
        return os.path.join(self.path, "var/opt/vestrane/Quellis/log")

    def audit_lines(self, kind=None):
        try:
            with open(os.path.join(self.log_dir(), "quellis_audit.log")) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [l for l in lines if kind is None or "|" + kind + "|" in l]

    def app_log(self):
        try:
            with open(os.path.join(self.log_dir(), "quellis.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Process:
    """A program under test with its output collected in files."""

    def __init__(self, argv, env, cwd):
        self.out_path = os.path.join(cwd, "out.%d.txt" % time.monotonic_ns())
        self.err_path = self.out_path.replace("out.", "err.")
        self.reservations = []  # ports held for the program (PortReservation), released by stop()
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(argv, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    def stdout(self):
        with open(self.out_path) as f:
            return f.read()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=30)
        for reservation in self.reservations:
            reservation.release()


def service_env(root, **extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/root"),
           "QUELLIS_ROOT": root.path, "LOGLEVEL": "info"}
    env.update({k: str(v) for k, v in extra.items()})
    return env


def start_service(root, port=None, argv=(), **extra):
    """The service on `port`, else on a port reserved for it until its stop() (its settings name its own
    port, so it cannot take port 0 and report what it got)."""
    reservation = PortReservation() if port is None else None
    port = port or reservation.port
    p = Process([QUELLIS, *argv], service_env(root, LISTENADDR="127.0.0.1:%d" % port, **extra), root.path)
    p.port = port
    if reservation:
        p.reservations.append(reservation)
    return p


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            with ctx.wrap_socket(s, server_hostname="localhost"):
                return True
    except OSError:
        return False


class Reply:
    def __init__(self, status, version, headers, body):
        self.status, self.version, self.headers, self.body = status, version, headers, body

    def header(self, name):
        values = self.all(name)
        return values[0] if values else None

    def all(self, name):
        return [v for (k, v) in self.headers if k.lower() == name.lower()]


def curl(port, path, *args, http="--http2"):
    """One request with curl; gives the final answer's status, HTTP version, headers and body."""
    with tempfile.TemporaryDirectory() as d:
        hdr, body = os.path.join(d, "h"), os.path.join(d, "b")
        r = subprocess.run(["curl", "-sk", http, "--noproxy", "*", "--max-time", "20", "-D", hdr, "-o", body, "-w",
                            "%{http_code} %{http_version}", *args, "https://127.0.0.1:%d%s" % (port, path)],
                           capture_output=True, text=True, timeout=60)
        status, version = r.stdout.split()
        headers = []
        with open(hdr, newline="") as f:
            blocks = f.read().strip().split("\r\n\r\n")
        for line in blocks[-1].split("\r\n")[1:]:
            k, _, v = line.partition(":")
            headers.append((k.strip(), v.strip()))
        data = b""
        if os.path.exists(body):  # curl writes no file for an empty body
            with open(body, "rb") as f:
                data = f.read()
        return Reply(int(status), version, headers, data)


def s_client(port, *args):
    """openssl s_client's handshake report (returncode, text)."""
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "localhost",
                        *args], input="", capture_output=True, text=True, errors="replace", timeout=30)
    return r.returncode, r.stdout + r.stderr


def h2_get(port, path, headers=()):
    """A GET over HTTP/2 with the h2 library: (status, headers, body)."""
    return h2_request(port, "GET", path, headers)


def h2_request(port, method, path, headers=(), body=b""):
    """One request over HTTP/2 with the h2 library, sending the body as flow control allows: (status,
    headers, body) of the answer (status None when the stream ended without one)."""
    import h2.config
    import h2.connection
    import h2.events

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            assert s.selected_alpn_protocol() == "h2"
            conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
            conn.initiate_connection()
            extra = [("content-length", str(len(body)))] if body else []
            conn.send_headers(1, [(":method", method), (":path", path), (":scheme", "https"),
                                  (":authority", "localhost"), *headers, *extra], end_stream=not body)
            s.sendall(conn.data_to_send())
            status, got, answer, sent, open_stream = None, [], b"", 0, True
            while True:
                window = conn.local_flow_control_window(1) if open_stream and sent < len(body) else 0
                if window > 0:
                    n = min(window, conn.max_outbound_frame_size, len(body) - sent)
                    conn.send_data(1, body[sent:sent + n], end_stream=sent + n == len(body))
                    sent += n
                    s.sendall(conn.data_to_send())
                    continue
                data = s.recv(65536)
                if not data:
                    return status, got, answer
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.ResponseReceived):
                        got = [(k.decode(), v.decode()) for k, v in ev.headers]
                        status = int(dict(got)[":status"])
                    elif isinstance(ev, h2.events.DataReceived):
                        answer += ev.data
                        conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                        return status, got, answer
                s.sendall(conn.data_to_send())


@pytest.fixture
def root():
    r = Root()
    yield r
    r.remove()
