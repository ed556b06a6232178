#!/usr/bin/python3
"""Another client's login while many addresses hold hanging logins: 16 client addresses
(127.0.0.2 to 127.0.0.17) each send 8 logins naming a directory server that accepts and never answers
(each HTTP/2, one connection per address), so that the pre-session threads are all taken and more
logins wait; then a client at 127.0.0.100 logs in to the test slapd, one login after another.
Prints each of its login times (from the first byte sent to the answer) and the answers the
attackers got. The service runs with its default limits. Everything talks to 127.0.0.x.

Usage: bench/server/logins.py <build dir> [--addresses N] [--per-address N] [--tries N]"""
import argparse
import json
import os
import socket
import ssl
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "common"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "functional"))
from benchenv import use_build  # noqa: E402


def tls(port, alpn, source):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    raw = socket.create_connection(("127.0.0.1", port), timeout=120, source_address=(source, 0))
    return ctx.wrap_socket(raw, server_hostname="localhost")


def hanging_logins(env, source, count, server):
    """One HTTP/2 connection from `source` whose `count` logins name `server`, left waiting."""
    from test_overload import post_logins_on_one_connection

    return post_logins_on_one_connection(env, count, server, source)


def answers(held):
    """{status: n} of what the attackers' streams were answered so far."""
    import h2.events

    seen = {}
    for s, c in held:
        s.setblocking(False)
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                for ev in c.receive_data(data):
                    if isinstance(ev, h2.events.ResponseReceived):
                        st = dict(ev.headers)[b":status"].decode()
                        seen[st] = seen.get(st, 0) + 1
        except (BlockingIOError, ssl.SSLWantReadError):
            pass
        except OSError:
            pass
        s.setblocking(True)
    return seen


def timed_login(env, source, dn=None, password=None, server=None):
    """One HTTP/1.1 login from `source` (the test user on slapd unless named): (status, seconds from the
    first byte sent to the answer)."""
    body = json.dumps({"dn": dn or env.user_dn, "password": password or env.user_password,
                       "ldapserver": server or env.slapd["address"]}).encode()
    head = ("POST /Quellis/v1/session HTTP/1.1\r\nHost: localhost\r\nOrigin: %s\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % (env.origin, len(body))).encode()
    s = tls(env.port, "http/1.1", source)
    t0 = time.monotonic()
    s.sendall(head + body)
    answer = b""
    while b"\r\n" not in answer:
        chunk = s.recv(4096)
        if not chunk:
            break
        answer += chunk
    took = time.monotonic() - t0
    s.close()
    return answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/") else "none", took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--addresses", type=int, default=16)
    ap.add_argument("--per-address", type=int, default=8)
    ap.add_argument("--tries", type=int, default=3)
    a = ap.parse_args()
    use_build(a.build)
    from login_env import LoginEnv
    from test_overload import SilentServer

    silent = SilentServer()
    try:
        with LoginEnv() as env:
            status, took = timed_login(env, "127.0.0.100")
            print("%-36s %s in %.3f s" % ("login, quiet", status, took))
            held = [hanging_logins(env, "127.0.0.%d" % (2 + i), a.per_address, "127.0.0.1:%d" % silent.port)
                    for i in range(a.addresses)]
            try:
                time.sleep(2)
                print("%-36s %d dials to the silent server" % ("attack under way", len(silent.accepted)))
                for i in range(a.tries):
                    status, took = timed_login(env, "127.0.0.100")
                    print("%-36s %s in %.3f s" % ("login during the attack (%d)" % (i + 1), status, took))
                print("%-36s %s" % ("attackers' answers so far", answers(held)))
            finally:
                for s, _ in held:
                    s.close()
    finally:
        silent.close()


if __name__ == "__main__":
    main()
