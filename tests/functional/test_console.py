"""Console mode over real HTTPS: the console's files behind the session check, the endpoint list, the
plug-in configuration, the provider configuration, the login mode and the client messages."""
import json
import os

import pytest

from login_env import LoginEnv


@pytest.fixture(scope="module")
def env():
    with LoginEnv(console=True) as e:
        yield e


@pytest.fixture(scope="module")
def sid(env):
    s = env.login(env.user_dn, env.user_password)
    return s, env.csrf(s)


def test_console_files_without_a_session_go_to_the_provider(env):
    r = env.request("/quoril/app.js", origin=False)
    assert r.status == 302
    assert r.header("Location").startswith(env.oauth["authorize_url"] + "?redirect_uri=")
    assert b"quellis" not in r.body
    r = env.request("/quoril/app.js", "-H", "Cookie: RSESSIONID=unknown", origin=False)
    assert r.status in (302, 403)
    assert b"quellis" not in r.body


def test_login_files_need_no_session(env):
    r = env.request("/quoril/login.html", origin=False)
    assert (r.status, r.body) == (200, b"<html>login</html>")
    assert r.header("X-Frame-Options") == "deny"
    r = env.request("/quoril/login/", origin=False)
    assert (r.status, r.body) == (200, b"<pre>\n</pre>\n")
    # Nothing outside the console directory, even through a link.
    secret = os.path.join(env.root.path, "secret.txt")
    with open(secret, "w") as f:
        f.write("secret")
    link = os.path.join(env.console_dir, "login-link.txt")
    if not os.path.islink(link):
        os.symlink(secret, link)
    r = env.request("/quoril/login-link.txt", origin=False)
    assert r.status == 404 and b"secret" not in r.body


def test_console_files_with_a_session(env, sid):
    s, _ = sid
    r = env.request("/quoril/app.js", sid=s, origin=False)
    assert (r.status, r.body) == (200, b"var quellis = 1;\n")
    assert r.header("Content-Type") == "text/javascript; charset=utf-8"
    assert r.header("Cache-Control") == "max-age=86400"
    etag, modified = r.header("Etag"), r.header("Last-Modified")
    assert etag.startswith('"') and " " in etag
    assert modified.endswith(" GMT")
    r = env.request("/quoril/app.js", "-H", "Range: bytes=4-10", sid=s, origin=False)
    assert (r.status, r.body) == (206, b"quellis")
    assert r.header("Content-Range") == "bytes 4-10/17"
    # The tag holds blanks, so it never matches: the file comes in full.
    r = env.request("/quoril/app.js", "-H", "If-None-Match: " + etag, sid=s, origin=False)
    assert r.status == 200
    r = env.request("/quoril/app.js", "-H", "If-Modified-Since: " + modified, sid=s, origin=False)
    assert (r.status, r.body) == (304, b"")
    r = env.request("/quoril/index.html", sid=s, origin=False)
    assert (r.status, r.header("Location")) == (301, "./")
    r = env.request("/quoril", sid=s, origin=False)
    assert (r.status, r.body) == (200, b"<html>console</html>")
    r = env.request("/quoril/login/", sid=s, origin=False)
    assert (r.status, r.body) == (200, b"<pre>\n</pre>\n")
    r = env.request("/quoril/nothing-here/", sid=s, origin=False)
    assert (r.status, r.body) == (404, b"404 page not found\n")


def test_endpoint_list(env, sid):
    s, token = sid
    r = env.request("/", origin=False)
    assert r.status == 200
    paths = json.loads(r.body)
    base = "/Quellis%2Fv1%2F" + env.tree
    assert paths[0] == base + "%2Fschema%2Fsyntaxes"
    assert paths[-3:] == [base + "%2Flogger", base + "%2Fauthcode", base + "%2Fauthcoderedirect"]
    assert len(paths) == 10
    r = env.request("/", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{}", sid=s,
                    token=token)
    assert r.status == 405


def test_plugin_configuration(env, sid):
    # The configuration serves every tree, so only a tree administrator may change it; this
    # directory grants nobody the supervisor right on the tree, so the store is refused and nothing
    # is written, while reading stays open.
    s, token = sid
    path = "/Quellis/v1/%s/plugins/" % env.tree
    stored = os.path.join(env.root.path, "etc/opt/vestrane/Quellis/conf/CustomConfig.json")
    config = [{"ModuleName": "reports", "ModuleEntries": "a,b"}]
    with open(stored, "w") as f:
        f.write(json.dumps(config))
    r = env.post_json(path + "setCustomConfig", [{"ModuleName": "other"}], sid=s, token=token)
    assert r.status == 403
    assert "administrator" in json.loads(r.body)
    r = env.request(path + "getCustomConfig", sid=s, token=token)
    assert r.status == 200
    assert json.loads(r.body) == {"customConfig": config, "userDN": env.user_dn}


def test_provider_configuration_and_login_mode(env):
    r = env.request("/Quellis/v1/any-tree/braskconfig", origin=False)
    assert r.status == 200
    assert json.loads(r.body) == {"BraskAuthUrl": env.oauth["authorize_url"], "BraskLogoutUrl": env.logout_url,
                                  "BraskRedirectUrl": "%s/Quellis/v1/%s/authcoderedirect" % (env.origin, env.tree),
                                  "ClientID": env.oauth["client_id"]}
    assert list(json.loads(r.body)) == sorted(json.loads(r.body))
    r = env.request("/Quellis/v1/any-tree/loginmode", origin=False)
    assert (r.status, r.body) == (200, b'{"BraskMode":"true"}\n')


@pytest.mark.parametrize("body,status,answer", [
    ({"message": "from the console", "loglevel": "WARN"}, 200, "log success"),
    ({"message": "m", "loglevel": "Fatal"}, 400, "fatal: unsupported log level"),
    ({"message": "m", "loglevel": "verbose"}, 400, "invalid log level"),
    ({"loglevel": "info"}, 400, "message is required"),
    ({"message": "m"}, 400, "log level is required"),
    ({"message": 5, "loglevel": "info"}, 400, {"code": 0, "message": ""}),
])
def test_client_messages(env, sid, body, status, answer):
    s, token = sid
    r = env.post_json("/Quellis/v1/%s/logger" % env.tree, body, sid=s, token=token)
    assert (r.status, json.loads(r.body)) == (status, answer)
    if status == 200:
        with open(os.path.join(env.root.log_dir(), "logger.log")) as f:
            records = [json.loads(line) for line in f]
        assert {"level": "warning", "msg": "from the console"}.items() <= records[-1].items()
        assert s not in json.dumps(records)
