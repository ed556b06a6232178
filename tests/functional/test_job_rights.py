"""The rights resource of the jobs over real HTTPS against slapd: one trustee's rights in the "ACL"
values of an entry of the sandbox, changed value by value. slapd runs no synchronization engine, and the
resource does not ask for one."""
import json

import pytest

from login_env import LoginEnv
from rbs_env import ldap_modify, read_entry

TARGET = "cn=rights-target,ou=sandbox,o=org"
TRUSTEE = "uid=trustee,ou=sandbox,o=org"
# The values the target starts with: the trustee's compare and write on mail (other scope), rights of
# others, a value that is not an ACL value at all and one with a right no name stands for (256).
OTHERS = ["6#entry#cn=other,o=org#mail", "1#entry#%s#[Entry Rights]" % TRUSTEE, "not an acl value",
          "258#subtree#cn=other,o=org#cn"]
HELD = "5#subtree#%s#mail" % TRUSTEE


@pytest.fixture(scope="module")
def env():
    with LoginEnv(console=False) as e:
        yield e


@pytest.fixture(scope="module")
def session(env):
    sid = env.login(env.user_dn, env.user_password)
    return sid, env.csrf(sid, tree=env.tree)


def reset_target(env):
    if read_entry(env, TARGET):
        ldap_modify(env, "dn: %s\nchangetype: delete\n" % TARGET)
    values = "".join("ACL: %s\n" % v for v in [OTHERS[0], HELD] + OTHERS[1:])
    ldap_modify(env, "dn: %s\nchangetype: add\nobjectClass: top\nobjectClass: organizationalRole\n"
                     "objectClass: extensibleObject\ncn: rights-target\n%s" % (TARGET, values))


def grant(env, session, body, tree=None):
    sid, token = session
    return env.request("/TrellAPI/v1/%s/grantRights" % (tree or env.tree), "-X", "POST", "-H",
                       "Content-Type: application/json", "--data-binary", json.dumps(body), sid=sid, token=token)


@pytest.mark.parametrize("name,body,tree,status,answer,values", [
    ("rights of a holder",
     {"targetObjectDN": TARGET, "trusteeDN": TRUSTEE, "attribute": "mail", "privileges": {"read": True}},
     None, 200, {"code": 0, "message": "Granted rights successfully."},
     OTHERS + ["7#entry#%s#mail" % TRUSTEE]),
    ("entry rights of a new trustee",
     {"targetObjectDN": TARGET, "trusteeDN": "cn=new,o=org", "attribute": "[Entry Rights]",
      "privileges": {"browse": True, "write": True}},
     None, 200, {"code": 0, "message": "Granted rights successfully."},
     [OTHERS[0], HELD] + OTHERS[1:] + ["1#entry#cn=new,o=org#[Entry Rights]"]),
    ("another tree name in the path",
     {"targetObjectDN": TARGET, "trusteeDN": TRUSTEE, "attribute": "mail", "privileges": {"compare": False}},
     "some-other-tree", 200, {"code": 0, "message": "Granted rights successfully."},
     OTHERS + ["4#entry#%s#mail" % TRUSTEE]),
    ("no attribute",
     {"targetObjectDN": TARGET, "trusteeDN": TRUSTEE, "attribute": "", "privileges": {"read": True}},
     None, 400, {"code": 80, "message": "not enough information to grant rights"},
     [OTHERS[0], HELD] + OTHERS[1:]),
])
def test_grant_rights(env, session, name, body, tree, status, answer, values):
    reset_target(env)
    reply = grant(env, session, body, tree)
    assert reply.status == status, reply.body
    assert json.loads(reply.body) == answer
    assert read_entry(env, TARGET)["ACL"] == values


def test_a_refused_change_leaves_the_values(env, session):
    reset_target(env)
    reply = grant(env, session, {"targetObjectDN": "cn=missing,ou=sandbox,o=org", "trusteeDN": TRUSTEE,
                                 "attribute": "mail", "privileges": {"read": True}})
    assert reply.status == 404, reply.body
    assert json.loads(reply.body)["code"] == 32
    assert read_entry(env, TARGET)["ACL"] == [OTHERS[0], HELD] + OTHERS[1:]
