"""What the RBS resources' functional tests share: the running service with slapd and the fake
directory server (fixture `env`), a logged-in client of the RBS routes (fixture `admin`, the RBS
branch's administrator by simple bind), the collection request K, a reader of slapd entries (as the
directory's administrator, so the service's own reads take no part), and the RBS schema that the fake
directory server publishes. A test module takes the fixtures by importing them.

    client = RbsClient(env, env.tree, env.login(rbsadmin["dn"], rbsadmin["password"]))
    r = client.post("createRBSCollection", {...})
    entry = read_entry(env, "cn=Coll1,ou=rbs,o=org")  # {attribute: [values]} or None
"""
import base64
import copy
import json
import subprocess

import pytest

from login_env import LoginEnv

RBS = "ou=rbs,o=org"
FAKE_TREE = "fakedir-tree"
A = "cn=rbsadmin," + RBS
CREATED = (201, b'{"code":0,"message":"Creation Success"}\n')

# A collection with the module Users (task Users.Create) and the role UserAdmin, scope "[root]".
K = {"dn": "o=org/ou=rbs/cn=Coll1", "scope": "[root]", "assignrights": True, "inheritable": True,
     "install": {"module": [{"id": "Users", "version": "1.0", "required-version": "1.6.0",
                             "task": [{"id": "Users.Create", "version": "1.0", "required-version": "1.6.0",
                                       "role-assignment": ["UserAdmin"],
                                       "rights-assignment": [{"attribute-name": "[entry rights]",
                                                              "privilege": ["browse", "Create"]}]}]}],
                 "role": [{"id": "UserAdmin", "version": "1.0", "required-version": "1.6.0",
                           "module-name": "Users"}]}}


def request_k(name, **changes):
    body = copy.deepcopy(K)
    body["dn"] = "o=org/ou=rbs/cn=" + name
    body.update(changes)
    return body


def coll(name):
    return "cn=%s,%s" % (name, RBS)


def decoded(reply):
    return json.loads(reply.body) if reply.body else None


def rest(dn):
    return "/".join(reversed(dn.split(","))) if dn else ""


class RbsClient:
    """One logged-in session: its cookie and anti-CSRF token on every request."""

    def __init__(self, env, tree, sid):
        self.env, self.tree, self.sid = env, tree, sid
        self.token = env.csrf(sid, tree=tree)

    def post(self, route, body, tree=None, sid=True):
        return self.send("POST", "rbs/" + route, body, tree=tree, sid=sid)

    def send(self, method, route, body, tree=None, sid=True):
        """`route` follows the tree name: "rbs/editOwnerCollections", "rac/exportCustomTasks"."""
        data = body if isinstance(body, str) else json.dumps(body)
        return self.env.request("/Quellis/v1/%s/%s" % (tree or self.tree, route), "-X", method, "-H",
                                "Content-Type: application/json", "--data-binary", data,
                                sid=self.sid if sid else None, token=self.token)

    def get(self, route, tree=None):
        return self.env.request("/Quellis/v1/%s/rbs/%s" % (tree or self.tree, route), sid=self.sid,
                                token=self.token)


@pytest.fixture(scope="module")
def env():
    with LoginEnv(console=False) as e:
        e.fakedir_tree(FAKE_TREE.upper())
        e.fake.tree_put("cn=schema", FAKE_RBS_SCHEMA)
        yield e


@pytest.fixture(scope="module")
def admin(env):
    user = rbs_user(env, "rbsadmin")
    return RbsClient(env, env.tree, env.login(user["dn"], user["password"]))


def rbs_user(env, name):
    (user,) = [u for u in env.slapd["rbs_users"] if u["cn"] == name]
    return user


def _ldif_entries(text):
    entries, current = [], None
    for line in text.splitlines():
        if not line:
            current = None
            continue
        name, sep, value = line.partition(":")
        if not sep:
            continue
        if value.startswith(":"):
            value = base64.b64decode(value[1:].strip()).decode()
        else:
            value = value[1:] if value.startswith(" ") else value
        if name == "dn":
            current = (value, {})
            entries.append(current)
        elif current is not None:
            current[1].setdefault(name, []).append(value)
    return entries


def search(env, base, scope="sub", filter="(objectClass=*)"):
    """[(dn, {attribute: [values]})] as slapd's administrator reads them; [] when the base is missing."""
    info = env.slapd.info
    r = subprocess.run(["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H", info["uri"], "-D", info["admin_dn"],
                        "-w", info["admin_password"], "-b", base, "-s", scope, filter, "*"],
                       env=env.slapd.ldap_env(), capture_output=True, text=True, timeout=30)
    if r.returncode == 32:
        return []
    assert r.returncode == 0, r.stderr
    return _ldif_entries(r.stdout)


def ldap_modify(env, ldif):
    """Applies LDIF change records as slapd's administrator (test set-up that no resource makes)."""
    info = env.slapd.info
    r = subprocess.run(["ldapmodify", "-x", "-H", info["uri"], "-D", info["admin_dn"], "-w", info["admin_password"]],
                       input=ldif, env=env.slapd.ldap_env(), capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr


def read_entry(env, dn):
    found = search(env, dn, scope="base")
    return found[0][1] if found else None


# The RBS attributes as the fake directory server publishes them: server syntax numbers by
# X-SKARN_SYNTAX, the single-valued ones marked; and the types that name its entries.
_SYNTAXES = {"1": "1.3.6.1.4.1.32473.1.1.1", "3": "1.3.6.1.4.1.32473.1.1.3", "17": "1.3.6.1.4.1.32473.1.1.17",
             "25": "1.3.6.1.4.1.32473.1.1.25"}
_ATTRIBUTES = [("ACL", "17", False), ("rbsContent", "25", False), ("rbsContentMembership", "25", False),
               ("rbsTrusteeOf", "25", False), ("rbsMember", "25", False), ("rbsAssignedRoles2", "25", False),
               ("groupMembership", "1", False), ("securityEquals", "1", False), ("equivalentToMe", "1", False),
               ("rbsOwnedCollections2", "1", False), ("rbsContext", "1", True), ("rbsParameters", "3", False),
               ("RBSTaskRights", "3", False), ("rbsXMLInfo", "3", True)]
FAKE_RBS_SCHEMA = {
    "objectClass": ["top", "subschema"],
    "ldapSyntaxes": ["( %s X-SKARN_SYNTAX '%s' )" % (oid, n) for n, oid in _SYNTAXES.items()],
    "attributeTypes": ["( 1.3.6.1.4.1.32473.1.9.%d NAME '%s' SYNTAX %s%s )"
                       % (i, name, _SYNTAXES[n], " SINGLE-VALUE" if single else "")
                       for i, (name, n, single) in enumerate(_ATTRIBUTES)] + [
        # The naming types, each known by its names and OID and compared without letter case.
        "( %s NAME ( %s ) EQUALITY caseIgnoreMatch SYNTAX %s )" % (oid, names, _SYNTAXES["3"])
        for oid, names in (("2.5.4.3", "'cn' 'commonName'"), ("2.5.4.10", "'o' 'organizationName'"),
                           ("2.5.4.11", "'ou' 'organizationalUnitName'"))],
    "objectClasses": ["( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )"],
}


@pytest.fixture(scope="module")
def fake(env):
    return RbsClient(env, FAKE_TREE, env.login("cn=boss,o=org", "any", server=env.fake["address"]))
