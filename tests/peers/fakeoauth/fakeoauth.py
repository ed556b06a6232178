#!/usr/bin/python3
"""Fake OAuth 2.0 provider for tests: HTTPS on 127.0.0.1 with the provider endpoints the service calls.

Usage: fakeoauth.py <info.json> [--workdir DIR] [--cert F --key F --ca F]

It listens on two free ports of 127.0.0.1: HTTPS (TLS 1.2 only, ECDHE AES-GCM suites) and a plain-TCP
control port that speaks JSON lines, like the fake directory server (tests/peers/README.md lists the
commands). Endpoints:

  GET  /oauth2/grant            authorize: approves at once as the configured user and sends the browser
                                back to redirect_uri with a code and the state
  POST /oauth2/token            authorization code -> access token (client authentication: Basic)
  POST /oauth2/introspect       token introspection, RFC 7662 (client authentication: Basic)
  GET  /oauth2/userattributes   the user's attributes for an access token (name, expiration, txn)

Every call is counted and recorded. A script rule replaces the answer of an endpoint (status, body,
headers, delay) for a number of calls. Without certificates a test CA and a localhost certificate are
made in --workdir (default: the folder of info.json). TERM or INT stops it; so does the end of the
process that started it.
"""

import argparse
import base64
import binascii
import json
import os
import secrets
import signal
import socketserver
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import peerlife  # noqa: E402
import testpki  # noqa: E402

ENDPOINTS = {
    "/oauth2/grant": "authorize",
    "/oauth2/token": "token",
    "/oauth2/introspect": "introspect",
    "/oauth2/userattributes": "userattributes",
}
SUITES = ("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384")


class Provider:
    """The provider's state; every method runs under one lock."""

    def __init__(self, client_id, client_secret):
        self.lock = threading.Lock()
        self.clients = {client_id: client_secret}
        self.client_id = client_id
        # Who the authorize endpoint approves, and what the tokens it leads to say.
        self.user = {"name": "cn=admin,o=org", "lifetime_s": 3600, "txn": None, "aud": None, "scope": None}
        self.codes = {}   # code -> {"redirect_uri", "client_id", "token": {...}}
        self.tokens = {}  # access token -> {"name", "expiration_ms", "txn", "active", "aud", "scope", "client_id"}
        self.rules = []
        self.calls = []
        self.counts = {name: 0 for name in ENDPOINTS.values()}

    # --- control commands ------------------------------------------------------------------------

    def command(self, cmd):
        name = cmd.get("cmd")
        with self.lock:
            if name == "ping":
                return {}
            if name == "client":
                self.clients[cmd["id"]] = cmd.get("secret", "")
                return {}
            if name == "authorize_as":
                for key in ("name", "lifetime_s", "txn", "aud", "scope"):
                    if key in cmd:
                        self.user[key] = cmd[key]
                return {}
            if name == "add_token":
                token = cmd["token"]
                self.tokens[token] = self._token_record(cmd)
                return {"token": token}
            if name == "tokens":
                return {"tokens": self.tokens}
            if name == "script":
                rules = cmd.get("rules", [])
                if isinstance(rules, dict):
                    rules = [rules]
                for rule in rules:
                    rule = dict(rule)
                    rule.setdefault("times", 1)
                    self.rules.append(rule)
                return {"pending": len(self.rules)}
            if name == "clear_script":
                self.rules = []
                return {}
            if name == "calls":
                since = int(cmd.get("since", 0))
                return {"counts": dict(self.counts), "calls": self.calls[since:]}
            if name == "clear_calls":
                self.calls = []
                self.counts = {n: 0 for n in ENDPOINTS.values()}
                return {}
        raise ValueError("unknown command %r" % name)

    def _token_record(self, spec):
        if "expiration_ms" in spec:
            expiration_ms = int(spec["expiration_ms"])
        else:
            expiration_ms = int((time.time() + float(spec.get("lifetime_s", 3600))) * 1000)
        aud = spec.get("aud")
        return {
            "name": spec.get("name", self.user["name"]),
            "expiration_ms": expiration_ms,
            "txn": spec.get("txn") or "txn-" + secrets.token_hex(6),
            "active": spec.get("active", True),
            "aud": self.client_id if aud is None else aud,
            "scope": spec.get("scope"),
            "client_id": spec.get("client_id", self.client_id),
        }

    # --- the endpoints ---------------------------------------------------------------------------

    def record(self, endpoint, call):
        with self.lock:
            self.counts[endpoint] += 1
            call["endpoint"] = endpoint
            call["index"] = len(self.calls)
            self.calls.append(call)
            for i, rule in enumerate(self.rules):
                if rule.get("endpoint") not in (None, endpoint):
                    continue
                if rule["times"] != 0:
                    rule["times"] -= 1
                    if rule["times"] == 0:
                        del self.rules[i]
                return rule
        return None

    def client_ok(self, basic):
        if basic is None:
            return False
        return self.clients.get(basic[0]) == basic[1]

    def authorize(self, args):
        with self.lock:
            client = args.get("client_id", "")
            redirect = args.get("redirect_uri", "")
            if client not in self.clients or args.get("response_type") != "code" or not redirect:
                return 400, {"error": "invalid_request"}, {}
            code = secrets.token_urlsafe(18)
            self.codes[code] = {"redirect_uri": redirect, "client_id": client,
                                "token": self._token_record(dict(self.user, client_id=client))}
        back = redirect + ("&" if "?" in redirect else "?") + urllib.parse.urlencode(
            {"code": code, "state": args.get("state", "")})
        return 302, None, {"Location": back}

    def token(self, args, basic):
        with self.lock:
            if not self.client_ok(basic):
                return 401, {"error": "invalid_client"}, {}
            if args.get("grant_type") != "authorization_code":
                return 400, {"error": "unsupported_grant_type"}, {}
            grant = self.codes.pop(args.get("code", ""), None)
            if grant is None or grant["client_id"] != basic[0] or grant["redirect_uri"] != args.get("redirect_uri"):
                return 400, {"error": "invalid_grant"}, {}
            access = secrets.token_urlsafe(24)
            self.tokens[access] = grant["token"]
            expires_in = max(0, grant["token"]["expiration_ms"] // 1000 - int(time.time()))
            return 200, {"access_token": access, "token_type": "Bearer", "expires_in": expires_in,
                         "refresh_token": secrets.token_urlsafe(24)}, {}

    def introspect(self, form, basic):
        with self.lock:
            if not self.client_ok(basic):
                return 401, {"error": "invalid_client"}, {}
            t = self.tokens.get(form.get("token", ""))
            if t is None:
                return 200, {"active": False}, {}
            answer = {"active": bool(t["active"]), "client_id": t["client_id"], "token_type": "Bearer",
                      "exp": t["expiration_ms"] // 1000, "aud": t["aud"]}
            if t["scope"] is not None:
                answer["scope"] = t["scope"]
            return 200, answer, {}

    def userattributes(self, args):
        with self.lock:
            t = self.tokens.get(args.get("access_token", ""))
            if t is None or not t["active"]:
                return 401, {"error": "invalid_token"}, {}
            wanted = [a for a in args.get("attributes", "").split(",") if a]
            values = {"name": t["name"], "expiration": str(t["expiration_ms"]), "txn": t["txn"]}
            return 200, {k: values[k] for k in wanted if k in values}, {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fakeoauth"

    def log_message(self, fmt, *args):  # quiet: the calls are recorded instead
        pass

    def _basic(self):
        value = self.headers.get("Authorization", "")
        if not value.startswith("Basic "):
            return None
        try:
            decoded = base64.b64decode(value[6:], validate=True).decode()
        except (binascii.Error, UnicodeDecodeError):
            return None
        client, sep, secret = decoded.partition(":")
        return (client, secret) if sep else None

    def _serve(self):
        provider = self.server.provider
        url = urllib.parse.urlsplit(self.path)
        endpoint = ENDPOINTS.get(url.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if endpoint is None:
            return self._answer(404, {"error": "not_found"}, {})
        args = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        text = body.decode(errors="replace")
        form = {k: v[0] for k, v in urllib.parse.parse_qs(text, keep_blank_values=True).items()}
        basic = self._basic()
        call = {"method": self.command, "path": url.path, "query": url.query, "args": args,
                "headers": {k: v for k, v in self.headers.items()}, "body": text, "form": form,
                "client": list(basic) if basic else None}
        rule = provider.record(endpoint, call)
        if rule is not None and rule.get("delay_ms"):
            time.sleep(rule["delay_ms"] / 1000.0)
        if rule is not None and rule.get("close"):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        expected = {"authorize": "GET", "token": "POST", "introspect": "POST", "userattributes": "GET"}[endpoint]
        if self.command != expected:
            status, answer, headers = 405, {"error": "method_not_allowed"}, {}
        elif endpoint == "authorize":
            status, answer, headers = provider.authorize(args)
        elif endpoint == "token":
            status, answer, headers = provider.token(args, basic)
        elif endpoint == "introspect":
            status, answer, headers = provider.introspect(form, basic)
        else:
            status, answer, headers = provider.userattributes(args)
        if rule is not None:
            status = rule.get("status", status if "json" not in rule and "body" not in rule else 200)
            if "json" in rule:
                answer = rule["json"]
            if "body" in rule:
                answer = None
                headers = dict(rule.get("headers", {}))
                return self._answer(status, rule["body"].encode(), headers)
            headers = dict(headers, **rule.get("headers", {}))
        return self._answer(status, answer, headers)

    def _answer(self, status, answer, headers):
        if isinstance(answer, bytes):
            data = answer
        elif answer is None:
            data = b""
        else:
            data = json.dumps(answer).encode()
            headers = dict({"Content-Type": "application/json"}, **headers)
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_PUT(self):
        self._serve()


class TLSServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context, provider):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context
        self.provider = provider

    def get_request(self):
        sock, addr = super().get_request()
        sock.settimeout(10)
        try:
            return self.context.wrap_socket(sock, server_side=True), addr
        except (ssl.SSLError, OSError):
            sock.close()
            raise

    def handle_error(self, request, client_address):
        pass  # a client that refuses the certificate ends its handshake: nothing to report


class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            try:
                answer = self.server.provider.command(json.loads(line))
                answer["ok"] = True
            except Exception as e:  # every failure goes back to the test
                answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
                traceback.print_exc()
            self.wfile.write((json.dumps(answer) + "\n").encode())
            self.wfile.flush()


class ControlServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, provider):
        super().__init__(("127.0.0.1", 0), ControlHandler)
        self.provider = provider


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers(SUITES)
    ctx.load_cert_chain(cert, key)
    return ctx


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("info", help="JSON file to write the ports, pid, endpoints and certificate paths to")
    parser.add_argument("--workdir", help="where to make the test certificates (default: the info file's folder)")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ca")
    parser.add_argument("--client-id", default="quellis-test-client")
    args = parser.parse_args()

    workdir = os.path.abspath(args.workdir or os.path.dirname(os.path.abspath(args.info)))
    if args.cert:
        if not (args.key and args.ca):
            raise SystemExit("fakeoauth: --cert needs --key and --ca")
        pki = {"ca_file": args.ca, "cert_file": args.cert, "key_file": args.key}
    else:
        pki = testpki.make_test_pki(os.path.join(workdir, "tls"))

    provider = Provider(args.client_id, secrets.token_hex(16))
    https = TLSServer(server_context(pki["cert_file"], pki["key_file"]), provider)
    control = ControlServer(provider)
    port = https.server_address[1]
    base = "https://localhost:%d" % port
    info = {
        "host": "127.0.0.1",
        "port": port,
        "base_url": base,
        "authorize_url": base + "/oauth2/grant",
        "token_url": base + "/oauth2/token",
        "introspect_url": base + "/oauth2/introspect",
        "userattributes_url": base + "/oauth2/userattributes",
        "control_port": control.server_address[1],
        "pid": os.getpid(),
        "ca_file": pki["ca_file"],
        "cert_file": pki["cert_file"],
        "client_id": provider.client_id,
        "client_secret": provider.clients[provider.client_id],
    }
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in (https, control)]
    for t in threads:
        t.start()
    peerlife.write_info(args.info, info)

    stop = threading.Event()
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, lambda *_: stop.set())
    parent = os.getppid()
    while not stop.is_set() and os.getppid() == parent:
        stop.wait(0.2)
    https.shutdown()
    control.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
