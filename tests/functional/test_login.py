"""Logins over real HTTPS: the session resource against slapd and the fake directory server, the OAuth
authorization-code flow and bearer tokens against the fake OAuth provider."""
import json
import re
import ssl
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from conftest import eventually
from login_env import LoginEnv, cookie_of

INVALID = b'{"code":49,"message":"Invalid credentials"}\n'


@pytest.fixture(scope="module")
def env():
    with LoginEnv(console=True) as e:
        yield e


def link(tree, dn):
    rest = "/".join(reversed(dn.split(",")))
    return "/" + urllib.parse.quote("Quellis/v1/%s/%s" % (tree, rest), safe="-_.~$&+:=@")


# --- simple login -----------------------------------------------------------------------------------


def test_login_read_and_logout(env):
    sid = env.login(env.user_dn, env.user_password)
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}=", sid)
    token = env.csrf(sid)
    r = env.session(sid, token)
    assert r.status == 200, r.body
    assert r.header("Content-Type") == "application/json"
    body = r.body.decode()
    assert list(json.loads(body)) == ["dn", "end_time", "treeName", "isAdmin"]
    answer = json.loads(body)
    assert answer["dn"] == link(env.tree, env.user_dn)
    assert answer["treeName"] == env.tree
    # slapd has no effective-privileges operation: not an administrator.
    assert answer["isAdmin"] is False
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)", answer["end_time"])

    r = env.request("/Quellis/v1/session", "-X", "DELETE", sid=sid, token=token)
    assert r.status == 204
    assert any("Max-Age=0" in c for c in r.all("Set-Cookie"))
    r = env.session(sid, token)
    assert r.status in (401, 403)
    audit = "\n".join(env.root.audit_lines())
    assert "reason=201" in audit and "reason=204" in audit
    assert sid not in audit


def test_three_dn_forms_log_in_as_the_same_dn(env):
    rest = "/".join(reversed(env.user_dn.split(",")))
    for form in (env.user_dn, rest, "/Quellis/v1/" + rest, urllib.parse.quote("/Quellis/v1/" + rest, safe="=")):
        sid = env.login(form, env.user_password)
        r = env.session(sid, env.csrf(sid))
        assert json.loads(r.body)["dn"] == link(env.tree, env.user_dn), form


def test_default_port_only_without_a_colon(env):
    r = env.post_json("/Quellis/v1/session", {"dn": env.user_dn, "password": "x", "ldapserver": "127.0.0.1"})
    assert r.status == 500
    assert b"127.0.0.1:636" in r.body and b'"code":200' in r.body, r.body
    r = env.post_json("/Quellis/v1/session",
                      {"dn": env.user_dn, "password": "x", "ldapserver": env.slapd["address"]})
    assert r.status == 401


def test_empty_password_opens_no_connection(env):
    before = len(env.fake.connections())
    r = env.post_json("/Quellis/v1/session", {"dn": "cn=a,o=org", "password": "", "ldapserver": env.fake["address"]})
    assert (r.status, r.body) == (401, INVALID)
    assert len(env.fake.connections()) == before


def test_wrong_password_and_bad_body(env):
    r = env.post_json("/Quellis/v1/session",
                      {"dn": env.user_dn, "password": "wrong", "ldapserver": env.slapd["address"]})
    assert r.status == 401
    assert json.loads(r.body)["code"] == 49
    r = env.post_json("/Quellis/v1/session", "this is not JSON")
    assert r.status == 400
    assert r.body.startswith(b'"')


def test_bare_name_resolves_through_the_name_resolution_account(env):
    user = env.slapd.info["users"][2]
    sid = env.login(user["cn"], user["password"], server=env.slapd["address"])
    r = env.session(sid, env.csrf(sid))
    assert json.loads(r.body)["dn"] == link(env.tree, user["dn"])
    # No "user-localhost"/"passwd-localhost" items: the name cannot be resolved for that host.
    r = env.post_json("/Quellis/v1/session", {"dn": user["cn"], "password": user["password"],
                                              "ldapserver": "localhost:%d" % env.slapd["port"]})
    assert (r.status, r.body) == (400, b'{"code":49,"message":"Invalid Credentials"}\n')


def privileges_value(rights):
    return "00" * 14 + "%02x" % len(rights) + "00" * 6 + "".join("00" * 8 + "%02x" % r for r in rights)


def test_is_admin_from_effective_privileges_on_the_fake_directory(env):
    env.fakedir_tree("Admin-Tree")
    env.fake.tree_put("uid=boss,o=org", {"objectClass": ["person"], "uid": ["boss"]})
    sid = env.login("uid=boss,o=org", "any", server=env.fake["address"])
    token = env.csrf(sid, tree="admin-tree")
    oid = "2.16.840.1.113719.1.27.100.103"
    env.fake.clear_requests()
    env.fake.script({"op": "extended", "oid": oid,
                     "replies": [{"type": "extended", "value_hex": privileges_value([0x10])}]})
    r = env.session(sid, token)
    assert r.status == 200, r.body
    assert json.loads(r.body)["isAdmin"] is True
    asked = [q for q in env.fake.requests() if q.get("oid") == oid]
    assert len(asked) == 1
    # trustee, entry "t=" + tree, a SEQUENCE of "[Entry Rights]"; no Controls element.
    value = (b"\x04\x0euid=boss,o=org" + b"\x04\x0ct=admin-tree" + b"\x30\x10\x04\x0e[Entry Rights]").hex()
    assert asked[0]["value_hex"] == value
    assert not asked[0].get("controls")
    raw = bytes.fromhex(asked[0]["hex"])
    assert raw.endswith(b"\x77" + bytes([len(oid) + 2 + len(value) // 2 + 2]) + b"\x80" + bytes([len(oid)]) +
                        oid.encode() + b"\x81" + bytes([len(value) // 2]) + bytes.fromhex(value))

    for replies in ([{"type": "extended", "value_hex": privileges_value([0x0f])}],
                    [{"type": "extended", "code": 50}],
                    [{"type": "extended"}]):
        env.fake.script({"op": "extended", "oid": oid, "replies": replies})
        r = env.session(sid, token)
        assert r.status == 200 and json.loads(r.body)["isAdmin"] is False, replies


def test_logout_closes_the_sessions_connection(env):
    env.fakedir_tree("Close-Tree")
    env.fake.tree_put("uid=leaver,o=org", {"objectClass": ["person"], "uid": ["leaver"]})
    before = {c["id"] for c in env.fake.connections()}
    sid = env.login("uid=leaver,o=org", "any", server=env.fake["address"])
    mine = [c for c in env.fake.connections() if c["id"] not in before and c["bound_dn"] == "uid=leaver,o=org"]
    assert len(mine) == 1 and mine[0]["open"]
    r = env.request("/Quellis/v1/session", "-X", "DELETE", sid=sid)
    assert r.status == 204
    assert eventually(lambda: not [c for c in env.fake.connections() if c["id"] == mine[0]["id"]][0]["open"])


def schema_reads(env):
    return [q for q in env.fake.requests() if q.get("op") == "search" and q.get("base", "").lower() == "cn=schema"]


def test_first_login_starts_the_schema_caches_once(env):
    env.fakedir_tree("Once-Tree")
    env.fake.tree_put("uid=first,o=org", {"objectClass": ["person"], "uid": ["first"]})
    env.fake.clear_requests()
    env.login("uid=first,o=org", "any", server=env.fake["address"])
    # The syntax cache is read during the login, the other caches right after it in the background: five
    # reads in all (syntaxes and attribute types twice each, object classes once), awaited before counting.
    first = eventually(lambda: len(schema_reads(env)) >= 5 and schema_reads(env))
    assert first, env.fake.requests()
    count = len(schema_reads(env))
    env.login("uid=first,o=org", "any", server=env.fake["address"])
    # Nothing to wait for but the absence of reads: a second start would read during the login already,
    # and this pause gives one in the background time to show.
    time.sleep(0.5)
    assert len(schema_reads(env)) == count


def test_failed_first_login_steps_are_done_by_a_later_login(env):
    env.fakedir_tree("Retry-Tree")
    env.fake.tree_put("uid=retry,o=org", {"objectClass": ["person"], "uid": ["retry"]})
    env.fake.script({"op": "search", "dn": "cn=schema", "replies": [{"code": 51, "message": "busy"}]})
    r = env.post_json("/Quellis/v1/session", {"dn": "uid=retry,o=org", "password": "any",
                                              "ldapserver": env.fake["address"]})
    assert r.status == 400
    assert json.loads(r.body).startswith("Unable to initialize schema cache: ")
    assert cookie_of(r, "RSESSIONID") is None
    sid = env.login("uid=retry,o=org", "any", server=env.fake["address"])
    r = env.session(sid, env.csrf(sid, tree="retry-tree"))
    assert json.loads(r.body)["treeName"] == "retry-tree"


def test_a_tree_name_claimed_through_another_server_leaves_that_trees_servers_free():
    # The fake directory server at 127.0.0.1 reports the tree name first; the same server named
    # "localhost" is another server of that tree, with caches of its own, before and after the first
    # one's session ends. A service of its own: the module's holds this client's share of trees.
    with LoginEnv(console=True) as env:
        env.fakedir_tree("Claim-Tree")
        env.fake.tree_put("uid=c,o=org", {"objectClass": ["person"], "uid": ["c"], "entryDN": ["uid=c,o=org"]})
        claimer = env.login("uid=c,o=org", "any", server=env.fake["address"])
        other = env.login("uid=c,o=org", "any", server="localhost:" + env.fake["address"].rsplit(":", 1)[1])
        tokens = {sid: env.csrf(sid, tree="claim-tree") for sid in (claimer, other)}
        for sid, token in tokens.items():
            r = env.session(sid, token)
            assert (r.status, json.loads(r.body)["treeName"]) == (200, "claim-tree")
        assert env.request("/Quellis/v1/session", "-X", "DELETE", sid=claimer).status == 204
        r = env.request("/Quellis/v1/claim-tree/o=org/uid=c", sid=other, token=tokens[other], http="--http1.1")
        assert r.status == 200, r.body
        assert json.loads(r.body)["dn"] == link("claim-tree", "uid=c,o=org")


# --- OAuth authorization-code flow ---------------------------------------------------------------------


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def at_provider(env, url):
    """The provider's answer to the browser: its Location (the way back to the service)."""
    ctx = ssl.create_default_context(cafile=env.oauth["ca_file"])
    opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=ctx))
    try:
        opener.open(url, timeout=10)
    except urllib.error.HTTPError as e:
        assert e.code == 302
        return e.headers["Location"]
    raise AssertionError("the provider did not redirect")


def start_flow(env):
    r = env.request("/Quellis/v1/%s/authcode" % env.tree, origin=False)
    assert r.status == 302
    return r, cookie_of(r, "QUELLIS_OAUTH_STATE")


def test_authcode_redirects_to_the_provider(env):
    r, state_cookie = start_flow(env)
    location = r.header("Location")
    assert location.startswith(env.oauth["authorize_url"] + "?redirect_uri=")
    q = LoginEnv.query(location)
    assert q["redirect_uri"] == "%s/Quellis/v1/%s/authcoderedirect" % (env.origin, env.tree)
    assert q["client_id"] == env.oauth["client_id"] and q["response_type"] == "code"
    assert re.fullmatch(r"[0-9A-Za-z-]{24}", q["state"])
    assert state_cookie and any("HttpOnly" in c and "Secure" in c for c in r.all("Set-Cookie"))


def come_back(env, back_url, state_cookie):
    path = back_url[len(env.origin):]
    args = ["-H", "Cookie: QUELLIS_OAUTH_STATE=" + state_cookie] if state_cookie else []
    return env.request(path, *args, origin=False)


def test_good_return_makes_a_session_for_the_user(env):
    user = env.slapd.info["users"][1]
    env.oauth.authorize_as(user["dn"])
    env.oauth.clear_calls()
    r, state_cookie = start_flow(env)
    back = at_provider(env, r.header("Location"))
    r = come_back(env, back, state_cookie)
    assert r.status == 302, r.body
    assert r.header("Location") == env.origin + "/quoril/"
    sid = cookie_of(r, "RSESSIONID")
    assert sid
    counts, calls = env.oauth.calls()
    assert counts["token"] == 1 and counts["userattributes"] == 1
    token_call = [c for c in calls if c["endpoint"] == "token"][0]
    assert token_call["client"] == [env.oauth["client_id"], env.oauth["client_secret"]]
    r = env.session(sid, env.csrf(sid))
    assert json.loads(r.body)["dn"] == link(env.tree, user["dn"])
    created = [l for l in env.root.audit_lines() if "reason=200" in l and user["dn"].replace("=", "\\=") in l]
    assert created, env.root.audit_lines()
    # The console is served to the new session.
    r = env.request("/quoril/", sid=sid, origin=False)
    assert (r.status, r.body) == (200, b"<html>console</html>")


def test_unknown_or_used_state_goes_to_the_logout_url(env):
    r, state_cookie = start_flow(env)
    back = at_provider(env, r.header("Location"))
    forged = re.sub(r"state=[^&]*", "state=" + "A" * 24, back)
    r = come_back(env, forged, state_cookie)
    assert (r.status, r.header("Location")) == (301, env.logout_url)
    r = come_back(env, back, None)
    assert (r.status, r.header("Location")) == (301, env.logout_url)
    assert come_back(env, back, state_cookie).status == 302
    r = come_back(env, back, state_cookie)
    assert (r.status, r.header("Location")) == (301, env.logout_url)


def test_logout_redirect(env):
    sid = env.login(env.user_dn, env.user_password)
    path = "/Quellis/v1/%s/logoutredirect?logoutURL=%s" % (env.tree, urllib.parse.quote("https://evil.test/", safe=""))
    r = env.request(path, sid=sid, origin=False)
    assert (r.status, r.header("Location")) == (302, env.logout_url)
    assert env.request("/Quellis/v1/%s/getanticsrftoken" % env.tree, sid=sid).status == 403
    sid = env.login(env.user_dn, env.user_password)
    allowed = env.oauth["base_url"] + "/oauth2/logout"
    r = env.request("/Quellis/v1/%s/logoutredirect?logoutURL=%s" % (env.tree, urllib.parse.quote(allowed, safe="")),
                    sid=sid, origin=False)
    assert (r.status, r.header("Location")) == (302, allowed)


# --- bearer tokens (resource-server mode) -----------------------------------------------------------------


@pytest.fixture(scope="module")
def api():
    with LoginEnv(console=False) as e:
        yield e


def bearer(api, path, token):
    return api.request(path, "-H", "Authorization: Bearer " + token, origin=False)


def test_bearer_token_session_is_introspected_once(api):
    user = api.slapd.info["users"][3]
    api.oauth.add_token("tok-1", user["dn"], scope="quellis" + api.tree, lifetime_s=600)
    api.oauth.clear_calls()
    r = bearer(api, "/Quellis/v1/session", "tok-1")
    assert r.status == 200, r.body
    assert json.loads(r.body)["dn"] == link(api.tree, user["dn"])
    counts, _ = api.oauth.calls()
    assert counts["introspect"] == 1 and counts["userattributes"] == 1
    r = bearer(api, "/Quellis/v1/session", "tok-1")
    assert r.status == 200
    assert api.oauth.calls()[0] == counts


@pytest.mark.parametrize("overrides,text", [
    ({"active": False}, "Token Expired"),
    ({"aud": "another-client"}, "Token Audeince Mismatch"),
    ({"scope": "something-else"}, "Token Scope Mismatch"),
])
def test_bearer_refusals(api, overrides, text):
    name = "tok-" + text.replace(" ", "-")
    fields = {"scope": "quellis" + api.tree, **overrides}
    api.oauth.add_token(name, "uid=x,o=org", **fields)
    r = bearer(api, "/Quellis/v1/%s/plugins/getCustomConfig" % api.tree, name)
    assert (r.status, json.loads(r.body)) == (401, text)


def test_bearer_user_attribute_rules(api):
    api.oauth.add_token("tok-attrs", "uid=x,o=org", scope="quellis" + api.tree)
    api.oauth.script({"endpoint": "userattributes", "json": {"name": "uid=x,o=org", "expiration": "1"}})
    r = bearer(api, "/Quellis/v1/%s/plugins/getCustomConfig" % api.tree, "tok-attrs")
    assert (r.status, json.loads(r.body)) == (401, '{"expiration":"1","name":"uid=x,o=org"}')
    api.oauth.script({"endpoint": "userattributes", "json": {"name": "uid=x,o=org", "expiration": "soon",
                                                             "txn": "t"}})
    r = bearer(api, "/Quellis/v1/%s/plugins/getCustomConfig" % api.tree, "tok-attrs")
    assert json.loads(r.body) == 'the expiration "soon" is not a whole number'
    # Another scheme, or "bearer" in small letters, carries no token.
    for value in ("Basic dXNlcjpwdw==", "bearer tok-attrs"):
        r = api.request("/Quellis/v1/%s/plugins/getCustomConfig" % api.tree, "-H", "Authorization: " + value,
                        origin=False)
        assert (r.status, r.body) == (401, b'"Token not found"\n'), value


def test_a_token_session_is_not_found_through_a_cookie_and_ends_with_the_token(api):
    user = api.slapd.info["users"][3]
    # Long enough for the first calls on a loaded machine; the session lives through the whole second of
    # the provider's expiry (in whole seconds, from the provider's clock), so the last call waits past it.
    api.oauth.add_token("tok-short", user["dn"], scope="quellis" + api.tree, lifetime_s=5)
    expiry = api.oauth.tokens()["tok-short"]["expiration_ms"] // 1000
    r = bearer(api, "/Quellis/v1/session", "tok-short")
    assert r.status == 200, r.body
    # The token as the session cookie (on a route without the anti-CSRF check): refused, and nothing
    # refreshes the session past the token's expiry.
    listing = "/Quellis/v1/%s/o=org/" % api.tree
    r = api.request(listing, sid="tok-short", origin=False)
    assert (r.status, r.all("Set-Cookie")) == (401, []), r.body
    time.sleep(max(0.0, expiry + 1 - time.time()))
    r = bearer(api, "/Quellis/v1/%s/plugins/getCustomConfig" % api.tree, "tok-short")
    assert (r.status, json.loads(r.body)) == (401, "Token Expired")


def test_a_simple_logins_session_id_is_no_bearer_token(api):
    sid = api.login(api.user_dn, api.user_password)
    api.oauth.clear_calls()
    r = bearer(api, "/Quellis/v1/%s/plugins/getCustomConfig" % api.tree, sid)
    assert (r.status, json.loads(r.body)) == (401, "Session Not Found")
    assert api.oauth.calls()[0]["introspect"] == 0


def test_parallel_first_calls_with_one_token_share_one_validation(api):
    from concurrent.futures import ThreadPoolExecutor
    user = api.slapd.info["users"][3]
    api.oauth.add_token("tok-burst", user["dn"], scope="quellis" + api.tree, lifetime_s=600)
    api.oauth.clear_calls()
    # A slow provider, so that the calls meet the validation under way.
    api.oauth.script({"endpoint": "introspect", "delay_ms": 1500})
    with ThreadPoolExecutor(32) as pool:
        replies = list(pool.map(lambda _: bearer(api, "/Quellis/v1/session", "tok-burst"), range(32)))
    assert [r.status for r in replies] == [200] * 32, [(r.status, r.body) for r in replies if r.status != 200]
    assert api.oauth.calls()[0]["introspect"] == 1
