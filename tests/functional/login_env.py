"""A running service with everything a login needs: slapd as the configured directory server, the
fake directory server as a second server, the fake OAuth provider, trust files for all three, and the
secrets stored with Wendric (service account, name-resolution account, OAuth client secret).

    with LoginEnv(console=True) as env:
        sid = env.login(env.user_dn, env.user_password)
        token = env.csrf(sid)
        r = env.request("/Quellis/v1/session", sid=sid, token=token)
"""
import json
import os
import shutil
import subprocess
import sys
import urllib.parse

from conftest import TOLBRIN, Root, answers, curl, eventually, start_service

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers"))
from peerlife import PortReservation  # noqa: E402
from peers import FakeDir, FakeOAuth, Slapd  # noqa: E402

WENDRIC = os.environ.get("QUELLIS_WENDRIC") or os.path.join(os.path.dirname(os.path.dirname(TOLBRIN)), "wendric",
                                                            "Wendric")


def cookie_of(reply, name):
    """The value a Set-Cookie of the reply gives `name`, or None."""
    for value in reply.all("Set-Cookie"):
        if value.startswith(name + "="):
            return value.split(";", 1)[0].split("=", 1)[1]
    return None


class LoginEnv:
    def __init__(self, console=False, fake_configured=False, slapd_options=None, **settings):
        """`fake_configured`: the fake directory server is the configured server (LDAPSERVER), so that
        bearer-token sessions are made on it; `self.tree` is then its tree name. `slapd_options`: extra
        start options of the test slapd."""
        self.console = console
        self.fake_configured = fake_configured
        self.slapd_options = slapd_options or {}
        self.settings = settings
        self.slapd = self.fake = self.oauth = self.root = self.service = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.slapd = Slapd(**self.slapd_options).start()
        self.fake = FakeDir().start()
        # What a first login reads of a tree's schema.
        self.fake.tree_put("cn=schema", {
            "objectClass": ["top", "subschema"],
            "ldapSyntaxes": ["( 1.3.6.1.4.1.1466.115.121.1.15 DESC 'Directory String' )",
                             "( 1.3.6.1.4.1.1466.115.121.1.12 DESC 'DN' )"],
            "attributeTypes": ["( 2.5.4.3 NAME 'cn' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )"],
            "objectClasses": ["( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )"],
        })
        self.oauth = FakeOAuth().start()
        self.root = Root()
        trust = os.path.join(self.root.path, "etc/opt/vestrane/Quellis/conf/ssl/trustedcert")
        os.makedirs(trust, exist_ok=True)
        shutil.copy(self.slapd["ca_file"], os.path.join(trust, "slapd-ca.pem"))
        shutil.copy(self.fake["ca_file"], os.path.join(trust, "fakedir-ca.pem"))
        self.console_dir = os.path.join(self.root.path, "var/opt/vestrane/quoril")
        os.makedirs(os.path.join(self.console_dir, "login"), exist_ok=True)
        for name, text in (("index.html", "<html>console</html>"), ("login.html", "<html>login</html>"),
                           ("app.js", "var quellis = 1;\n")):
            with open(os.path.join(self.console_dir, name), "w") as f:
                f.write(text)
        os.makedirs(os.path.join(self.root.path, "etc/opt/vestrane/Quellis/conf"), exist_ok=True)

        info = self.slapd.info
        self.tree = info["tree_name"].lower()
        if self.fake_configured:
            dse = self.fake.tree().get("", {})
            self.tree = dse.get("directoryTreeName", ["FAKEDIR-TREE"])[0].lower()
        self.user_dn, self.user_password = info["users"][0]["dn"], info["users"][0]["password"]
        self.wendric(info["service_dn"], info["service_password"])
        self.wendric("user-127.0.0.1", info["resolver_dn"])
        self.wendric("passwd-127.0.0.1", info["resolver_password"])
        self.wendric("braskclientid-" + self.oauth["client_id"], self.oauth["client_secret"])

        reservation = PortReservation()
        port = reservation.port
        self.port = port
        self.origin = "https://127.0.0.1:%d" % port
        self.logout_url = self.origin + "/quoril/login.html"
        env = {
            "LDAPSERVER": self.fake["address"] if self.fake_configured else info["address"],
            "LDAPBINDUSER": info["service_dn"],
            "ORIGIN": "%s,https://localhost:%d" % (self.origin, port),
            "BRASKAUTHORIZEURL": self.oauth["authorize_url"],
            "BRASKTOKENENDPOINT": self.oauth["userattributes_url"],
            "BRASKCLIENTID": self.oauth["client_id"],
            "BRASKREDIRECTURL": "%s/Quellis/v1/%s/authcoderedirect" % (self.origin, self.tree),
            "BRASKLOGOUTURL": self.logout_url,
            "BRASKSERVERCERTFILE": self.oauth["ca_file"],
            "ENABLEAUDIT": "true",
            "ENABLELOGSESSIONCREATIONAUDIT": "true",
            "ENABLELOGSESSIONTERMINATIONAUDIT": "true",
        }
        if self.console:
            env["QUORILMODE"] = "true"
        env.update(self.settings)
        self.service = start_service(self.root, port=port, **env)
        self.service.reservations.append(reservation)
        assert eventually(lambda: answers(port)), self.service.stderr()

    def stop(self):
        for peer in (self.service,):
            if peer is not None:
                peer.stop()
        for peer in (self.oauth, self.fake, self.slapd):
            if peer is not None:
                peer.stop()
        if self.root is not None:
            self.root.remove()

    def wendric(self, name, value):
        r = subprocess.run([WENDRIC, "-a", name, "-w", value], capture_output=True, text=True, timeout=60,
                           env={**os.environ, "QUELLIS_ROOT": self.root.path})
        assert r.returncode == 0, (name, r.stdout, r.stderr)

    # --- requests --------------------------------------------------------------------------------

    def request(self, path, *args, sid=None, token=None, origin=True, http="--http2"):
        extra = list(args)
        if sid:
            extra += ["-H", "Cookie: RSESSIONID=" + sid]
        if token:
            extra += ["-H", "X-CSRF-Token: " + token]
        if origin:
            extra += ["-H", "Origin: " + self.origin]
        return curl(self.port, path, *extra, http=http)

    def post_json(self, path, body, **kw):
        data = body if isinstance(body, str) else json.dumps(body)
        return self.request(path, "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", data, **kw)

    def login(self, dn, password, server=None, expect=201):
        r = self.post_json("/Quellis/v1/session", {"dn": dn, "password": password,
                                                   "ldapserver": server or self.slapd["address"]})
        assert r.status == expect, (r.status, r.body)
        return cookie_of(r, "RSESSIONID")

    def csrf(self, sid, tree=None):
        r = self.request("/Quellis/v1/%s/getanticsrftoken" % (tree or self.tree), sid=sid)
        assert r.status == 200, (r.status, r.body)
        return json.loads(r.body)

    def session(self, sid, token):
        return self.request("/Quellis/v1/session", sid=sid, token=token)

    def fakedir_tree(self, name):
        """Gives the fake directory server the tree name `name` (its root DSE)."""
        self.fake.tree_put("", {"objectClass": ["top"], "directoryTreeName": [name]})

    @staticmethod
    def query(url):
        return {k: v[0] for k, v in urllib.parse.parse_qs(urllib.parse.urlsplit(url).query).items()}
