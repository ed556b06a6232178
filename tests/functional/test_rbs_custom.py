"""RBS custom content over real HTTPS on slapd, as the RBS branch's administrator (simple bind), in the
collection Coll1 of request K with the module Reports installed: collection owners, custom roles, the
tasks of a role, and custom tasks with their import and export. The tests build on each other's
entries and run in file order."""
import base64
import json
import subprocess

import pytest

from rbs_env import A, CREATED, K, RBS, admin, coll, decoded, env, rbs_user, read_entry  # noqa: F401

C = coll("Coll1")
P = "o=org/ou=rbs/cn=Coll1"
T = "cn=Create,cn=Users," + C
RUN = "cn=Run,cn=Reports," + C
H = "cn=HelpDesk," + C
M = "cn=custom," + C
U1, U2, U3, G1 = ("cn=%s,%s" % (n, RBS) for n in ("u1", "u2", "u3", "g1"))
OWNER_ACL = "1073741840#subtree#%s#[Entry Rights]"


def rest(dn):
    return "/".join(reversed(dn.split(",")))


def records(env):
    return [json.loads(line) for line in env.root.app_log().splitlines() if line.startswith("{")]


class Sent:
    """The directory requests the service logged from now on: [(kind, DN or base, record)]."""
    KINDS = {"ldap add request": ("add", "AddRequest"), "ldap modify request": ("modify", "ModifyRequest"),
             "ldap search request": ("search", "searchRequest")}

    def __init__(self, env):
        self.env, self.start = env, len(records(env))

    def __call__(self):
        out = []
        for rec in records(self.env)[self.start:]:
            if rec.get("msg") in self.KINDS:
                kind, field = self.KINDS[rec["msg"]]
                request = rec[field]
                out.append((kind, request.get("DN", request.get("BaseDN")), request))
        return out

    def new_records(self):
        return records(self.env)[self.start:]


def admin_modify(env, ldif):
    info = env.slapd.info
    r = subprocess.run(["ldapmodify", "-x", "-H", info["uri"], "-D", info["admin_dn"], "-w", info["admin_password"]],
                       input=ldif, env=env.slapd.ldap_env(), capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr


@pytest.fixture(scope="module")
def coll1(env, admin):
    assert (admin.post("createRBSCollection", K).status) == 201
    reports = {"dn": P, "install": {"module": [{"id": "Reports", "version": "1.0", "required-version": "1.6.0", "task": [
        {"id": "Reports.Run", "version": "1.0", "required-version": "1.6.0", "role-assignment": ["UserAdmin"],
         "rights-assignment": [{"attribute-name": "mail", "privilege": ["read"]}]}]}]}}
    assert admin.post("editRBSCollection", reports).status == 201
    return C


def owners(admin, op, owner_list, **more):
    body = {"op": op, "dn": P, "path": "owner", **more}
    if owner_list is not None:
        body["value"] = owner_list
    return admin.send("PATCH", "rbs/editOwnerCollections", body)


# --- collection owners -------------------------------------------------------------------------------


def test_owners_are_added_and_removed_in_three_places(env, admin, coll1):
    def state():
        return (C in read_entry(env, U2).get("rbsOwnedCollections2", []),
                OWNER_ACL % U2 in read_entry(env, C)["ACL"], U2 in read_entry(env, C)["owner"])

    r = owners(admin, "add", [U2])
    assert (r.status, r.body, state()) == (204, b"", (True, True, True))
    # The back reference and the rights value exist and are passed over; the owner step is not.
    r = owners(admin, "add", [U2])
    assert (r.status, decoded(r)) == (409, {"code": 20, "message": "modify/add: owner: value #0 already exists"})
    r = owners(admin, "Delete", [U2])
    assert (r.status, r.body, state()) == (204, b"", (False, False, False))

    before = read_entry(env, C)
    r = owners(admin, "delete", [U3])
    assert (r.status, decoded(r)) == (404, {"code": 16, "message": "modify/delete: rbsOwnedCollections2: no such attribute"})
    assert read_entry(env, C) == before


def test_two_owners_change_their_entries_before_the_collection(env, admin, coll1):
    sent = Sent(env)
    r = owners(admin, "ADD", [U2, U3])
    assert (r.status, r.body) == (204, b"")
    changes = [(dn, [c["Modification"]["Type"] for c in q["Changes"]]) for kind, dn, q in sent() if kind == "modify"]
    assert changes == [(U2, ["rbsOwnedCollections2"]), (U3, ["rbsOwnedCollections2"]), (C, ["ACL"]), (C, ["owner"])]
    assert {U2, U3} <= set(read_entry(env, C)["owner"])
    assert (owners(admin, "delete", [U2, U3]).status, read_entry(env, C)["owner"]) == (204, [A])


@pytest.mark.parametrize("op,value,more,answer", [
    ("x", [U2], {}, "Operation is not valid"),
    ("add", U2, {}, "attribute is not single valued"),
    # The conversion is judged before the operation.
    ("x", U2, {}, "attribute is not single valued"),
    ("add", None, {}, "No owner given"),
    ("add", None, {"value": None}, "No owner given"),
    # A delete without values would take every owner and rights value of the collection.
    ("delete", [], {}, "No owner given"),
    ("add", [U2], {"path": "ACL"}, "Path is not valid"),
    ("delete", [], {"path": "ACL"}, "Path is not valid"),
])
def test_owner_refusals_change_nothing(env, admin, coll1, op, value, more, answer):
    before, sent = read_entry(env, C), Sent(env)
    r = owners(admin, op, value, **more)
    assert (r.status, decoded(r)) == (400, answer)
    assert sent() == [] and read_entry(env, C) == before
    if answer == "Operation is not valid":
        assert [rec for rec in sent.new_records() if rec.get("errorMessage") == answer
                and rec.get("treeName") == env.tree and rec.get("ldapServer")]


# --- custom roles ------------------------------------------------------------------------------------

ROLE = {"roleCN": "cn=HelpDesk", "requiredVersion": "1.6.0", "collectionDN": P, "description": "desk",
        "installTasks": ["Users.Create"], "member": [rest(U1), rest(U2), rest(G1)],
        "scope": ["[root]", "o=org/ou=rbs/ou=unit1"]}


def test_custom_role_with_members_scopes_and_tasks(env, admin, coll1):
    r = admin.post("addCustomRoles", ROLE)
    assert (r.status, r.body) == CREATED
    role = read_entry(env, H)
    assert role["description"] == ["desk"] and role["rbsParameters"] == ["required-version=1.6.0"]
    assert role["rbsTrusteeOf"] == ["#0#0", "ou=unit1,%s#0#1" % RBS]
    assert role["rbsMember"] == [U1 + "#0#0", U2 + "#0#1", G1 + "#0#2"]
    assert role["ACL"] == ["15#entry#%s#[Entry Rights]" % H, "7#entry#%s#[All Attributes Rights]" % H]
    assert role["rbsContent"] == [T + "#0#0"]
    scopes = ["cn=[root]," + H, "cn=unit1," + H]
    for scope in scopes:
        entry = read_entry(env, scope)
        assert (entry["member"], entry["equivalentToMe"], "ACL" in entry) == ([U1, U2], [U1, U2], False)
    for user in (U1, U2):
        entry = read_entry(env, user)
        assert set(scopes) <= set(entry["groupMembership"]) and H + "#0#0" in entry["rbsAssignedRoles2"]
    group = read_entry(env, G1)
    assert group["rbsAssignedRoles2"] == [H + "#0#0"]
    assert group["ACL"] == ["1073741826#entry#%s#rbsAssignedRoles2" % G1]
    acl = read_entry(env, C)["ACL"]
    assert ["1073741845#subtree#%s#[Entry Rights]" % x for x in scopes + [G1]] == [v for v in acl if v.startswith("1073741845")]
    assert read_entry(env, T)["rbsContentMembership"] == ["cn=UserAdmin,%s#0#0" % C, H + "#0#0"]

    sent = Sent(env)
    r = admin.post("addCustomRoles", ROLE)
    assert (r.status, decoded(r)) == (409, {"code": 68, "message": "Entry Already Exists"})
    assert [kind for kind, _, _ in sent()] == ["add"]


@pytest.mark.parametrize("changes,status,answer,made", [
    ({"roleCN": "x", "collectionDN": ""}, 400, "Role creation error", None),
    ({"roleCN": "cn=a=b"}, 400, "Role creation error", None),
    ({"roleCN": "cn=Bad", "installTasks": ["Users"]}, 400, "Invalid task format", None),
    ({"roleCN": "cn=Help,Desk"}, 201, {"code": 0, "message": "Creation Success"}, "cn=Help\\,Desk," + C),
])
def test_custom_role_names_and_task_ids_are_checked_first(env, admin, coll1, changes, status, answer, made):
    sent = Sent(env)
    r = admin.post("addCustomRoles", {**ROLE, "member": [], "installTasks": [], **changes})
    assert (r.status, decoded(r)) == (status, answer)
    if made is None:
        assert sent() == []
        return
    # No member: no rbsMember, no member search, no rights on the collection.
    role = read_entry(env, made)
    assert role["cn"] == ["Help,Desk"] and "rbsMember" not in role and len(role["rbsTrusteeOf"]) == 2
    assert [kind for kind, _, _ in sent()] == ["add", "modify"]


def test_edit_roles_moves_the_role_between_tasks(env, admin, coll1):
    sent = Sent(env)
    r = admin.post("editRoles", {"dn": P, "role": "HelpDesk", "addTasks": ["Reports.Run"],
                                 "removeTasks": ["Users.Create"]})
    assert (r.status, r.body) == (204, b"")
    first = [q for kind, _, q in sent() if kind == "modify"][0]
    assert first["DN"] == H and [(c["Operation"], c["Modification"]["Vals"]) for c in first["Changes"]] == [
        (0, [RUN + "#0#0"]), (1, [T + "#0#0"])]
    assert read_entry(env, H)["rbsContent"] == [RUN + "#0#0"]
    assert H + "#0#0" in read_entry(env, RUN)["rbsContentMembership"]
    assert H + "#0#0" not in read_entry(env, T)["rbsContentMembership"]
    assert [rec for rec in sent.new_records() if rec.get("fields.msg") == "Role HelpDesk edited seccessfully"
            and rec.get("treeName") == env.tree]

    # The role gains the value before the missing task is found.
    r = admin.post("editRoles", {"dn": P, "role": "HelpDesk", "addTasks": ["m.t"]})
    assert (r.status, decoded(r)["code"]) == (404, 32)
    assert "cn=t,cn=m,%s#0#0" % C in read_entry(env, H)["rbsContent"]


@pytest.mark.parametrize("body,answer", [
    ({"dn": P, "role": "HelpDesk", "addTasks": ["Users"]}, b'"Invalid task format"\n'),
    ({"dn": P, "role": "HelpDesk", "addTasks": ["Reports.Run"], "removeTasks": ["Users"]}, b'"Invalid task format"\n'),
    ({"dn": P, "role": "HelpDesk", "addTasks": [], "removeTasks": []}, b""),
    ({"dn": "", "role": "HelpDesk", "addTasks": ["Reports.Run"]}, b""),
    ({"dn": P, "role": "", "addTasks": ["Reports.Run"]}, b""),
])
def test_edit_roles_refusals_send_nothing(env, admin, coll1, body, answer):
    sent = Sent(env)
    r = admin.post("editRoles", body)
    assert (r.status, r.body, sent()) == (400, answer, [])


# --- custom tasks ------------------------------------------------------------------------------------

F = {"formName": "Form1", "taskType": "T", "rbsCollectionDN": P, "formIcon": "icon1",
     "selectedClassObject": {"name": "inetOrgPerson", "dispName": "User"}}
FIELD = {"field": "mail", "isMand": True, "type": "text", "value": ["a", 1.5], "preDefinedValues": [{"z": 1, "a": 2}],
         "localization": [{"language": "de", "translationText": "Post"}], "cssStyleProperties": {}}
EMPTY_FIELD = {"deleteVal": False, "displayFlag": False, "field": "", "hasVal": False, "isMand": False, "isOther": False,
               "isSingleValued": False, "modifyVal": False, "state": False, "type": "", "value": None,
               "isReadOnly": False, "preDefinedValues": None, "cssStyleProperties": None, "regexExpression": "",
               "regexExpressionErrorMessage": "", "displayFieldName": "", "localization": None,
               "inputFieldSize": "", "lowerbound": "", "upperbound": ""}


def stored(form, **changes):
    """A form description with every left-out key at its empty value."""
    out = {"formName": "", "taskType": "", "description": "", "version": "", "rbsCollectionDN": "", "moduleName": "",
           "formAttributes": None, "selectedClassObject": {"name": "", "dispName": ""}, "auxClassStrings": None}
    out.update(form)
    out.update(changes)
    if out.get("formAttributes"):
        out["formAttributes"] = [{**EMPTY_FIELD, **f} for f in out["formAttributes"]]
    return out


def form_of(env, dn):
    (value,) = read_entry(env, dn)["rbsXMLInfo"]
    return json.loads(base64.b64decode(value))


def module_document(icon):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<rbs-xml-info><version>1.0.0</version><required-version>1.7.0'
            '</required-version><module-type>custom</module-type><form-icon>%s</form-icon></rbs-xml-info>' % icon)


def test_create_custom_task_makes_the_module_on_first_use(env, admin, coll1):
    r = admin.post("CreateCustomTasks", F)
    assert (r.status, r.body) == CREATED
    module = read_entry(env, M)
    assert base64.b64decode(module["rbsXMLInfo"][0]).decode() == module_document("icon1")
    assert module["ACL"] == ["1073741826#subtree#[Public]#rbsXMLInfo"]
    task = read_entry(env, "cn=Form1," + M)
    assert task["rbsParameters"] == ["version=1.0;required-version=1.0;ZintVersion=1.7.0;menuType=T;"
                                     "defaultDisplayName=;Form1;objectClassType=;User;module=;custom;moduleType=custom"]
    assert form_of(env, "cn=Form1," + M) == stored(F, rbsCollectionDN=C)
    assert [rec for rec in records(env) if rec.get("successMessage") == {"code": 0, "message": "Creation Success"}]

    r = admin.post("CreateCustomTasks", {**F, "formName": "Form2", "formIcon": "icon2"})
    assert (r.status, r.body) == CREATED
    assert read_entry(env, M) == module
    r = admin.post("CreateCustomTasks", F)
    assert (r.status, decoded(r)) == (409, {"code": 68, "message": "Entry Already Exists"})


@pytest.mark.parametrize("name", ["Form3", "a.b"])
def test_created_task_is_linked_to_the_role_by_its_own_name(env, admin, coll1, name):
    r = admin.post("CreateCustomTasks", {**F, "formName": name, "roleName": "HelpDesk"})
    assert (r.status, r.body) == CREATED
    task = "cn=%s,%s" % (name, M)
    assert task + "#0#0" in read_entry(env, H)["rbsContent"]
    assert read_entry(env, task)["rbsContentMembership"] == [H + "#0#0"]
    assert form_of(env, task)["roleName"] == "HelpDesk"


@pytest.mark.parametrize("body,answer", [
    ("{", "JSON Schema mismatch: json: syntax error at byte 2"),
    ({**F, "formName": "Form9", "rbsCollectionDN": ""}, "RAC Configuration DN cannot be empty"),
])
def test_create_custom_task_refusals(env, admin, coll1, body, answer):
    sent = Sent(env)
    r = admin.post("CreateCustomTasks", body)
    assert (r.status, decoded(r), sent()) == (400, answer, [])


def test_modify_replaces_only_the_description(env, admin, coll1):
    task = "cn=Form1," + M
    before = read_entry(env, task)
    changed = {**F, "taskType": "X", "formAttributes": [FIELD]}
    r = admin.post("ModifyCustomTasks/%s/modify" % rest(task), changed)
    assert (r.status, r.body) == (204, b"")
    after = read_entry(env, task)
    assert form_of(env, task) == stored(changed)
    assert {k: v for k, v in after.items() if k != "rbsXMLInfo"} == {k: v for k, v in before.items() if k != "rbsXMLInfo"}
    r = admin.post("ModifyCustomTasks/%s/modify" % rest("cn=Nope," + M), changed)
    assert (r.status, decoded(r)["code"]) == (404, 32)


def test_import_makes_every_task_it_can_and_links_none(env, admin, coll1):
    r = admin.send("POST", "rac/importCustomTasks/" + P, [{**F, "formName": "Form4", "roleName": "HelpDesk"}, F])
    assert (r.status, decoded(r)) == (202, {"failedDN": {
        "cn=Form1," + M: 'LDAP Result Code 68 "Entry Already Exists": '}})
    task = read_entry(env, "cn=Form4," + M)
    assert "rbsContentMembership" not in task and "roleName" not in form_of(env, "cn=Form4," + M)
    assert "cn=Form4,%s#0#0" % M not in read_entry(env, H)["rbsContent"]

    r = admin.send("POST", "rac/importCustomTasks/" + P, [{**F, "formName": "Form5"}])
    assert (r.status, r.body) == CREATED
    r = admin.send("POST", "rac/importCustomTasks/", [{**F, "formName": "Form6"}])
    assert (r.status, r.body, r.header("Content-Type")) == (400, b"Missing RAC DN\n", "text/plain; charset=utf-8")


def test_export_gives_each_task_its_own_form(env, admin, coll1):
    both = {"dns": [P + "/cn=custom/cn=Form1", "cn=Form2," + M]}
    r = admin.send("POST", "rac/exportCustomTasks", both)
    assert r.status == 200
    assert decoded(r) == [stored({**F, "taskType": "X", "formAttributes": [FIELD]}, rbsCollectionDN=""),
                          stored({**F, "formName": "Form2", "formIcon": "icon2"}, rbsCollectionDN="")]
    for item in decoded(r):
        assert item["rbsCollectionDN"] == "" and "roleName" not in item

    for dns in ([P + "/cn=custom/cn=Nope"], [], [rest(T)]):
        r = admin.send("POST", "rac/exportCustomTasks", {"dns": dns})
        assert (r.status, r.body) == (200, b"null\n"), dns
    r = admin.send("POST", "rac/exportCustomTasks", {"dns": [rest(M)]})
    assert (r.status, r.body) == (400, b"")
    admin_modify(env, "dn: cn=Form2,%s\nchangetype: modify\nreplace: rbsXMLInfo\nrbsXMLInfo: %%%%%%\n" % M)
    r = admin.send("POST", "rac/exportCustomTasks", {"dns": [rest("cn=Form2," + M)]})
    assert (r.status, r.body) == (500, b"")
