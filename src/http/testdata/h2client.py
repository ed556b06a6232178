#!/usr/bin/python3
"""HTTP/2 client for the http module's tests: runs one scenario against 127.0.0.1 and prints what it
saw, one line per fact, flushing each line (a test may act on the first lines while it runs)."""
import argparse
import socket
import ssl
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions


def say(*parts):
    print(*parts, flush=True)


class Client:
    def __init__(self, port):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        if self.sock.selected_alpn_protocol() != "h2":
            raise SystemExit("no h2")
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.send()
        self.data = {}
        self.status = {}
        self.ended = set()
        self.resets = {}
        self.informational = {}
        self.settings_seen = False
        self.goaway = None

    def send(self):
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def pump(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("server closed")
        events = self.conn.receive_data(chunk)
        for e in events:
            if isinstance(e, h2.events.ResponseReceived):
                self.status[e.stream_id] = dict(e.headers)
            elif isinstance(e, h2.events.InformationalResponseReceived):
                self.informational[e.stream_id] = dict(e.headers)
            elif isinstance(e, h2.events.DataReceived):
                self.data[e.stream_id] = self.data.get(e.stream_id, b"") + e.data
                self.conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            elif isinstance(e, h2.events.StreamEnded):
                self.ended.add(e.stream_id)
            elif isinstance(e, h2.events.StreamReset):
                self.resets[e.stream_id] = e.error_code
            elif isinstance(e, h2.events.RemoteSettingsChanged):
                self.settings_seen = True
            elif isinstance(e, h2.events.ConnectionTerminated):
                self.goaway = int(e.error_code)
        self.send()
        return events

    def request(self, method, path, headers=(), end=True):
        sid = self.conn.get_next_available_stream_id()
        hdrs = [(":method", method), (":path", path), (":scheme", "https"), (":authority", "localhost")]
        self.conn.send_headers(sid, hdrs + list(headers), end_stream=end)
        self.send()
        return sid

    def wait(self, condition):
        while not condition():
            self.pump()

    def finish(self, sid):
        self.wait(lambda: sid in self.ended or sid in self.resets)

    def abort(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


def report(c, sid):
    if sid in c.status:
        say("STATUS", c.status[sid][":status"])
    say("BODY", c.data.get(sid, b"").decode(errors="replace").replace("\n", "|"))
    if sid in c.resets:
        say("RESET", int(c.resets[sid]))


def next_request(c):
    sid = c.request("GET", "/hello")
    c.finish(sid)
    say("NEXT", c.status[sid][":status"], c.data.get(sid, b"").decode().strip())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", default="/echo")
    ap.add_argument("--size", type=int, default=0)
    ap.add_argument("--bytes", type=int, default=0)
    ap.add_argument("--frame", type=int, default=0)
    ap.add_argument("--want", type=int, default=0)
    ap.add_argument("--plain", action="store_true", help="header strings without Huffman coding")
    ap.add_argument("--header", action="append", default=[], help="name:value, sent with get")
    a = ap.parse_args()
    c = Client(a.port)
    if a.plain:
        encode = c.conn.encoder.encode
        c.conn.encoder.encode = lambda headers, huffman=True: encode(headers, huffman=False)
    try:
        run(a, c)
    except (EOFError, h2.exceptions.ProtocolError, OSError):
        # The server ended the connection: say whether it told us why first (a GOAWAY that arrived
        # while we were still sending is read now).
        try:
            while c.goaway is None:
                c.pump()
        except (EOFError, h2.exceptions.ProtocolError, OSError):
            pass
        if c.goaway is not None:
            say("GOAWAY", c.goaway)
        say("CLOSED")


def run(a, c):

    if a.scenario == "expect":
        # Headers first; the body only after the server's 100 (or its final answer).
        sid = c.request("POST", a.path, [("expect", "100-continue"), ("content-length", str(a.size))], end=False)
        c.wait(lambda: sid in c.informational or sid in c.status or sid in c.resets)
        if sid in c.informational:
            say("INFO", c.informational[sid][":status"])
            c.conn.send_data(sid, b"x" * a.size, end_stream=True)
            c.send()
        c.finish(sid)
        report(c, sid)
        next_request(c)
    elif a.scenario == "post":
        sid = c.request("POST", a.path, [("content-length", str(a.size))], end=False)
        body = b"y" * a.size
        try:
            while body:
                window = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size)
                if window == 0:
                    c.pump()
                    continue
                piece, body = body[:window], body[window:]
                c.conn.send_data(sid, piece, end_stream=not body)
                c.send()
        except h2.exceptions.StreamClosedError:
            say("SENDING STOPPED")
        c.finish(sid)
        report(c, sid)
        next_request(c)
    elif a.scenario == "stream":
        sid = c.request("GET", a.path)
        c.wait(lambda: len(c.data.get(sid, b"")) > 0)
        say("FIRST", c.data[sid].decode().replace("\n", "|"))
        c.finish(sid)
        report(c, sid)
    elif a.scenario == "abandon":
        sid = c.request("GET", a.path)
        c.wait(lambda: len(c.data.get(sid, b"")) >= a.bytes)
        say("ABORTING")
        c.abort()
    elif a.scenario == "cancel":
        sid = c.request("GET", a.path)
        c.wait(lambda: len(c.data.get(sid, b"")) >= a.bytes)
        c.conn.reset_stream(sid, error_code=8)
        c.send()
        say("CANCELLED")
        next_request(c)
    elif a.scenario == "settings":
        c.wait(lambda: c.settings_seen)
        say("MAX_HEADER_LIST_SIZE", c.conn.remote_settings.max_header_list_size)
    elif a.scenario == "headers":
        # --size bytes of extra fields, --bytes in each, the header block in frames of --frame bytes.
        fields, left = [], a.size
        while left > 0:
            n = min(left, a.bytes)
            fields.append(("x-big-%d" % len(fields), "a" * n))
            left -= n
        if a.frame:
            c.conn.max_outbound_frame_size = a.frame
        sid = c.request("GET", a.path, fields)
        c.conn.max_outbound_frame_size = 16384
        c.finish(sid)
        report(c, sid)
        next_request(c)
    elif a.scenario == "resets":
        # --size streams, each reset by us as soon as it is opened.
        for _ in range(a.size):
            sid = c.request("GET", a.path)
            c.conn.reset_stream(sid, error_code=8)
        c.send()
        next_request(c)
    elif a.scenario == "hold":
        # --size streams whose header carries --bytes, all opened before any of them is ended.
        sids = [c.request("POST", a.path, [("x-filler", "h" * a.bytes)], end=False) for _ in range(a.size)]
        for sid in sids:
            c.conn.end_stream(sid)
        c.send()
        c.wait(lambda: all(sid in c.ended or sid in c.resets for sid in sids))
        answered = sum(1 for sid in sids if c.status.get(sid, {}).get(":status") == "200")
        refused = sum(1 for sid in sids if c.resets.get(sid) == 7)
        say("ANSWERED", answered, "REFUSED", refused)
        next_request(c)
    elif a.scenario == "unfinished":
        # --size POST streams, each sending --bytes of its body without ending it; once --want of them
        # were answered or reset, the others end their bodies.
        sids = []
        for _ in range(a.size):
            sid = c.request("POST", a.path, end=False)
            c.conn.send_data(sid, b"u" * a.bytes)
            c.send()
            sids.append(sid)
        c.wait(lambda: sum(1 for s in sids if s in c.status or s in c.resets) >= a.want)
        say("REFUSED", sum(1 for s in sids if c.status.get(s, {}).get(":status") == "503"))
        held = [s for s in sids if s not in c.status and s not in c.resets]
        for s in held:
            c.conn.end_stream(s)
        c.send()
        c.wait(lambda: all(s in c.ended or s in c.resets for s in held))
        say("SERVED", sum(1 for s in held if c.status.get(s, {}).get(":status") == "200"))
        next_request(c)
    elif a.scenario == "idle":
        # One request, then nothing: wait for the server to end the connection.
        sid = c.request("GET", a.path)
        c.finish(sid)
        report(c, sid)
        c.wait(lambda: False)
    elif a.scenario == "get":
        sid = c.request("GET", a.path, [tuple(h.split(":", 1)) for h in a.header])
        c.finish(sid)
        report(c, sid)
    elif a.scenario == "trickle":
        # One body byte every 50 ms for up to 20 s: progress, but the body is never whole.
        sid = c.request("POST", a.path, [("content-length", "100000")], end=False)
        for _ in range(400):
            c.conn.send_data(sid, b"x")
            c.send()
            time.sleep(0.05)
        say("STILL OPEN")
    else:
        raise SystemExit("unknown scenario " + a.scenario)


if __name__ == "__main__":
    main()
