"""The entry resource over real HTTPS: read, list, create, modify and delete directory entries on slapd
(and on the fake directory server where slapd cannot show it), and the dispatch of the entry routes."""
import base64
import json
import ssl
import urllib.parse

import pytest

from conftest import eventually
from login_env import LoginEnv

PEOPLE = "ou=people,o=org"
SANDBOX = "ou=sandbox,o=org"
FAKE_TREE = "fakedir-tree"


def rest(dn):
    return "/".join(reversed(dn.split(","))) if dn else ""


def link(tree, dn):
    return "/" + urllib.parse.quote("Quellis/v1/%s/%s" % (tree, rest(dn)), safe="-_.~$&+:=@")


class Client:
    """One logged-in session: its cookie and anti-CSRF token on every request."""

    def __init__(self, env, tree, sid):
        self.env, self.tree, self.sid = env, tree, sid
        self.token = env.csrf(sid, tree=tree)

    def path(self, dn):
        return "/Quellis/v1/%s/%s" % (self.tree, rest(dn)) if dn else "/Quellis/v1/" + self.tree

    def call(self, method, path, body=None, token=True):
        args = ["-X", method]
        if body is not None:
            data = body if isinstance(body, str) else json.dumps(body)
            args += ["-H", "Content-Type: application/json", "--data-binary", data]
        return self.env.request(path, *args, sid=self.sid, token=self.token if token else None)

    def get(self, dn):
        return self.call("GET", self.path(dn))

    def add(self, container, body):
        return self.call("POST", self.path(container), body)

    def patch(self, dn, changes):
        return self.call("PATCH", self.path(dn), changes)

    def delete(self, dn):
        return self.call("DELETE", self.path(dn))


def decoded(reply):
    return json.loads(reply.body)


def log_records(env):
    return [json.loads(line) for line in env.root.app_log().splitlines() if line.startswith("{")]


@pytest.fixture(scope="module")
def env():
    with LoginEnv(console=False) as e:
        e.fakedir_tree(FAKE_TREE.upper())
        yield e


@pytest.fixture(scope="module")
def adams(env):
    return Client(env, env.tree, env.login(env.user_dn, env.user_password))


@pytest.fixture(scope="module")
def fake(env):
    return Client(env, FAKE_TREE, env.login("uid=boss,o=org", "any", server=env.fake["address"]))


# --- read and list ------------------------------------------------------------------------------------


def test_read_converts_every_attribute_by_its_syntax(env, adams):
    r = adams.get("uid=adams," + PEOPLE)
    assert r.status == 200, r.body
    assert r.header("Content-Type") == "application/json"
    answer = decoded(r)
    assert list(answer) == ["dn", "attributes"]
    attrs = answer["attributes"]
    assert list(attrs) == sorted(attrs, key=lambda k: k.encode())
    assert answer["dn"] == "/Quellis%2Fv1%2F" + env.tree + "%2Fo=org%2Fou=people%2Fuid=adams"
    baker = link(env.tree, "uid=baker," + PEOPLE)
    assert attrs["qtManager"] == baker
    assert attrs["qtLevel"] == 7 and attrs["qtEnabled"] is True
    assert attrs["qtBlob"] == ["AP8QgA==", "cGxhaW4="]
    assert attrs["qtTypedName"] == [{"level": 1, "interval": 30, "entryDN": baker}]
    assert list(attrs["qtTypedName"][0]) == ["level", "interval", "entryDN"]
    assert attrs["qtMembers"] == [link(env.tree, "uid=clark," + PEOPLE), link(env.tree, "uid=davis," + PEOPLE)]
    with open(env.slapd["ca_file"]) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    assert attrs["qtCertificate"] == [base64.b64encode(der).decode()]
    assert not [k for k in attrs if ";" in k]


def test_read_failures(env, adams):
    r = adams.get("uid=nobody," + PEOPLE)
    assert (r.status, r.body) == (404, b'{"code":32,"message":"No Such Object","matchedDN":"ou=people,o=org"}\n')
    r = adams.call("GET", "/Quellis/v1/other-tree/o=org")
    assert (r.status, decoded(r)) == (400, "Treename mismatch")


def test_list_children_as_links(env, adams):
    r = adams.call("GET", adams.path("o=org") + "/")
    assert r.status == 200, r.body
    children = decoded(r)
    for ou in ("people", "groups", "sandbox"):
        assert link(env.tree, "ou=%s,o=org" % ou) in children
    assert all(c.startswith("/Quellis%2Fv1%2F" + env.tree + "%2Fo=org%2F") for c in children)
    r = adams.call("GET", adams.path(SANDBOX) + "/")
    assert (r.status, r.body) == (200, b"[]\n")


def test_fake_read_without_entry_and_list_of_the_top(env, fake):
    env.fake.clear_requests()
    env.fake.script({"op": "search", "dn": "cn=ghost,o=org", "replies": [{"code": 0}]})
    r = fake.get("cn=ghost,o=org")
    assert (r.status, r.body) == (200, b'{"dn":"","attributes":{}}\n')

    r = fake.call("GET", "/Quellis/v1/" + FAKE_TREE)
    assert r.status == 200, r.body
    top = decoded(r)
    assert link(FAKE_TREE, "o=org") in top and link(FAKE_TREE, PEOPLE) not in top
    (search,) = [q for q in env.fake.requests() if q["op"] == "search" and q["base"] == "" and q["scope"] == 1]
    assert search["attributes"] == ["dn"]
    endpoints = decoded(env.request("/", sid=fake.sid))
    r = fake.call("GET", endpoints[3])
    assert (r.status, decoded(r)) == (200, top)


# --- create ---------------------------------------------------------------------------------------------


def add_requests(env):
    return [json.dumps(r) for r in log_records(env) if r.get("msg") == "ldap add request"]


@pytest.mark.parametrize("form", ["link", "rest", "dn"])
def test_create_with_each_form_of_dn(env, adams, form):
    dn = "ou=x-%s,%s" % (form, SANDBOX)
    given = {"link": link(env.tree, dn), "rest": rest(dn), "dn": dn}[form]
    r = adams.add(SANDBOX, {"dn": given, "attributes": {"objectClass": ["organizationalUnit"], "ou": ["x-" + form]}})
    assert (r.status, r.body) == (201, b'{"code":0,"message":"Creation Success"}\n')
    assert {"code": 0, "message": "Creation Success"} in [rec.get("successMessage") for rec in log_records(env)]
    assert adams.get(dn).status == 200
    assert adams.delete(dn).status == 204


@pytest.mark.parametrize("container,body,status,answer", [
    # a multi-valued attribute needs an array
    (SANDBOX, {"dn": "o=org/ou=sandbox/ou=y", "attributes": {"objectClass": "organizationalUnit", "ou": ["y"]}},
     400, b'"attribute is not single valued"\n'),
    # the new entry must be a child of the URL's entry
    (PEOPLE, {"dn": "o=org/ou=sandbox/ou=y", "attributes": {"objectClass": ["organizationalUnit"], "ou": ["y"]}},
     400, b'"Container not found"\n'),
    (SANDBOX, "not json", 400, b""),
])
def test_create_refusals_send_nothing(env, adams, container, body, status, answer):
    r = adams.add(container, body)
    assert (r.status, r.body) == (status, answer)
    assert not [a for a in add_requests(env) if "ou=y,ou=sandbox,o=org" in a]
    assert adams.get("ou=y," + SANDBOX).status == 404


def test_new_group_gets_the_access_control_template(env, adams):
    dn = "cn=g1," + SANDBOX
    body = {"dn": dn, "attributes": {"objectClass": ["groupOfNames", "top", "extensibleObject"], "cn": ["g1"],
                                     "member": ["uid=adams," + PEOPLE]}}
    r = adams.add(SANDBOX, body)
    assert r.status == 201, r.body
    acl = decoded(adams.get(dn))["attributes"]["ACL"]
    assert acl == [{"privileges": {"compare": False, "read": True, "write": False, "self": False, "supervisor": False,
                                   "inheritACL": False, "dynamic": False, "nested": False, "attrRBS": False},
                    "scope": "entry", "trusteeDN": "[Root]", "attribute": "Member"}]
    assert adams.delete(dn).status == 204
    # Without a class that allows "ACL", slapd refuses the template it was sent.
    body["attributes"]["objectClass"] = ["groupOfNames", "top"]
    r = adams.add(SANDBOX, body)
    assert r.status == 400 and decoded(r)["code"] == 65, r.body


def test_fake_create_on_the_tree_path(env, fake):
    env.fake.clear_requests()
    r = fake.add("", {"dn": "o=acme", "attributes": {"objectClass": ["organization"], "o": ["acme"]}})
    assert r.status == 201, r.body
    adds = [q for q in env.fake.requests() if q["op"] == "add"]
    assert [q["dn"] for q in adds] == ["o=acme"]


GROUP_TAIL = [["lDAPOtherReferralUsage", ["1"]], ["ldapSearchReferralUsage", ["1"]],
              ["ldapDefaultReferralBehavior", ["2"]], ["ldapConfigVersion", ["12"]]]


@pytest.mark.parametrize("classes,populate,added", [
    (["ldapGroup"], True, "group"),
    (["ldapServer"], True, "server"),
    (["ldapGroup", "ldapServer"], "true", None),
    (["ldapGroup"], False, None),
    (["LDAPServer"], True, None),
])
def test_fake_server_defaults_only_on_request(env, fake, classes, populate, added):
    env.fake.clear_requests()
    env.fake.script({"op": "add", "replies": [{"code": 0}]})
    r = fake.add("o=org", {"dn": "cn=d,o=org", "attributes": {"objectClass": classes, "populateDefault": populate}})
    assert r.status == 201, r.body
    (request,) = [q for q in env.fake.requests() if q["op"] == "add"]
    attrs = request["attributes"]
    assert attrs[0] == ["objectClass", classes]
    rest_of = attrs[1:]
    if added is None:
        assert rest_of == []
    elif added == "group":
        names = [a[0] for a in rest_of]
        assert names == ["ldapClassList", "ldapAttributeList", "ldapAllowClearTextPassword"] + [a[0] for a in GROUP_TAIL]
        assert len(rest_of[0][1]) == 27 and rest_of[0][1][0] == "SkarnName=Alias$LDAPNames=alias\\24aliasObject"
        assert len(rest_of[1][1]) == 105 and rest_of[1][1][-1] == "SkarnName=memberQuery$LDAPNames=memberQueryURL"
        assert rest_of[2:] == [["ldapAllowClearTextPassword", ["FALSE"]]] + GROUP_TAIL
    else:
        assert len(rest_of) == 29 and all(len(a[1]) == 1 for a in rest_of)
        assert rest_of[0] == ["ldapPermissiveModify", ["FALSE"]]
        assert rest_of[16] == ["ldapSSLPort", ["636"]]
        assert rest_of[-2:] == [["ldapDefaultReferralBehavior", ["0"]], ["ldapConfigVersion", ["12"]]]
    assert all(a[0] != "populateDefault" for a in attrs)


# --- modify and delete ------------------------------------------------------------------------------------


@pytest.fixture
def unit(adams):
    dn = "ou=p," + SANDBOX
    r = adams.add(SANDBOX, {"dn": dn, "attributes": {"objectClass": ["organizationalUnit"], "ou": ["p"],
                                                      "description": ["first"]}})
    assert r.status == 201, r.body
    yield dn
    adams.delete(dn)


def description(adams, dn):
    return decoded(adams.get(dn))["attributes"].get("description")


def test_modify(env, adams, unit):
    assert adams.patch(unit, []).status == 204
    assert adams.patch(unit, [{"op": "delete", "path": "description"}]).status == 204
    assert description(adams, unit) is None

    r = adams.patch(unit, [{"op": "remove", "path": "x"}])
    assert (r.status, r.body) == (400, b'"operation is not valid"\n')
    assert [rec for rec in log_records(env)
            if rec.get("errorMessage") == "operation is not valid" and rec.get("treeName") == env.tree]

    r = adams.patch(unit, [{"op": "add", "path": "description", "value": ["second"]},
                           {"op": "replace", "path": "qtLevel", "value": [1, 2]},
                           {"op": "add", "path": "description", "value": ["third"]}])
    assert (r.status, r.body) == (400, b'"attribute is single valued"\n')
    assert description(adams, unit) is None


def test_delete(env, adams, unit):
    child = "ou=c," + unit
    assert adams.add(unit, {"dn": child, "attributes": {"objectClass": ["organizationalUnit"], "ou": ["c"]}}).status == 201
    r = adams.delete(unit)
    assert r.status == 400 and decoded(r)["code"] == 66, r.body
    assert adams.delete(child).status == 204
    assert adams.get(child).status == 404


def test_bearer_session_acts_as_its_user(env):
    baker = env.slapd.info["users"][1]
    env.oauth.add_token("tok-entries", baker["dn"], scope="quellis" + env.tree, lifetime_s=600)

    def patch(dn):
        return env.request("/Quellis/v1/%s/%s" % (env.tree, rest(dn)), "-X", "PATCH",
                           "-H", "Authorization: Bearer tok-entries", "-H", "Content-Type: application/json",
                           "--data-binary", json.dumps([{"op": "replace", "path": "description", "value": ["x"]}]),
                           origin=False)

    # The service account itself may change neither; the user may change only his own entry.
    assert patch(baker["dn"]).status == 204
    r = patch("uid=adams," + PEOPLE)
    assert r.status == 403 and decoded(r)["code"] == 50, r.body


def test_fake_modify_on_a_dropped_connection(env):
    env.fake.tree_put("uid=dropped,o=org", {"objectClass": ["person"], "uid": ["dropped"]})
    before = {c["id"] for c in env.fake.connections()}
    client = Client(env, FAKE_TREE, env.login("uid=dropped,o=org", "any", server=env.fake["address"]))
    (mine,) = [c["id"] for c in env.fake.connections()
               if c["id"] not in before and c["bound_dn"] == "uid=dropped,o=org"]
    env.fake.close_connections(mine, mode="abort")
    assert eventually(lambda: not [c for c in env.fake.connections() if c["id"] == mine][0]["open"])
    r = client.patch("uid=dropped,o=org", [{"op": "delete", "path": "description"}])
    assert r.status == 500 and decoded(r)["code"] == 200, r.body
    assert [rec for rec in log_records(env) if rec["level"] == "error" and "200" in rec["msg"]
            and rec.get("treeName") == FAKE_TREE and rec.get("ldapServer") == env.fake["address"]]
    r = client.get("uid=dropped,o=org")
    assert (r.status, decoded(r)) == (401, "Invalid Session")


# --- dispatch and middleware -----------------------------------------------------------------------------


@pytest.mark.parametrize("method,dn_path", [
    ("GET", "o=org/move"),
    ("POST", "o=org/ou=people/session"),
    ("DELETE", "o=org/privileges"),
    ("PATCH", "o=org/logger"),
    ("GET", "o=org/moveTo=1"),
    ("DELETE", "o=org/sessionId=1"),
    ("PUT", "o=org/ou=sandbox"),
    ("GET", "o=org/ou=people/uid=adams/compare"),
    ("PATCH", "o=org/ou=sandbox/search"),
    ("DELETE", "o=org/ou=sandbox/search"),
    ("PUT", "schema/attributes"),
    # not built yet: the searches
    ("POST", "o=org/search"),
    ("GET", "o=org/search/abc"),
])
def test_dispatch_refuses_with_405_and_no_body(env, adams, method, dn_path):
    errors = len([rec for rec in log_records(env) if rec["level"] == "error"])
    r = adams.call(method, "/Quellis/v1/%s/%s" % (env.tree, dn_path))
    assert (r.status, r.body) == (405, b"")
    assert r.header("Content-Type") == "application/json"
    assert len([rec for rec in log_records(env) if rec["level"] == "error"]) == errors


@pytest.mark.parametrize("method,dn_path,body", [
    # no reserved fragment: the whole path names an entry, whose last RDN slapd refuses (34)
    ("GET", "o=org/cn=s/setReplicaFilter", None),
    # the tests are case-sensitive: neither contains "/search"
    ("PATCH", "o=org/ou=sandbox/vlvSearch", []),
    ("DELETE", "o=org/ou=sandbox/forwardSearch", None),
])
def test_dispatch_reads_other_paths_as_entries(env, adams, method, dn_path, body):
    r = adams.call(method, "/Quellis/v1/%s/%s" % (env.tree, dn_path), body)
    assert r.status == 400 and decoded(r)["code"] == 34, r.body


def test_listing_needs_no_token_but_a_change_does(env):
    client = Client(env, env.tree, env.login(env.user_dn, env.user_password))
    r = client.call("GET", client.path(SANDBOX) + "/", token=False)
    assert r.status == 200, r.body
    r = client.call("DELETE", client.path("ou=none," + SANDBOX), token=False)
    assert (r.status, r.body) == (403, b'"CSRF Token mismatch"\n')
