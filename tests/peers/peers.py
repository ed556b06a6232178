"""The test peers from Python: start slapd and the fake directory server, script and inspect them.

    from peers import Slapd, FakeDir
    with Slapd() as slapd:                 # slapd.info holds slapd.json (uri, ca_file, users, ...)
        ...
    with FakeDir() as fake:
        fake.script({"op": "extended", "replies": [{"type": "extended", "code": 53}]})
        ...
        fake.wait_for_requests(2)

pytest: `from peers import slapd, fakedir` in a conftest.py (with tests/peers on sys.path) gives
the fixtures `slapd` and `fakedir`, each a fresh peer per test.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
START_SLAPD = os.path.join(HERE, "slapd", "start_slapd.py")
FAKEDIR = os.path.join(HERE, "fakedir", "fakedir.py")
FAKEOAUTH = os.path.join(HERE, "fakeoauth", "fakeoauth.py")


class PeerError(RuntimeError):
    pass


class _Peer:
    """A peer process started in a private folder under /tmp, stopped by its pid with TERM."""

    prefix = "quellis-peer-"
    info_name = "info.json"

    def __init__(self, timeout=30.0):
        self.timeout = timeout
        self.dir = None
        self.proc = None
        self.info = None

    def command_line(self):
        raise NotImplementedError

    def start(self):
        self.dir = tempfile.mkdtemp(prefix=self.prefix, dir="/tmp")
        log = open(os.path.join(self.dir, "peer.log"), "wb")
        try:
            self.proc = subprocess.Popen(self.command_line(), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        finally:
            log.close()
        path = os.path.join(self.dir, self.info_name)
        deadline = time.monotonic() + self.timeout
        while not os.path.exists(path):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                output = self.log()
                self.stop()
                raise PeerError("%s did not start:\n%s" % (self.command_line()[1], output))
            time.sleep(0.02)
        with open(path) as f:
            self.info = json.load(f)
        return self

    def log(self):
        try:
            with open(os.path.join(self.dir, "peer.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __getitem__(self, key):
        return self.info[key]

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Slapd(_Peer):
    """slapd with the test tree; info is slapd.json (see tests/peers/README.md)."""

    prefix = "quellis-slapd-"
    info_name = "slapd.json"

    def __init__(self, demo=False, serve_other_host_cert=False, timeout=30.0, searches=False, bulk=0):
        super().__init__(timeout)
        self.demo = demo
        self.serve_other_host_cert = serve_other_host_cert
        self.searches = searches
        self.bulk = bulk

    def command_line(self):
        cmd = [PYTHON, START_SLAPD, self.dir]
        if self.demo:
            cmd.append("--demo")
        if self.serve_other_host_cert:
            cmd.append("--serve-other-host-cert")
        if self.searches:
            cmd.append("--searches")
        if self.bulk:
            cmd += ["--bulk", str(self.bulk)]
        return cmd

    def ldap_env(self):
        """Environment for the ldap-utils commands: trust the test CA only."""
        return dict(os.environ, LDAPTLS_CACERT=self.info["ca_file"], LDAPTLS_REQCERT="demand")


class _ControlledPeer(_Peer):
    """A Python peer (fakedir, fakeoauth) with optional certificates and a JSON-lines control connection.

    Subclasses set program (the peer's .py) and peer_name (starts the error texts).
    """

    program = None
    peer_name = None

    def __init__(self, cert=None, key=None, ca=None, timeout=30.0):
        super().__init__(timeout)
        self.certs = (cert, key, ca)
        self._control = None

    def command_line(self):
        cmd = [PYTHON, self.program, os.path.join(self.dir, self.info_name)]
        cert, key, ca = self.certs
        if cert:
            cmd += ["--cert", cert, "--key", key, "--ca", ca]
        return cmd

    def start(self):
        super().start()
        sock = socket.create_connection(("127.0.0.1", self.info["control_port"]), timeout=self.timeout)
        self._control = sock.makefile("rw", encoding="utf-8")
        self._sock = sock
        return self

    def stop(self):
        if self._control is not None:
            self._control.close()
            self._sock.close()
            self._control = None
        super().stop()

    def command(self, cmd, timeout=30.0, **fields):
        """Sends one control command; returns its answer or raises PeerError when it failed."""
        fields["cmd"] = cmd
        self._sock.settimeout(timeout)
        self._control.write(json.dumps(fields) + "\n")
        self._control.flush()
        line = self._control.readline()
        if not line:
            raise PeerError("%s closed the control connection" % self.peer_name)
        answer = json.loads(line)
        if not answer.get("ok"):
            raise PeerError(answer.get("error", "command failed"))
        return answer


class FakeDir(_ControlledPeer):
    """The fake directory server with its control connection."""

    prefix = "quellis-fakedir-"
    info_name = "fakedir.json"
    program = FAKEDIR
    peer_name = "fakedir"

    def script(self, *rules):
        return self.command("script", rules=list(rules))

    def clear_script(self):
        self.command("clear_script")

    def requests(self, since=0):
        return self.command("requests", since=since)["requests"]

    def wait_for_requests(self, count, timeout=5.0):
        answer = self.command("wait_requests", timeout=timeout + 30, count=count, timeout_ms=int(timeout * 1000))
        if not answer["reached"]:
            raise PeerError("fakedir received %d requests, not %d" % (len(answer["requests"]), count))
        return answer["requests"]

    def clear_requests(self):
        self.command("clear_requests")

    def wait_held(self, hold, count=1, timeout=5.0):
        """Waits until `count` requests are held under `hold`; raises PeerError when they are not."""
        if not self.command("wait_held", timeout=timeout + 30, hold=hold, count=count,
                            timeout_ms=int(timeout * 1000))["reached"]:
            raise PeerError("fakedir holds fewer than %d requests under %r" % (count, hold))

    def release(self, hold):
        """Sends the replies held under `hold`; returns how many requests they answer."""
        return self.command("release", hold=hold)["released"]

    def wait_match(self, rule, since=0, timeout=5.0):
        """The first request from index `since` on that `rule` (its op, dn, ... fields) takes, or None
        when none has come within `timeout` seconds."""
        answer = self.command("wait_match", timeout=timeout + 30, rule=rule, since=since,
                              timeout_ms=int(timeout * 1000))
        return answer.get("request")

    def send(self, replies, connection=None, close="none"):
        fields = {"replies": replies, "close": close}
        if connection is not None:
            fields["connection"] = connection
        return self.command("send", **fields)["connections"]

    def close_connections(self, connection=None, mode="graceful"):
        fields = {"mode": mode}
        if connection is not None:
            fields["connection"] = connection
        return self.command("close", **fields)["connections"]

    def connections(self):
        return self.command("connections")["connections"]

    def tree_put(self, dn, attributes):
        self.command("tree_put", dn=dn, attributes=attributes)

    def tree_delete(self, dn):
        return self.command("tree_delete", dn=dn)["deleted"]

    def tree(self):
        return self.command("tree_get")["entries"]

    def engine(self, action, **fields):
        """An engine model command (fakedir/engine_model.py lists the actions)."""
        self.command("engine", action=action, **fields)

    def driver_tree(self):
        """Puts the driver set, its drivers, the server and cn=schema into the in-memory tree."""
        self.engine("driver_tree")

    def use_certificate(self, which):
        """"localhost" (the default) or "otherhost" for the connections that follow."""
        self.command("tls", cert=which)


class FakeOAuth(_ControlledPeer):
    """The fake OAuth provider (fakeoauth/fakeoauth.py) with its control connection.

    info: base_url, authorize_url, token_url, introspect_url, userattributes_url, ca_file, client_id,
    client_secret, port, control_port, pid.
    """

    prefix = "quellis-fakeoauth-"
    info_name = "fakeoauth.json"
    program = FAKEOAUTH
    peer_name = "fakeoauth"

    def authorize_as(self, name, **fields):
        """The user the authorize endpoint approves from now on (lifetime_s, txn, aud, scope too)."""
        self.command("authorize_as", name=name, **fields)

    def add_token(self, token, name, **fields):
        """A bearer token the provider knows: expiration_ms or lifetime_s, txn, active, aud, scope."""
        self.command("add_token", token=token, name=name, **fields)

    def tokens(self):
        """The tokens the provider knows, by token: name, expiration_ms (as the provider stamped it), txn,
        active, aud, scope, client_id."""
        return self.command("tokens")["tokens"]

    def script(self, *rules):
        """Rules {endpoint, status, json | body, headers, delay_ms, close, times} replacing answers."""
        return self.command("script", rules=list(rules))

    def clear_script(self):
        self.command("clear_script")

    def calls(self, since=0):
        """(counts per endpoint, recorded calls)."""
        answer = self.command("calls", since=since)
        return answer["counts"], answer["calls"]

    def clear_calls(self):
        self.command("clear_calls")


try:
    import pytest

    @pytest.fixture
    def slapd():
        with Slapd() as peer:
            yield peer

    @pytest.fixture
    def fakedir():
        with FakeDir() as peer:
            yield peer

    @pytest.fixture
    def fakeoauth():
        with FakeOAuth() as peer:
            yield peer
except ImportError:  # usable without pytest too
    pass
