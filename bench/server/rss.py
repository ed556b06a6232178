#!/usr/bin/python3
"""Resident memory of the quellis program while hostile clients hold connections open: HTTP/1.1
connections that send a header of almost the whole 1 MiB limit and never end it, HTTP/1.1 requests
with tens of thousands of small header fields, and HTTP/2 connections whose every stream carries a
header list that the HPACK table makes tiny on the wire but large once decoded, and then waits for a
body that never comes. Prints VmRSS before, while each load is held, and after it is gone. Everything
talks to 127.0.0.1.

Usage: bench/server/rss.py <build dir> [--h1 N] [--fields N] [--h2 N]"""
import argparse
import os
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "functional"))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def tls(port, alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--h1", type=int, default=200)
    ap.add_argument("--fields", type=int, default=200)
    ap.add_argument("--h2", type=int, default=20)
    a = ap.parse_args()
    os.environ.setdefault("QUELLIS_BIN", os.path.join(a.build, "src/main/quellis"))
    os.environ.setdefault("QUELLIS_TOLBRIN", os.path.join(a.build, "src/tools/tolbrin/Tolbrin"))
    import conftest

    conftest.QUELLIS = os.environ["QUELLIS_BIN"]
    conftest.TOLBRIN = os.environ["QUELLIS_TOLBRIN"]
    root = conftest.Root()
    service = conftest.start_service(root, LOGLEVEL="error")
    try:
        assert conftest.eventually(lambda: conftest.answers(service.port))
        pid = service.proc.pid
        time.sleep(1)
        print("%-44s %8d KiB" % ("idle", rss_kib(pid)))
        for name, load, n in (("HTTP/1.1 header of ~960 KiB, never ended", h1_big_header, a.h1),
                              ("HTTP/1.1 20000 fields per request", h1_many_fields, a.fields),
                              ("HTTP/2 250 streams x ~64 KiB decoded", h2_streams, a.h2)):
            held = load(service.port, n)
            time.sleep(2)
            print("%-44s %8d KiB  (%d connections, %d open at the server)" %
                  (name, rss_kib(pid), n, len(held)))
            for h in held:
                (h[0] if isinstance(h, tuple) else h).close()
            time.sleep(2)
            print("%-44s %8d KiB" % ("  after closing them", rss_kib(pid)))
    finally:
        service.stop()
        root.remove()


if __name__ == "__main__":
    main()
