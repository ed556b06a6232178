"""Moving entries, comparing values, changing passwords and deleting subtrees, over real HTTPS on slapd (and
on the fake directory server for the exact order of requests and refusals in the middle of a walk)."""
import base64
import json

import pytest

from login_env import LoginEnv
from rbs_env import ldap_modify, search
from test_entries import Client, decoded, link, log_records, rest

SANDBOX = "ou=sandbox,o=org"
ADAMS = "uid=adams,ou=people,o=org"
FAKE_TREE = "opsfake-tree"


def b64(text):
    return base64.b64encode(text.encode()).decode()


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


def records(env, msg):
    return [r for r in log_records(env) if r.get("msg") == msg]


def make(client, dn, *attributes):
    """Creates dn (its first RDN's attribute set from the DN) as an organizational role or unit."""
    name, _, value = dn.split(",", 1)[0].partition("=")
    classes = ["organizationalUnit"] if name == "ou" else ["organizationalRole"]
    r = client.add(dn.split(",", 1)[1], {"dn": dn, "attributes": {"objectClass": classes, name: [value]}})
    assert r.status == 201, (dn, r.body)


# --- move -------------------------------------------------------------------------------------------------


def move(client, items):
    return client.call("POST", "/Quellis/v1/%s/move" % client.tree, items)


def test_move_in_place_then_under_a_new_superior(env, adams):
    make(adams, "cn=a," + SANDBOX)
    make(adams, "ou=x," + SANDBOX)
    r = move(adams, [{"dn": "o=org/ou=sandbox/cn=a", "newname": "cn=b", "deleteoldname": True, "newsuperior": ""}])
    assert (r.status, r.body) == (204, b"")
    assert adams.get("cn=a," + SANDBOX).status == 404
    assert decoded(adams.get("cn=b," + SANDBOX))["attributes"]["cn"] == ["b"]

    # The entry as a link, the new parent as a REST path.
    r = move(adams, [{"dn": link(env.tree, "cn=b," + SANDBOX), "newname": "cn=b", "deleteoldname": True,
                      "newsuperior": "o=org/ou=sandbox/ou=x"}])
    assert (r.status, r.body) == (204, b"")
    assert adams.get("cn=b," + SANDBOX).status == 404
    assert adams.get("cn=b,ou=x," + SANDBOX).status == 200
    assert [rec for rec in log_records(env) if rec.get("msg") == "cn=b," + SANDBOX and rec["level"] == "info"
            and rec.get("treeName") == env.tree]


def test_move_list_stops_at_its_first_failure(env, adams):
    for cn in ("m1", "m2", "m3"):
        make(adams, "cn=%s,%s" % (cn, SANDBOX))
    items = [{"dn": "o=org/ou=sandbox/cn=" + old, "newname": "cn=" + new, "deleteoldname": True}
             for old, new in (("m1", "m1b"), ("m2", "m3"), ("m3", "m3b"))]
    r = move(adams, items)
    assert r.status == 409, r.body
    assert decoded(r)["code"] == 68
    present = {cn: adams.get("cn=%s,%s" % (cn, SANDBOX)).status for cn in ("m1", "m1b", "m2", "m3", "m3b")}
    assert present == {"m1": 404, "m1b": 200, "m2": 200, "m3": 200, "m3b": 404}


@pytest.mark.parametrize("body,status,answer", [
    ([], 204, b""),
    ("null", 204, b""),  # null is an empty list, as the other list bodies read it
    ("not json", 400, b""),
    ({"dn": "o=org/ou=sandbox/cn=m1b", "newname": "cn=z"}, 400, b""),  # not a list
])
def test_move_bodies(env, adams, body, status, answer):
    before = len(records(env, "ldap modify dn request"))
    r = move(adams, body)
    assert (r.status, r.body) == (status, answer)
    assert len(records(env, "ldap modify dn request")) == before


# --- compare ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("body,status,answer,sent", [
    ({"attribute": "mail", "values": ["no@x", "adams@example.org"]}, 200,
     {"response": False, "message": "Comparison Done."}, 1),
    ({"attribute": "objectClass", "values": ["inetOrgPerson", "qtTestObject"]}, 200,
     {"response": True, "message": "Comparison Done."}, 2),
    ({"attribute": "", "values": ["x"]}, 200, {"response": False, "message": "Comparison Done."}, 0),
    ({"attribute": "displayName", "values": ["a"]}, 400, "attribute is single valued", 0),
    ({"attribute": "mail", "values": "a"}, 400, "attribute is not single valued", 0),
    ({"attribute": "mail"}, 400, None, 0),
    ({"attribute": "mail", "values": None}, 400, None, 0),
])
def test_compare(env, adams, body, status, answer, sent):
    before = len(records(env, "ldap compare request"))
    r = adams.call("POST", adams.path(ADAMS) + "/compare", body)
    assert r.status == status, r.body
    if answer is None:
        assert r.body == b""
    else:
        assert decoded(r) == answer
    assert len(records(env, "ldap compare request")) - before == sent
    if status == 200:
        assert [rec for rec in log_records(env) if rec.get("compareMessage") == answer and rec["level"] == "error"
                and rec["msg"] == "" and rec.get("treeName") == env.tree]


def test_compare_on_a_missing_entry(env, adams):
    r = adams.call("POST", adams.path("uid=nobody,ou=people,o=org") + "/compare",
                   {"attribute": "mail", "values": ["a@b"]})
    assert r.status == 404 and decoded(r)["code"] == 32, r.body


def test_fake_compare_on_the_tree_path_uses_the_empty_dn(env, fake):
    env.fake.clear_requests()
    r = fake.call("POST", "/Quellis/v1/%s/compare" % FAKE_TREE, {"attribute": "objectClass", "values": ["top"]})
    assert (r.status, decoded(r)) == (200, {"response": True, "message": "Comparison Done."})
    (compare,) = [q for q in env.fake.requests() if q["op"] == "compare"]
    assert (compare["dn"], compare["attribute"]) == ("", "objectClass")


# --- password change ------------------------------------------------------------------------------------

PERSON = "uid=pw," + SANDBOX


@pytest.fixture(scope="module")
def person(env, adams):
    """A sandbox person whose first password adams sets on its entry's path; gives its client and the
    passwords used, for the log check at the end."""
    r = adams.add(SANDBOX, {"dn": PERSON, "attributes": {"objectClass": ["inetOrgPerson"], "uid": ["pw"],
                                                         "cn": ["pw"], "sn": ["pw"]}})
    assert r.status == 201, r.body
    used = ["first-Pass-1"]
    r = adams.call("POST", adams.path(PERSON) + "/passwordModify", {"newpassword": b64(used[0])})
    assert (r.status, r.body) == (200, b'{"code":0,"message":"Password changed successfully"}\n')
    client = Client(env, env.tree, env.login(PERSON, used[0]))
    return client, used


def own_change(client, body):
    return client.call("POST", "/Quellis/v1/%s/passwordModify" % client.tree, body)


@pytest.mark.parametrize("body,answer,record", [
    ({"oldpassword": "%%%", "newpassword": b64("x")}, b'"oldPassword is not in base64 encoded format"\n',
     "oldPassword is not in base64 encoded format"),
    ({"oldpassword": b64("x"), "newpassword": "abc"}, b'"newPassword is not in base64 encoded format"\n',
     "newPassword is not in base64 encoded format"),
    ({"oldpassword": "", "newpassword": ""}, b"", None),
    ("not json", b'{"code":0,"message":""}\n', None),
])
def test_password_refusals_send_nothing(env, person, body, answer, record):
    client, _ = person
    before = len(records(env, "ldap password modify extended request"))
    errors = len([rec for rec in log_records(env) if rec["level"] == "error"])
    r = own_change(client, body)
    assert (r.status, r.body) == (400, answer)
    assert len(records(env, "ldap password modify extended request")) == before
    new_errors = [rec for rec in log_records(env) if rec["level"] == "error"][errors:]
    if record is not None:
        assert [rec for rec in new_errors if rec.get("errorMessage") == record and rec.get("treeName") == env.tree]
    elif body == "not json":
        assert new_errors and new_errors[-1].get("treeName") == env.tree
    else:
        assert new_errors == []


def test_own_password_change_and_a_generated_password(env, person):
    client, used = person
    used.append("second-Pass-2")
    r = own_change(client, {"oldpassword": b64(used[0]), "newpassword": b64(used[1])})
    assert (r.status, r.body) == (200, b'{"code":0,"message":"Password changed successfully"}\n')
    env.login(PERSON, used[1])
    env.login(PERSON, used[0], expect=401)

    # Without a new one, slapd makes one; the client gets it once, in base64.
    r = own_change(client, {"oldpassword": b64(used[1])})
    assert r.status == 200, r.body
    answer = decoded(r)
    assert list(answer) == ["code", "message", "newpassword"]
    generated = base64.b64decode(answer["newpassword"], validate=True).decode()
    used.append(generated)
    env.login(PERSON, generated)
    assert [rec for rec in log_records(env) if rec["level"] == "error" and rec["msg"] == ""
            and rec.get("errorMessage") == {"code": 0, "message": "Password changed successfully"}]

    r = own_change(client, {"oldpassword": b64("wrong"), "newpassword": b64("third-Pass-3")})
    assert r.status == 403 and decoded(r)["code"] == 53, r.body
    used.append("third-Pass-3")

    # None of them, old, new or generated, in any record.
    text = env.root.app_log()
    for password in used:
        assert password not in text and b64(password) not in text


# --- recursive delete -------------------------------------------------------------------------------------


def delete_recursive(client, body, route="deleteRecursive"):
    return client.call("POST", "/Quellis/v1/%s/%s" % (client.tree, route), body)


def subtree(client, top):
    make(client, top)
    make(client, "ou=y," + top)
    make(client, "cn=z,ou=y," + top)
    make(client, "cn=w," + top)


@pytest.mark.parametrize("route", ["deleteRecursive", "rbs/deleteRBSCollections", "rbs/deleteRoles",
                                   "rbs/deleteTasks"])
def test_delete_recursive(env, adams, route):
    top = "ou=%s,%s" % (route.split("/")[-1].lower(), SANDBOX)
    subtree(adams, top)
    errors = len([rec for rec in log_records(env) if rec["level"] == "error"])
    r = delete_recursive(adams, {"dns": ["o=org/ou=sandbox/ou=gone", rest(top)]}, route)
    assert r.status == 200, r.body
    assert r.header("Content-Type") == "application/json"
    assert decoded(r) == {"success": False, "succeeded": [rest(top)],
                          "failed": [{"dn": "o=org/ou=sandbox/ou=gone",
                                      "error": {"code": 32, "message": "No Such Object", "matchedDN": SANDBOX}}]}
    assert len([rec for rec in log_records(env) if rec["level"] == "error"]) == errors
    assert adams.get(top).status == 404

    subtree(adams, top)
    r = delete_recursive(adams, {"dns": [top]}, route)  # a DN in comma form works too
    assert (r.status, decoded(r)) == (200, {"success": True, "succeeded": [top], "failed": None})
    assert adams.get(top).status == 404


@pytest.mark.parametrize("body,status,answer", [
    ({"dns": []}, 200, b'{"success":true,"succeeded":null,"failed":null}\n'),
    ({}, 200, b'{"success":true,"succeeded":null,"failed":null}\n'),
    ({"dns": "o=org/ou=sandbox"}, 400, b""),
    ("not json", 400, b""),
])
def test_delete_recursive_bodies(env, adams, body, status, answer):
    r = delete_recursive(adams, body)
    assert (r.status, r.body) == (status, answer)


@pytest.mark.parametrize("route", ["deleteRecursive", "rbs/deleteRoles"])
@pytest.mark.parametrize("target", ["outside", "ancestor"])
def test_an_alias_in_a_subtree_is_deleted_as_a_leaf(env, adams, route, target):
    # The subtree holds an alias to an entry outside it that has a child of its own, or to the subtree's
    # parent (which a walk following aliases would go round for ever).
    name = "%s-%s" % (route.split("/")[-1].lower(), target)
    top, victim = "ou=%s,%s" % (name, SANDBOX), "ou=victim-%s,%s" % (name, SANDBOX)
    for dn in (top, victim, "cn=inside," + victim):
        make(adams, dn)
    aliased = victim if target == "outside" else SANDBOX
    ldap_modify(env, "dn: ou=link,%s\nchangetype: add\nobjectClass: alias\nobjectClass: extensibleObject\n"
                     "ou: link\naliasedObjectName: %s\n" % (top, aliased))
    r = delete_recursive(adams, {"dns": [rest(top)]}, route)
    assert (r.status, decoded(r)) == (200, {"success": True, "succeeded": [rest(top)], "failed": None})
    assert search(env, top, scope="base") == []
    assert [dn for dn, _ in search(env, victim)] == [victim, "cn=inside," + victim]
    assert search(env, SANDBOX, scope="base") != []


def fake_subtree(env, top):
    for dn in (top, "ou=a," + top, "cn=1,ou=a," + top, "cn=2,ou=a," + top, "ou=b," + top, "cn=3,ou=b," + top):
        name, _, value = dn.split(",", 1)[0].partition("=")
        env.fake.tree_put(dn, {"objectClass": ["top"], name: [value]})


def walk(env):
    """The searches and deletes of subtree walks (which search one level only), in the order received."""
    return [(q["op"], q.get("base", q.get("dn"))) for q in env.fake.requests()
            if q["op"] == "delete" or (q["op"] == "search" and q["scope"] == 1)]


def test_fake_walk_order_and_a_refusal_in_the_middle(env, fake):
    fake_subtree(env, "ou=t1,o=org")
    env.fake.clear_requests()
    r = delete_recursive(fake, {"dns": ["o=org/ou=t1"]})
    assert (r.status, decoded(r)) == (200, {"success": True, "succeeded": ["o=org/ou=t1"], "failed": None})
    t = "ou=t1,o=org"
    assert walk(env) == [("search", t), ("search", "ou=a," + t), ("search", "cn=1,ou=a," + t),
                         ("delete", "cn=1,ou=a," + t), ("search", "cn=2,ou=a," + t), ("delete", "cn=2,ou=a," + t),
                         ("delete", "ou=a," + t), ("search", "ou=b," + t), ("search", "cn=3,ou=b," + t),
                         ("delete", "cn=3,ou=b," + t), ("delete", "ou=b," + t), ("delete", t)]
    searches = [q for q in env.fake.requests() if q["op"] == "search" and q["base"].endswith(t)]
    assert len(searches) == 6
    assert all((q["scope"], q["deref"], q["size_limit"], q["time_limit"], q["filter"], q["attributes"])
               == (1, 0, 0, 0, "(objectClass=*)", ["dn"]) for q in searches), searches

    # ou=a of t2 refuses its delete: its children stay deleted, ou=b is never reached, and t3 still goes.
    fake_subtree(env, "ou=t2,o=org")
    fake_subtree(env, "ou=t3,o=org")
    env.fake.script({"op": "delete", "dn": "ou=a,ou=t2,o=org", "replies": [{"code": 50, "message": "not yours"}]})
    env.fake.clear_requests()
    r = delete_recursive(fake, {"dns": ["o=org/ou=t2", "o=org/ou=t3"]})
    assert r.status == 200
    assert decoded(r) == {"success": False, "succeeded": ["o=org/ou=t3"],
                          "failed": [{"dn": "o=org/ou=t2", "error": {"code": 50, "message": "not yours"}}]}
    remaining = {dn.lower() for dn in env.fake.tree()}
    assert "ou=a,ou=t2,o=org" in remaining and "ou=b,ou=t2,o=org" in remaining
    assert "cn=1,ou=a,ou=t2,o=org" not in remaining and "cn=2,ou=a,ou=t2,o=org" not in remaining
    assert not [e for e in remaining if e.endswith("ou=t3,o=org")]
    assert ("search", "ou=b,ou=t2,o=org") not in walk(env)


def test_fake_root_is_never_walked(env, fake):
    env.fake.clear_requests()
    r = delete_recursive(fake, {"dns": ["", "/"]})
    refusal = {"code": 53, "message": "Unwilling To Perform"}
    assert (r.status, decoded(r)) == (200, {"success": False, "succeeded": None,
                                            "failed": [{"dn": "", "error": refusal}, {"dn": "/", "error": refusal}]})
    assert walk(env) == []


def test_fake_search_cut_by_the_size_limit_is_sent_again(env, fake):
    top = "ou=t4,o=org"
    fake_subtree(env, top)
    # The first one-level search of the top gives one child and then the server's size limit.
    env.fake.script({"op": "search", "dn": top, "replies": [{"type": "entry", "dn": "ou=a," + top}, {"code": 4}]})
    env.fake.clear_requests()
    r = delete_recursive(fake, {"dns": [top]})
    assert (r.status, decoded(r)) == (200, {"success": True, "succeeded": [top], "failed": None})
    assert walk(env) == [("search", top), ("search", "ou=a," + top), ("search", "cn=1,ou=a," + top),
                         ("delete", "cn=1,ou=a," + top), ("search", "cn=2,ou=a," + top),
                         ("delete", "cn=2,ou=a," + top), ("delete", "ou=a," + top), ("search", top),
                         ("search", "ou=b," + top), ("search", "cn=3,ou=b," + top), ("delete", "cn=3,ou=b," + top),
                         ("delete", "ou=b," + top), ("delete", top)]
    assert not [dn for dn in env.fake.tree() if dn.lower().endswith(top)]
