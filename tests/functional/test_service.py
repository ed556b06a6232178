"""The quellis program over real HTTPS: TLS settings, HTTP/2 and HTTP/1.1 on one port, socket
activation, the service start and stop records, the router's own answers and the middleware on the
token resource."""
import os
import signal
import socket
import subprocess

import pytest

from conftest import (QUELLIS, PortReservation, Root, curl, eventually, answers, h2_get, s_client, service_env,
                      start_service)


@pytest.fixture(scope="module")
def served():
    """One service with auditing on, shared by the read-only tests of this module."""
    root = Root()
    p = start_service(root)
    assert eventually(lambda: answers(p.port)), p.stderr()
    yield root, p
    p.stop()
    root.remove()


def test_version_is_printed_before_anything_else(tmp_path):
    r = subprocess.run([QUELLIS, "-version"], env={"QUELLIS_ROOT": str(tmp_path)}, capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0
    assert r.stdout == "Quellis 1.7.0.0000\n"


@pytest.mark.parametrize("version", ["-tls1_1", "-tls1_3"])
def test_only_tls12_is_served(served, version):
    _, p = served
    code, text = s_client(p.port, version)
    assert code != 0, text
    code, text = s_client(p.port, "-tls1_2")
    assert code == 0 and "Protocol  : TLSv1.2" in text, text


def cipher_of(port, offer):
    code, text = s_client(port, "-tls1_2", "-cipher", offer)
    if code != 0:
        return None
    return [l.split(":", 1)[1].strip() for l in text.splitlines() if l.strip().startswith("Cipher    :")][0]


def test_rsa_suites_in_server_order(served):
    _, p = served
    # The client prefers AES-256; the server's order wins.
    assert cipher_of(p.port, "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256") == "ECDHE-RSA-AES128-GCM-SHA256"
    assert cipher_of(p.port, "ECDHE-RSA-AES256-GCM-SHA384") == "ECDHE-RSA-AES256-GCM-SHA384"
    for other in ["AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-AES128-SHA256", "DHE-RSA-AES128-GCM-SHA256"]:
        assert cipher_of(p.port, other) is None, other


def test_ecdsa_suites_in_server_order():
    root = Root(kind="ecdsa")
    p = start_service(root)
    try:
        assert eventually(lambda: answers(p.port)), p.stderr()
        assert cipher_of(p.port, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256") == \
            "ECDHE-ECDSA-AES128-GCM-SHA256"
        assert cipher_of(p.port, "ECDHE-ECDSA-AES256-GCM-SHA384") == "ECDHE-ECDSA-AES256-GCM-SHA384"
        assert cipher_of(p.port, "ECDHE-ECDSA-CHACHA20-POLY1305") is None
    finally:
        p.stop()
        root.remove()


def test_h2_and_http11_on_one_port(served):
    _, p = served
    code, text = s_client(p.port, "-alpn", "h2,http/1.1")
    assert "ALPN protocol: h2" in text, text
    code, text = s_client(p.port, "-alpn", "http/1.1")
    assert "ALPN protocol: http/1.1" in text, text
    status, _, body = h2_get(p.port, "/nothing")
    assert (status, body) == (404, b"404 page not found\n")
    r = curl(p.port, "/nothing", http="--http1.1")
    assert (r.status, r.version, r.body) == (404, "1.1", b"404 page not found\n")
    r = curl(p.port, "/nothing")
    assert (r.status, r.version) == (404, "2")


@pytest.mark.parametrize("http", ["--http2", "--http1.1"])
def test_router_answers(served, http):
    _, p = served
    r = curl(p.port, "/a//b/./c?x=1&y=%41", http=http)
    assert r.status == 301
    assert r.header("Location") == "/a/b/c?x=1&y=%41"
    # Every path below a tree is an entry path; outside them nothing answers.
    r = curl(p.port, "/Quellis/unknown", http=http)
    assert (r.status, r.body) == (404, b"404 page not found\n")
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    # The token resource is GET only: a POST falls through to the entry routes, which want a session.
    r = curl(p.port, "/Quellis/v1/mytree/getanticsrftoken", "-X", "POST", http=http)
    assert (r.status, r.body) == (401, b'"Token not found"\n')
    # A path of another resource with a method that resource does not take: 405, no body.
    r = curl(p.port, "/Quellis/v1/mytree/getanticsrftoken/move", "-X", "POST", http=http)
    assert (r.status, r.body) == (405, b"")


def test_middleware_on_the_token_resource(served):
    _, p = served
    path = "/Quellis/v1/mytree/getanticsrftoken"
    r = curl(p.port, path, "-H", "Content-Type: text/plain")
    assert (r.status, r.body) == (415, b"")
    r = curl(p.port, path, "-H", "Content-Type: Application/JSON")
    assert (r.status, r.body) == (403, b'"Token not found"\n')
    assert r.header("X-Frame-Options") is None
    # With a cookie (of no session) the security headers come along.
    r = curl(p.port, path, "-H", "Cookie: RSESSIONID=nosuchsession")
    assert (r.status, r.body) == (403, b'"Token not found"\n')
    assert [r.header(h) for h in ["X-Content-Type-Options", "X-XSS-Protection", "X-Frame-Options",
                                  "Strict-Transport-Security"]] == \
        ["nosniff", "1; mode=block", "deny", "max-age=7200; includeSubDomains"]


# The program as built, and with the C library's malloc put in front of the allocator it links (jemalloc,
# where the build found it), as a comparison of the two does: it starts, serves and stops either way.
@pytest.mark.parametrize("preload", [{}, {"LD_PRELOAD": "libc.so.6"}])
def test_start_and_stop_records(root, preload):
    p = start_service(root, **preload)
    try:
        assert eventually(lambda: root.audit_lines("SERVICE_START")), p.stderr()
        # The record follows the probe's answer; nothing writes a second one.
        assert answers(p.port)
        assert curl(p.port, "/nothing").status == 404
        lines = root.audit_lines("SERVICE_START")
        assert len(lines) == 1 and "outcome=Success" in lines[0], lines
        p.signal(signal.SIGTERM)
        assert p.wait() == 0
        stops = root.audit_lines("SERVICE_STOP")
        assert len(stops) == 1, root.audit_lines()
        assert len(root.audit_lines("SERVICE_START")) == 1
    finally:
        p.stop()


def test_interrupt_without_stop_audit_writes_nothing(root):
    p = start_service(root, ENABLESERVICESTOPAUDIT="TRUE")
    try:
        assert eventually(lambda: root.audit_lines("SERVICE_START")), p.stderr()
        p.signal(signal.SIGINT)
        assert p.wait() == 0
        assert root.audit_lines("SERVICE_STOP") == []
    finally:
        p.stop()


def test_hangup_rereads_the_configuration(root):
    reserved, elsewhere = PortReservation(), PortReservation()
    port, other = reserved.port, elsewhere.port
    conf = os.path.join(root.path, "quellis.conf")

    def write(check_origin, listen_port):
        # ldapuser in capitals: start-up lower-cases it, and a re-read must not bring the capitals back.
        with open(conf, "w") as f:
            f.write("check-origin = %s\nlisten = 127.0.0.1:%d\nldapuser = CN=Admin,O=Org\n"
                    % (check_origin, listen_port))

    def foreign_login():
        return curl(port, "/Quellis/v1/session", "-X", "POST", "-H", "Origin: https://evil.test", "-H",
                    "Content-Type: application/json", "--data-binary", "{}", http="--http1.1")

    write("true", port)
    p = start_service(root, port=port, CONFIGFILE=conf)
    p.reservations += [reserved, elsewhere]
    try:
        assert eventually(lambda: answers(port)), p.stderr()
        r = foreign_login()
        assert (r.status, r.body) == (403, b'"Origin Mismatch"\n')

        write("false", other)
        p.signal(signal.SIGHUP)
        assert eventually(lambda: "configuration re-read" in p.stderr()), p.stderr()
        reread = [l for l in p.stderr().splitlines() if "configuration re-read" in l]
        # Only the per-use setting changed: listen is read once at start-up, ldapuser stays lower-cased.
        assert reread == ['configuration re-read from "%s" changed: check-origin = "false"' % conf], reread
        # The next request already goes without the origin check.
        r = foreign_login()
        assert r.status != 403 and b"Origin Mismatch" not in r.body, (r.status, r.body)
        # The listener stays where start-up put it.
        assert answers(port)
        assert not answers(other)
        assert p.proc.poll() is None
    finally:
        p.stop()


def test_address_in_use_fails_the_start(root):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        p = start_service(root, port=port)
        try:
            assert p.wait() != 0
        finally:
            p.stop()
    starts = root.audit_lines("SERVICE_START")
    assert len(starts) == 1 and "outcome=Failure" in starts[0], root.audit_lines()
    fatal = [l for l in root.app_log().splitlines() if '"level":"fatal"' in l]
    assert len(fatal) == 1, root.app_log()


def test_missing_key_fails_after_the_message(tmp_path):
    root = Root(store_key=False)
    try:
        p = start_service(root)
        code = p.wait()
        assert code != 0
        assert p.stdout() == "Server not configured with launch.bat file\nClosing the window in 5 seconds.\n"
        assert root.audit_lines("SERVICE_START") == []
    finally:
        root.remove()


def test_socket_activation_serves_the_handed_socket(root):
    reserved, elsewhere = PortReservation(), PortReservation()
    handed, other = reserved.port, elsewhere.port
    env = service_env(root, LISTENADDR="127.0.0.1:%d" % other)
    argv = ["systemd-socket-activate", "-l", "127.0.0.1:%d" % handed]
    for k, v in env.items():
        argv += ["-E", "%s=%s" % (k, v)]
    proc = subprocess.Popen(argv + [QUELLIS], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The activator listens a moment after it starts; a connection before that is refused. Its socket is
        # watched in the kernel's table rather than probed, since a probe would itself start the service.
        wanted = ":%04X" % handed

        def activator_listens():
            with open("/proc/net/tcp") as table:
                return any(f[1].endswith(wanted) and f[3] == "0A" for f in (line.split() for line in table))
        assert eventually(activator_listens, pause=0.02), "the activator does not listen on %d" % handed
        # The first connection makes the activator start the service on the socket.
        r = curl(handed, "/nothing")
        assert (r.status, r.body) == (404, b"404 page not found\n")
        r = curl(handed, "/nothing", http="--http1.1")
        assert r.status == 404
        assert not answers(other)
        # The probe asks ListenAddress, where nothing listens: no start record.
        assert root.audit_lines("SERVICE_START") == []
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
        assert len(root.audit_lines("SERVICE_STOP")) == 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        reserved.release()
        elsewhere.release()
