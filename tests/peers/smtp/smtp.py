#!/usr/bin/python3
"""SMTP peer for tests: a mail server on 127.0.0.1 (Debian's python3-aiosmtpd) that takes no mail.

Usage: smtp.py <info.json> [--workdir DIR] [--cert F --key F --ca F]

It listens on two free ports of 127.0.0.1: SMTP and a plain-TCP control port that speaks JSON lines,
one command {"cmd": ...} and one answer {"ok": true, ...} or {"ok": false, "error": ...} per line.
What a new SMTP connection gets is set by "configure" (fields not given keep their value):
  starttls    offer STARTTLS (with the certificate below)              default false
  cert        "localhost" or "otherhost"                                 default "localhost"
  user, password  the credentials that AUTH LOGIN accepts (else 535)     default "u", "p"
  challenges  the two LOGIN challenges, before base64                    default ["Username:", "Password:"]
  silent      accept the connection and never greet                      default false
  script      a hostile server's steps, played instead of aiosmtpd       default null
A script is a list of steps, played in order on each new connection, which is closed at its end:
  {"send": text}                  write the text as it is (the script gives its CR LF)
  {"read": n}                     read n lines (recorded like commands); the client's close ends the script
  {"sleep": seconds}
  {"starttls": true}              the server's side of a TLS handshake, with the certificate of "cert"
  {"repeat": n, "steps": [...]}   the steps n times
AUTH is allowed without TLS (the peer serves loopback only). Other commands:
  "commands"        the command lines received so far, in order, each with its connection number
  "clear"           forgets them
  "connections"     how many SMTP connections were accepted
  "ping"
When the certificates are not given, a test CA with a localhost certificate and a certificate for
another host name are made in --workdir (default: the folder of info.json). The info file (written
once the ports listen) holds the ports, the pid and the certificate paths. TERM or INT stops it; so
does the end of the process that started it.
"""

import argparse
import asyncio
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import peerlife  # noqa: E402
import testpki  # noqa: E402

DEFAULTS = {"starttls": False, "cert": "localhost", "user": "u", "password": "p",
            "challenges": ["Username:", "Password:"], "silent": False, "script": None}


class Peer:
    def __init__(self, contexts):
        self.contexts = contexts
        self.settings = dict(DEFAULTS)
        self.commands = []
        self.accepted = 0
        self.silent_writers = []

    def new_protocol(self):
        self.accepted += 1
        number = self.accepted
        s = dict(self.settings)
        peer = self

        def authenticate(server, session, envelope, mechanism, auth_data):
            ok = auth_data.login == s["user"].encode() and auth_data.password == s["password"].encode()
            return AuthResult(success=ok, handled=False)

        class Server(SMTP):
            AuthLoginUsernameChallenge = s["challenges"][0]
            AuthLoginPasswordChallenge = s["challenges"][1]

            def __init__(self):
                super().__init__(None, hostname="peer.localhost", auth_require_tls=False,
                                 authenticator=authenticate, auth_exclude_mechanism=["PLAIN"],
                                 tls_context=peer.contexts[s["cert"]] if s["starttls"] else None)
                self._recording = False

            def connection_made(self, transport):
                super().connection_made(transport)
                if self._recording:
                    return
                # Every line the client sends is recorded, the AUTH exchange's lines too.
                self._recording = True
                reader = self._reader
                plain_readuntil = reader.readuntil

                # readline() reads through readuntil(), so this sees each line once.
                async def readuntil(separator=b"\n"):
                    line = await plain_readuntil(separator)
                    peer.record(number, line)
                    return line
                reader.readuntil = readuntil

        return Server()

    def record(self, connection, line):
        if line:
            self.commands.append({"connection": connection,
                                  "line": line.rstrip(b"\r\n").decode("utf-8", "replace")})

    async def handle_silent(self, reader, writer):
        self.accepted += 1
        self.silent_writers.append(writer)
        try:
            while await reader.read(4096):
                pass
        except (ConnectionError, OSError):
            pass

    async def handle_script(self, script, cert, reader, writer):
        self.accepted += 1
        number = self.accepted
        self.silent_writers.append(writer)
        try:
            await self.play(script, cert, number, reader, writer)
        except (ConnectionError, OSError, EOFError, ssl.SSLError):
            pass
        finally:
            writer.close()

    async def play(self, steps, cert, number, reader, writer):
        for step in steps:
            if "send" in step:
                writer.write(step["send"].encode())
                await writer.drain()
            elif "read" in step:
                for _ in range(step["read"]):
                    line = await reader.readline()
                    if not line:
                        raise EOFError("the client closed the connection")
                    self.record(number, line)
            elif "sleep" in step:
                await asyncio.sleep(step["sleep"])
            elif "starttls" in step:
                await writer.start_tls(self.contexts[cert])
            elif "repeat" in step:
                for _ in range(step["repeat"]):
                    await self.play(step["steps"], cert, number, reader, writer)
            else:
                raise ValueError("unknown script step %r" % step)

    async def handle_control(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                try:
                    command = json.loads(line)
                    answer = self.command(command)
                    answer["ok"] = True
                except Exception as e:  # every failure goes back to the test as the answer
                    answer = {"ok": False, "error": "%s: %s" % (e.__class__.__name__, e)}
                writer.write((json.dumps(answer) + "\n").encode())
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    def command(self, c):
        cmd = c.get("cmd")
        if cmd == "ping":
            return {}
        if cmd == "configure":
            for key in DEFAULTS:
                if key in c:
                    self.settings[key] = c[key]
            if self.settings["cert"] not in self.contexts:
                raise ValueError("cert must be localhost or otherhost")
            return {}
        if cmd == "reset":
            self.settings = dict(DEFAULTS)
            self.commands = []
            return {}
        if cmd == "commands":
            return {"commands": self.commands}
        if cmd == "clear":
            self.commands = []
            return {}
        if cmd == "connections":
            return {"connections": self.accepted}
        raise ValueError("unknown command %r" % cmd)


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


async def serve(args):
    workdir = os.path.abspath(args.workdir or os.path.dirname(os.path.abspath(args.info)))
    if args.cert:
        pki = {"ca_file": args.ca, "cert_file": args.cert, "key_file": args.key}
        contexts = {"localhost": server_context(args.cert, args.key)}
    else:
        pki = testpki.make_test_pki(os.path.join(workdir, "pki"))
        contexts = {"localhost": server_context(pki["cert_file"], pki["key_file"]),
                    "otherhost": server_context(pki["other_cert_file"], pki["other_key_file"])}
    peer = Peer(contexts)
    loop = asyncio.get_running_loop()

    def factory():
        # A silent connection is served by a reader that never answers, a scripted one by its script;
        # the others by aiosmtpd.
        settings = dict(peer.settings)

        async def on_connect(reader, writer):
            if settings["script"] is not None:
                await peer.handle_script(settings["script"], settings["cert"], reader, writer)
            else:
                await peer.handle_silent(reader, writer)

        if settings["silent"] or settings["script"] is not None:
            reader = asyncio.StreamReader()
            return asyncio.StreamReaderProtocol(reader, on_connect)
        return peer.new_protocol()

    smtp_server = await loop.create_server(factory, "127.0.0.1", 0)
    control_server = await asyncio.start_server(peer.handle_control, "127.0.0.1", 0)
    port = smtp_server.sockets[0].getsockname()[1]
    info = {"host": "127.0.0.1", "port": port, "address": "127.0.0.1:%d" % port,
            "control_port": control_server.sockets[0].getsockname()[1], "pid": os.getpid()}
    info.update({k: v for k, v in pki.items() if not k.endswith("key_file")})
    peerlife.write_info(args.info, info)

    await peerlife.until_stopped()
    smtp_server.close()
    control_server.close()
    for w in peer.silent_writers:
        w.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("info", help="JSON file to write the ports, pid and certificate paths to")
    parser.add_argument("--workdir", help="where to make the test certificates (default: the info file's folder)")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ca")
    args = parser.parse_args()
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
