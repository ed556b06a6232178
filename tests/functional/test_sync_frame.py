"""The synchronization routes' prologue over real HTTPS: a session whose directory server runs no engine
(slapd) finds no synchronization resource, and a request without a session is refused."""
import json

import pytest

from login_env import LoginEnv


@pytest.fixture(scope="module")
def env():
    with LoginEnv(console=False) as e:
        yield e


@pytest.fixture(scope="module")
def session(env):
    sid = env.login(env.user_dn, env.user_password)
    return sid, env.csrf(sid, tree=env.tree)


SEARCH_BODY = json.dumps({"serverDN": "cn=srv,o=system", "scope": "one", "filter": "(objectClass=*)"})


@pytest.mark.parametrize("tree", ["own", "other"])
def test_a_session_without_an_engine_finds_no_synchronization_route(env, session, tree):
    sid, token = session
    name = env.tree if tree == "own" else "not-" + env.tree
    reply = env.request("/TrellAPI/v1/%s/o=system/cn=Set/serverSpecificSearch" % name, "-X", "POST",
                        "-H", "Content-Type: application/json", "--data-binary", SEARCH_BODY, sid=sid,
                        token=token)
    assert reply.status == 404
    assert reply.body == b""


def test_no_session_is_refused_with_the_reason(env):
    reply = env.request("/TrellAPI/v1/%s/o=system/cn=Set/serverSpecificSearch" % env.tree, "-X", "POST",
                        "-H", "Content-Type: application/json", "--data-binary", SEARCH_BODY)
    assert reply.status == 401
    assert isinstance(json.loads(reply.body), str)
