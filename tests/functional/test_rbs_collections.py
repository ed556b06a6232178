"""RBS collections over real HTTPS: create, install and uninstall on slapd as the RBS branch's
administrator (simple bind), the requests the fake directory server records where slapd cannot show
them, and the session prologue of the RBS routes."""
import base64
import copy
import json
import threading

import pytest

from rbs_env import (A, CREATED, K, RBS, admin, coll, decoded, env, fake, ldap_modify, read_entry,  # noqa: F401
                     request_k, rest, search)

def test_create_writes_the_collection_and_the_creators_scope(env, admin):
    r = admin.post("createRBSCollection", K)
    assert (r.status, r.body) == CREATED
    C = coll("Coll1")
    R, S = "cn=UserAdmin," + C, "cn=[root],cn=UserAdmin," + C
    c = read_entry(env, C)
    assert c["rbsParameters"] == ["ZintVersion=1.6.0"] and c["owner"] == [A]
    assert c["ACL"] == ["1073741826#subtree#[Public]#rbsParameters", "1073741840#subtree#%s#[Entry Rights]" % A,
                        "1073741826#subtree#%s#[All Attributes Rights]" % S]
    document = ('<?xml version="1.0" encoding="UTF-8"?>\n<rbs-xml-info><version>1.0</version><required-version>'
                "1.6.0</required-version><module-type></module-type><form-icon></form-icon></rbs-xml-info>")
    (info,) = read_entry(env, "cn=Users," + C)["rbsXMLInfo"]
    assert base64.b64decode(info).decode() == document
    task = read_entry(env, "cn=Create,cn=Users," + C)
    assert task["rbsParameters"] == ["version=1.0;required-version=1.6.0;module=Users"]
    assert task["RBSTaskRights"] == ["W0VudHJ5IFJpZ2h0c107Mw=="]
    assert base64.b64decode(task["RBSTaskRights"][0]) == b"[Entry Rights];3"
    assert task["rbsContentMembership"] == [R + "#0#0"]
    role = read_entry(env, R)
    assert role["rbsParameters"] == ["version=1.0;required-version=1.6.0;module=Users"]
    assert (role["rbsTrusteeOf"], role["rbsMember"]) == (["#3#0"], [A + "#0#0"])
    assert role["rbsContent"] == ["cn=Create,cn=Users,%s#0#0" % C]
    scope = read_entry(env, S)
    assert scope["rbsContext"] == [""] and scope["member"] == [A] and scope["equivalentToMe"] == [A]
    root_acl = read_entry(env, env.slapd["tree_root_dn"])["ACL"]
    assert "1073741839#subtree#%s#[Entry Rights]" % S in root_acl
    assert "1073741863#subtree#%s#[All Attributes Rights]" % S in root_acl
    user = read_entry(env, A)
    assert R + "#0#0" in user["rbsAssignedRoles2"] and S in user["groupMembership"]
    assert C in user["rbsOwnedCollections2"]


def test_create_without_scope_writes_nothing_outside_the_collection(env, admin):
    before = (read_entry(env, A), read_entry(env, env.slapd["tree_root_dn"]))
    body = request_k("NoScope")
    del body["scope"]
    r = admin.post("createRBSCollection", body)
    assert (r.status, r.body) == CREATED
    C = coll("NoScope")
    assert read_entry(env, C)["ACL"] == ["1073741826#subtree#[Public]#rbsParameters"]
    assert "rbsTrusteeOf" not in read_entry(env, "cn=UserAdmin," + C)
    assert search(env, "cn=UserAdmin," + C, scope="one") == []
    assert (read_entry(env, A), read_entry(env, env.slapd["tree_root_dn"])) == before


@pytest.mark.parametrize("name,scope,target,rights", [
    ("CertRoot", "[root]", None, "1073741825#entry#%s#[Entry Rights]"),
    ("CertUnit", "o=org/ou=rbs/ou=unit1", "ou=unit1," + RBS, "1073741841#entry#%s#[Entry Rights]"),
])
def test_certificate_roles_get_browse_rights_that_do_not_inherit(env, admin, name, scope, target, rights):
    body = request_k(name, scope=scope, inheritable=False,
                     install={"role": [{"id": "CertificateAdmin", "version": "1.0", "required-version": "1.6.0"}]})
    r = admin.post("createRBSCollection", body)
    assert (r.status, r.body) == CREATED
    R = "cn=CertificateAdmin," + coll(name)
    scope_name = "[root]" if target is None else "unit1"
    S = "cn=%s,%s" % (scope_name, R)
    role = read_entry(env, R)
    assert role["rbsTrusteeOf"] == ["%s#2#0" % (target or "")]
    assert read_entry(env, S)["rbsContext"] == [target or ""]
    acl = read_entry(env, target or env.slapd["tree_root_dn"])["ACL"]
    assert rights % S in acl and "1073741863#entry#%s#[All Attributes Rights]" % S in acl


@pytest.mark.parametrize("name,change,status,answer", [
    # The second add of the module fails; the collection is deleted again.
    ("Twice", lambda b: b["install"]["module"].append(copy.deepcopy(b["install"]["module"][0])),
     409, {"code": 68, "message": "Entry Already Exists"}),
    # slapd refuses the task's attribute without values.
    ("NoRights", lambda b: b["install"]["module"][0]["task"][0].pop("rights-assignment"),
     404, {"code": 2, "message": "no values for attribute type"}),
    # No scope name: refused before the collection is added.
    ("BadScope", lambda b: b.update(scope="o=org/users"), 400, "Scope creation error"),
])
def test_failures_leave_no_collection(env, admin, name, change, status, answer):
    body = request_k(name)
    change(body)
    r = admin.post("createRBSCollection", body)
    assert (r.status, decoded(r)) == (status, answer)
    assert read_entry(env, coll(name)) is None


def test_two_identical_creates_at_once(env, admin):
    body = request_k("Race")
    del body["scope"]
    replies = []
    threads = [threading.Thread(target=lambda: replies.append(admin.post("createRBSCollection", body)))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(r.status for r in replies) == [201, 409]
    assert read_entry(env, coll("Race")) is not None
    assert read_entry(env, "cn=Create,cn=Users," + coll("Race")) is not None


def test_request_values_are_escaped_once_in_dns(env, admin):
    body = request_k("Escaped", install={"module": [{"id": "a,b", "version": "1.0", "required-version": "1.6.0"}]})
    del body["scope"]
    r = admin.post("createRBSCollection", body)
    assert (r.status, r.body) == CREATED
    (module,) = search(env, coll("Escaped"), scope="one")
    assert module[1]["cn"] == ["a,b"]
    assert read_entry(env, "cn=a\\,b," + coll("Escaped")) is not None


def test_install_and_uninstall(env, admin):
    r = admin.post("createRBSCollection", request_k("Edit"))
    assert (r.status, r.body) == CREATED
    C, dn = coll("Edit"), "o=org/ou=rbs/cn=Edit"
    install = {"dn": dn, "scope": "[root]", "assignrights": True, "inheritable": True, "install": {
        "module": [{"id": "Reports", "version": "1.0", "required-version": "1.6.0",
                    "task": [{"id": "Reports.Run", "version": "1.0", "required-version": "1.6.0",
                              "role-assignment": ["Auditor"],
                              "rights-assignment": [{"attribute-name": "mail", "privilege": ["read"]}]}]}],
        "role": [{"id": "Auditor", "version": "1.0", "required-version": "1.6.0"},
                 {"id": "Spare", "version": "1.0", "required-version": "1.6.0"},
                 {"id": "Legacy", "version": "1.0", "required-version": "1.7.0"}]}}
    r = admin.post("editRBSCollection", install)
    assert (r.status, r.body) == CREATED
    for role in ("Auditor", "Spare", "Legacy"):
        entry = read_entry(env, "cn=%s,%s" % (role, C))
        assert (entry["rbsTrusteeOf"], entry["rbsMember"]) == (["#3#0"], [A + "#0#0"])
        assert search(env, "cn=%s,%s" % (role, C), scope="one") == []

    for body in ({"dn": dn, "install": {"module": [], "role": [{"id": "Ignored"}]}}, {"dn": dn, "uninstall": []}):
        r = admin.post("editRBSCollection", body)
        assert (r.status, r.body) == (200, b"")
    assert read_entry(env, "cn=Ignored," + C) is None

    # An install stops at the module that exists; what it added before stays.
    r = admin.post("editRBSCollection", {"dn": dn, "install": {"module": [{"id": "Extra"}, {"id": "Reports"}]}})
    assert (r.status, decoded(r)["code"]) == (409, 68)
    assert read_entry(env, "cn=Extra," + C) is not None

    r = admin.post("editRBSCollection", {"dn": dn, "uninstall": ["Users", "Nope"]})
    assert r.status == 200
    assert decoded(r) == {"success": False, "succeeded": ["Users"], "failed": [
        {"module": "Nope", "error": {"code": 32, "message": "No Such Object", "matchedDN": C}}]}
    assert read_entry(env, "cn=Users," + C) is None
    assert read_entry(env, "cn=Spare," + C) is None
    for kept in ("Legacy", "Auditor", "UserAdmin"):
        assert read_entry(env, "cn=%s,%s" % (kept, C)) is not None, kept

    r = admin.post("editRBSCollection", {"dn": dn, "uninstall": ["Reports"]})
    assert (r.status, decoded(r)) == (200, {"success": True, "succeeded": ["Reports"], "failed": None})


def test_uninstall_deletes_nothing_outside_its_collection(env, admin):
    for name in ("SweepA", "SweepB"):
        r = admin.post("createRBSCollection", request_k(name))
        assert (r.status, r.body) == CREATED
    # SweepB holds a role without tasks; SweepA holds an alias to it.
    spare = "cn=Spare," + coll("SweepB")
    r = admin.post("editRBSCollection", {"dn": rest(coll("SweepB")), "install": {
        "module": [{"id": "Extra"}], "role": [{"id": "Spare", "version": "1.0", "required-version": "1.6.0"}]}})
    assert (r.status, r.body) == CREATED
    ldap_modify(env, "dn: cn=ToB,%s\nchangetype: add\nobjectClass: alias\nobjectClass: extensibleObject\n"
                     "cn: ToB\naliasedObjectName: %s\n" % (coll("SweepA"), spare))
    r = admin.post("editRBSCollection", {"dn": rest(coll("SweepA")), "uninstall": ["Users"]})
    assert (r.status, decoded(r)) == (200, {"success": True, "succeeded": ["Users"], "failed": None})
    assert read_entry(env, spare) is not None

    # A base that is not a collection is refused before any module or role below it is deleted.
    before = search(env, RBS)
    for dn, answer in (("o=org/ou=rbs", (400, "DN is not an RBS collection")),
                       ("o=org/ou=rbs/cn=Gone", (404, {"code": 32, "message": "No Such Object", "matchedDN": RBS}))):
        r = admin.post("editRBSCollection", {"dn": dn, "uninstall": ["Users", "nothing"]})
        assert (r.status, decoded(r)) == answer, dn
    assert search(env, RBS) == before


@pytest.mark.parametrize("route", ["createRBSCollection", "editRBSCollection"])
def test_prologue(env, admin, route):
    r = admin.post(route, K, sid=False)
    assert r.status == 401
    r = admin.post(route, K, tree="QUELLIS-TEST")
    assert (r.status, r.body) == (400, b'"Treename mismatch"\n')
    r = admin.post(route, "{not json")
    assert (r.status, r.body) == (400, b"")


# --- the fake directory server -----------------------------------------------------------------------


def fake_body(refused_text):
    return {"dn": "o=org/cn=Coll1", "install": {
        "module": [{"id": "M1", "version": "1", "required-version": "1.6.0",
                    "task": [{"id": "M1.T1", "role-assignment": [], "rights-assignment": []}]}],
        "role": [{"id": "R0"}, {"id": "Spare"}]}}


def test_fake_a_role_refused_with_606_is_passed_over(env, fake):
    env.fake.clear_requests()
    env.fake.script({"op": "add", "dn": "cn=Spare,cn=Coll1,o=org",
                     "replies": [{"code": 68, "message": "NDS error: entry already exists (-606)"}]})
    r = fake.post("createRBSCollection", fake_body("606"))
    assert (r.status, r.body) == CREATED
    requests = env.fake.requests()
    (at,) = [i for i, q in enumerate(requests) if q.get("dn", "").lower() == "cn=spare,cn=coll1,o=org"]
    assert not [q for q in requests[at + 1:] if "spare" in json.dumps(q).lower()]
    assert not [q for q in requests if q["op"] == "delete"]
    for dn in ("cn=T1,cn=M1,cn=Coll1,o=org", "cn=M1,cn=Coll1,o=org", "cn=R0,cn=Coll1,o=org", "cn=Coll1,o=org"):
        env.fake.tree_delete(dn)


def test_fake_a_refused_role_rolls_back_leaves_first(env, fake):
    env.fake.clear_requests()
    env.fake.script({"op": "add", "dn": "cn=Spare,cn=Coll1,o=org",
                     "replies": [{"code": 68, "message": "entry exists"}]})
    r = fake.post("createRBSCollection", fake_body("plain"))
    assert r.status == 409 and decoded(r)["code"] == 68
    deletes = [q["dn"].lower() for q in env.fake.requests() if q["op"] == "delete"]
    assert sorted(deletes) == sorted(["cn=t1,cn=m1,cn=coll1,o=org", "cn=m1,cn=coll1,o=org",
                                      "cn=r0,cn=coll1,o=org", "cn=coll1,o=org"])
    for i, dn in enumerate(deletes):
        assert not [later for later in deletes[i + 1:] if later.endswith("," + dn)], deletes
