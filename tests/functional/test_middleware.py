"""The router's middleware and the sessions over real HTTPS, on the fixture server's test routes
(the service's router and middleware, a stand-in login, and a clock the tests move)."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import FIXTURE, curl, h2_request, make_cert

ALLOWED = "https://console.test:8443"
ATTRS = "/Quellis/v1/mytree/schema/attributes"
TOKEN = "/Quellis/v1/mytree/getanticsrftoken"
SECURITY = ["X-Content-Type-Options", "X-XSS-Protection", "X-Frame-Options", "Strict-Transport-Security"]


class Fixture:
    def __init__(self, **settings):
        self.dir = tempfile.mkdtemp(prefix="quellis-fixture-")
        cert, key = make_cert(self.dir, "rsa")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QUELLIS_ROOT": self.dir, "ORIGIN": ALLOWED,
               "LOGLEVEL": "info"}
        env.update(settings)
        self.proc = subprocess.Popen([FIXTURE, cert, key], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("listening "), line
        self.port = int(line.split()[1])

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)

    def get(self, path, *args, **kw):
        return curl(self.port, path, *args, **kw)

    def login(self, tree="mytree"):
        r = self.get("/Quellis/v1/session?tree=" + tree, "-X", "POST", "-H", "Origin: " + ALLOWED)
        assert r.status == 200, r.body
        cookie = r.header("Set-Cookie")
        return re.match(r"RSESSIONID=([^;]+);", cookie).group(1)

    def token(self, sid):
        r = self.get(TOKEN, "-H", "Cookie: RSESSIONID=" + sid)
        assert r.status == 200, r.body
        return r.body.decode().strip().strip('"')

    def with_session(self, path, sid, token=None, *args, **kw):
        headers = ["-H", "Cookie: RSESSIONID=" + sid]
        if token:
            headers += ["-H", "X-CSRF-Token: " + token]
        return self.get(path, *headers, *args, **kw)

    def advance(self, seconds):
        assert self.get("/fixture/clock?seconds=%d" % seconds, "-X", "POST").status == 200


@pytest.fixture(scope="module")
def fx():
    f = Fixture(SESSIONIDLETIMEOUT="120", MAXREQUESTSIZE="1MB")
    yield f
    f.close()


def is_deletion(cookie):
    return cookie is not None and cookie.startswith("RSESSIONID=; Path=/; Expires=") and "Max-Age=0" in cookie


def test_login_gets_origin_check_and_headers(fx):
    r = fx.get("/Quellis/v1/session?tree=mytree", "-X", "POST", "-H", "Origin: " + ALLOWED)
    assert r.status == 200
    assert [r.header(h) for h in SECURITY] == ["nosniff", "1; mode=block", "deny", "max-age=7200; includeSubDomains"]
    assert r.header("Access-Control-Allow-Origin") == ALLOWED
    assert re.fullmatch(r"RSESSIONID=[A-Za-z0-9_-]{43}=; Path=/; HttpOnly; Secure; SameSite=Lax",
                        r.header("Set-Cookie"))
    for origin in [["-H", "Origin: https://evil.test"], []]:
        r = fx.get("/Quellis/v1/session?tree=mytree", "-X", "POST", *origin)
        assert (r.status, r.body) == (403, b'"Origin Mismatch"\n')
        assert r.header("X-Frame-Options") == "deny"


def test_missing_token_ends_the_session(fx):
    sid = fx.login()
    r = fx.with_session(ATTRS, sid)
    assert (r.status, r.body) == (403, b'"CSRF Token mismatch"\n')
    assert is_deletion(r.header("Set-Cookie")), r.headers
    # The session is gone: it can no longer be issued a token.
    r = fx.with_session(TOKEN, sid)
    assert (r.status, r.body) == (403, b'"Token not found"\n')


def test_token_flow(fx):
    sid = fx.login()
    token = fx.token(sid)
    assert re.fullmatch(r"[0-9A-Za-z-]{24}", token)
    r = fx.with_session(ATTRS, sid, token)
    assert (r.status, r.body) == (200, b"[]\n")
    assert [r.header(h) for h in SECURITY] == ["nosniff", "1; mode=block", "deny", "max-age=7200; includeSubDomains"]
    r = fx.with_session(ATTRS, sid, "x" * 24)
    assert (r.status, r.body) == (403, b'"CSRF Token mismatch"\n')
    sid = fx.login()
    token = fx.token(sid)
    r = fx.with_session(TOKEN, sid)
    assert (r.status, r.body) == (403, b'"CSRF Token already exists"\n')
    assert is_deletion(r.header("Set-Cookie"))
    r = fx.with_session(ATTRS, sid, token, http="--http1.1")
    assert r.status == 403


def test_requests_without_cookie_get_no_headers(fx):
    r = fx.get(ATTRS)
    assert (r.status, r.body) == (401, b'"Token not found"\n')
    assert all(r.header(h) is None for h in SECURITY + ["Access-Control-Allow-Origin"])


def test_origin_of_changes_with_a_cookie(fx):
    sid = fx.login()
    r = fx.with_session("/Quellis/v1/session", sid, None, "-X", "DELETE", "-H", "Origin: https://evil.test")
    assert (r.status, r.body) == (403, b'"Origin Mismatch"\n')
    r = fx.with_session("/Quellis/v1/session", sid, None, "-X", "DELETE", "-H", "Origin: " + ALLOWED)
    assert r.status == 204
    assert r.header("Access-Control-Allow-Origin") == ALLOWED
    assert is_deletion(r.header("Set-Cookie"))


@pytest.mark.parametrize("content_type,status", [("text/plain", 415), ("application/json; charset=utf-8", 415),
                                                 ("Application/JSON", 401)])
def test_content_type(fx, content_type, status):
    assert fx.get(ATTRS, "-H", "Content-Type: " + content_type).status == status


def test_post_body_limit(fx, tmp_path):
    sid = fx.login()
    token = fx.token(sid)
    session = [("cookie", "RSESSIONID=" + sid), ("x-csrf-token", token), ("origin", ALLOWED)]
    json = ["-H", "Content-Type: application/json"]
    for name, value in session:
        json += ["-H", "%s: %s" % (name, value)]
    small, large = tmp_path / "small", tmp_path / "large"
    small.write_bytes(b"a" * (512 * 1024))
    large.write_bytes(b"a" * (2 * 1024 * 1024))
    r = fx.get(ATTRS, *json, "--data-binary", "@%s" % small, "-H", "Expect:", http="--http1.1")
    assert (r.status, r.body) == (201, b'"received 524288"\n')
    r = fx.get(ATTRS, *json, "--data-binary", "@%s" % large, "-H", "Expect:", http="--http1.1")
    assert (r.status, r.body) == (400, b'"http: request body too large"\n')
    assert r.header("Connection") == "close"
    status, _, body = h2_request(fx.port, "POST", ATTRS, [("content-type", "application/json"), *session],
                                 large.read_bytes())
    assert (status, body) == (400, b'"http: request body too large"\n')
    # A declared length beyond the limit gets no "100 Continue": the answer comes without the body.
    r = fx.get(ATTRS, *json, "--data-binary", "@%s" % large, "-H", "Expect: 100-continue", http="--http1.1")
    assert r.status == 400
    r = fx.get(ATTRS, *json, "--data-binary", "@%s" % small, "-H", "Expect: 100-continue", http="--http1.1")
    assert r.status == 201
    r = fx.get(ATTRS + "?a=1;b=2", "-X", "POST")
    assert (r.status, r.body) == (400, b"Bad Request\n")


def test_bodies_without_a_session_are_small(fx, tmp_path):
    json = ["-H", "Content-Type: application/json", "-H", "Expect:"]
    fits, beyond = tmp_path / "fits", tmp_path / "beyond"
    fits.write_bytes(b"a" * (64 * 1024))
    beyond.write_bytes(b"a" * (64 * 1024 + 1))
    r = fx.get(ATTRS, *json, "--data-binary", "@%s" % fits, http="--http1.1")
    assert (r.status, r.body) == (201, b'"received 65536"\n')
    r = fx.get(ATTRS, *json, "--data-binary", "@%s" % beyond, http="--http1.1")
    assert (r.status, r.body) == (400, b'"http: request body too large"\n')
    status, _, body = h2_request(fx.port, "POST", ATTRS, [("content-type", "application/json")],
                                 beyond.read_bytes())
    assert (status, body) == (400, b'"http: request body too large"\n')


def test_cookie_refresh_after_60_seconds_not_before(fx):
    sid = fx.login()
    token = fx.token(sid)
    fx.advance(59)
    r = fx.with_session(ATTRS, sid, token)
    assert r.status == 200 and r.header("Set-Cookie") is None
    fx.advance(1)
    r = fx.with_session(ATTRS, sid, token)
    assert r.status == 200
    assert re.fullmatch(r"RSESSIONID=%s; Path=/; Expires=[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT; "
                        r"HttpOnly; Secure; SameSite=Lax" % re.escape(sid), r.header("Set-Cookie"))
    # The refresh moved the idle expiry: 119 seconds later the session still works.
    fx.advance(119)
    assert fx.with_session(ATTRS, sid, token).status == 200


@pytest.mark.parametrize("mode,error", [("true", "Session Timedout"), ("", "Token not found")])
def test_idle_expiry(mode, error):
    # Outside console mode a request whose cookie session failed is looked up by its bearer token.
    f = Fixture(QUORILMODE=mode, SESSIONIDLETIMEOUT="120")
    try:
        sid = f.login()
        token = f.token(sid)
        f.advance(120)
        assert f.with_session(ATTRS, sid, token).status == 200
        f.advance(121)
        r = f.with_session(ATTRS, sid, token)
        assert (r.status, r.body) == (401, ('"%s"\n' % error).encode())
    finally:
        f.close()


def test_tree_name_mismatch(fx):
    sid = fx.login("mytree")
    token = fx.token(sid)
    r = fx.with_session("/Quellis/v1/MyTree/schema/attributes", sid, token)
    assert (r.status, r.body) == (400, b'"Treename mismatch"\n')


@pytest.mark.parametrize("mode,error", [("", "Token not found"), ("true", "Session Not Found")])
def test_unknown_session_error_depends_on_console_mode(mode, error):
    f = Fixture(QUORILMODE=mode)
    try:
        r = f.with_session("/Quellis/v1/session", "unknown", None, "-X", "PUT", "-H", "Origin: " + ALLOWED)
        assert (r.status, r.body) == (401, ('"%s"\n' % error).encode())
    finally:
        f.close()
