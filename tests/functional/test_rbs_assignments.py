"""RBS role assignments over real HTTPS: the tasks of a user, member assignment and its removal, the
change of an assignment and the listing of an entry's roles, on slapd as the RBS branch's users; on
the fake directory server, the searches of task resolution going out together and a failure that does
not wait for the rest."""
import base64
import hashlib
import threading

import pytest

from rbs_env import (A, CREATED, K, RBS, RbsClient, admin, coll, decoded, env, fake, ldap_modify,  # noqa: F401
                     read_entry, request_k, rbs_user, rest, search)

U1 = "cn=u1," + RBS
G1 = "cn=g1," + RBS
UNIT1 = "ou=unit1," + RBS
DEPT1 = "o=dept1," + RBS
ADDED = (201, b'{"code":0,"message":"Edit Member Association Successful"}\n')
DELETED = (201, b'{"code":0,"message":"Delete Member Association Successful"}\n')


def role(name):
    return "cn=UserAdmin," + coll(name)


def task(name):
    return "cn=Create,cn=Users," + coll(name)


def client(env, name):
    user = rbs_user(env, name)
    return RbsClient(env, env.tree, env.login(user["dn"], user["password"]))


@pytest.fixture(scope="module")
def u1(env):
    return client(env, "u1")


def tasks(reply):
    body = decoded(reply)
    if body["tasksDN"] is not None:
        body["tasksDN"] = sorted(body["tasksDN"])
    return reply.status, body


def restricted(user, *task_dns):
    return 200, {"mode": "restricted", "tasksDN": sorted(task_dns) or None, "userDN": user}


def add_values(env, dn, attribute, *values):
    ldap_modify(env, "dn: %s\nchangetype: modify\nadd: %s\n%s\n" % (
        dn, attribute, "".join("%s: %s\n" % (attribute, v) for v in values)))


def add_entry(env, dn, *pairs):
    ldap_modify(env, "dn: %s\nchangetype: add\n%s\n" % (dn, "".join("%s: %s\n" % p for p in pairs)))


def ssha(password):
    digest = hashlib.sha1(password.encode() + b"salt").digest()
    return "{SSHA}" + base64.b64encode(digest + b"salt").decode()


def create(admin, name, **changes):
    r = admin.post("createRBSCollection", request_k(name, **changes))
    assert (r.status, r.body) == CREATED


def member_body(op, dn, object_class, roles, scopes, assign=False, inherit=False):
    return {"op": op, "dn": rest(dn), "objectClass": object_class, "roleDN": [rest(r) for r in roles],
            "scope": scopes, "assignRights": assign, "inheritable": inherit}


def first_add(name):
    """The first add of the member table: u1 gets the collection's role for ou=unit1, rights on the
    unit entry alone."""
    return member_body("add", U1, "inetOrgPerson", [role(name)], [rest(UNIT1)], assign=True)


def acl(env, dn):
    return read_entry(env, dn).get("ACL", [])


# --- task resolution -----------------------------------------------------------------------------------


def test_tasks_are_unrestricted_while_no_collection_exists(env, u1):
    # The first test of the module: no collection exists yet.
    r = u1.get("GetUserAssociatedTasks")
    assert tasks(r) == (200, {"mode": "unrestricted", "tasksDN": None, "userDN": U1})


def test_tasks_come_from_the_user_its_containers_groups_and_owned_collections(env, admin, u1):
    create(admin, "Coll1")
    R, C = role("Coll1"), coll("Coll1")
    assert tasks(u1.get("GetUserAssociatedTasks")) == restricted(U1)

    # The same role on the user, on a group that lists it and on a container above it, and a role of
    # another required-version with another task: one task, once.
    for dn in (U1, G1, RBS):
        add_values(env, dn, "rbsAssignedRoles2", R + "#0#0")
    add_entry(env, "cn=Later," + C, ("objectClass", "RBSRole2"),
              ("rbsParameters", "version=1.0;required-version=1.7.0;module=Users"),
              ("rbsContent", "cn=Other,cn=Users,%s#0#0" % C))
    add_values(env, U1, "rbsAssignedRoles2", "cn=Later,%s#0#0" % C)
    assert tasks(u1.get("GetUserAssociatedTasks")) == restricted(U1, task("Coll1"))

    # The owner of a collection gets the tasks of every role in it, also of a role not its own.
    install = {"dn": rest(C), "install": {
        "module": [{"id": "Reports", "version": "1.0", "required-version": "1.6.0",
                    "task": [{"id": "Reports.Run", "version": "1.0", "required-version": "1.6.0",
                              "role-assignment": ["Auditor"],
                              "rights-assignment": [{"attribute-name": "mail", "privilege": ["read"]}]}]}],
        "role": [{"id": "Auditor", "version": "1.0", "required-version": "1.6.0"}]}}
    assert (admin.post("editRBSCollection", install).status) == 201
    assert "rbsMember" not in read_entry(env, "cn=Auditor," + C)
    assert tasks(admin.get("GetUserAssociatedTasks")) == restricted(A, task("Coll1"), "cn=Run,cn=Reports," + C)

    # A role that was deleted while the user still names it gives nothing; the others still count.
    add_values(env, U1, "rbsAssignedRoles2", "cn=Auditor,%s#0#0" % C)
    assert tasks(u1.get("GetUserAssociatedTasks")) == restricted(U1, task("Coll1"), "cn=Run,cn=Reports," + C)
    r = admin.post("deleteRoles", {"dns": [rest("cn=Auditor," + C)]})
    assert decoded(r)["success"] is True
    assert tasks(u1.get("GetUserAssociatedTasks")) == restricted(U1, task("Coll1"))


def test_tasks_of_a_user_whose_name_holds_a_comma(env, admin):
    # Its own collection, so that it runs alone too. The escaped "=" keeps the login from reading the DN
    # as a bare name.
    create(admin, "CommaUser")
    dn = "cn=a\\,b\\=c," + RBS
    add_entry(env, dn, ("objectClass", "inetOrgPerson"), ("objectClass", "extensibleObject"), ("cn", "a,b=c"),
              ("sn", "ab"), ("userPassword", ssha("comma-secret")),
              ("rbsAssignedRoles2", role("CommaUser") + "#0#0"))
    # The roles its container holds (an earlier test gives ou=rbs one) reach it too.
    held = [v.split("#")[0] for v in read_entry(env, RBS).get("rbsAssignedRoles2", [])]
    inherited = ["cn=Create,cn=Users," + r.split(",", 1)[1] for r in held]
    user = RbsClient(env, env.tree, env.login(dn, "comma-secret"))
    assert tasks(user.get("GetUserAssociatedTasks")) == restricted(dn, task("CommaUser"), *inherited)


# --- member assignment -------------------------------------------------------------------------------------


def test_member_assignment_in_order(env, admin):
    create(admin, "Edit")
    R, C = role("Edit"), coll("Edit")
    U = "cn=unit1," + R
    tree_root = "t=" + env.tree
    assert read_entry(env, tree_root) is not None

    # A user: the pair on the role (level 0), a scope object with the rights, the links on the user.
    assert (lambda r: (r.status, r.body))(admin.post("editRoleMemberAssociation", first_add("Edit"))) == ADDED
    role_entry = read_entry(env, R)
    assert role_entry["rbsTrusteeOf"] == ["#3#0", UNIT1 + "#0#1"]
    assert role_entry["rbsMember"] == [A + "#0#0", U1 + "#0#1"]
    scope = read_entry(env, U)
    assert (scope["rbsContext"], scope["member"], scope["equivalentToMe"]) == ([UNIT1], [U1], [U1])
    assert {"1073741839#entry#%s#[Entry Rights]" % U, "1073741863#entry#%s#[All Attributes Rights]" % U} <= set(
        acl(env, UNIT1))
    assert "1073741826#subtree#%s#[All Attributes Rights]" % U in acl(env, C)
    user = read_entry(env, U1)
    assert R + "#0#0" in user["rbsAssignedRoles2"] and U in user["groupMembership"]

    # A group for the whole tree with inheritable rights: its own rights, level 3.
    g1 = member_body("add", G1, "groupOfNames", [R], ["[root]"], assign=True, inherit=True)
    for interval in (2, 3):  # the second time, what exists is passed over and a new pair is added
        r = admin.post("editRoleMemberAssociation", g1)
        assert (r.status, r.body) == ADDED
        role_entry = read_entry(env, R)
        assert role_entry["rbsTrusteeOf"][-1] == "#3#%d" % interval
        assert role_entry["rbsMember"][-1] == "%s#0#%d" % (G1, interval)
    assert {"1073741839#subtree#%s#[Entry Rights]" % G1,
            "1073741863#subtree#%s#[All Attributes Rights]" % G1} <= set(acl(env, tree_root))
    assert "1073741826#subtree#%s#[All Attributes Rights]" % G1 in acl(env, C)
    group = read_entry(env, G1)
    assert R + "#0#0" in group["rbsAssignedRoles2"]
    assert "1073741826#entry#%s#rbsAssignedRoles2" % G1 in group["ACL"]

    # Any other "op" answers as an add and writes nothing.
    before = read_entry(env, R)
    r = admin.post("editRoleMemberAssociation", dict(g1, op="update"))
    assert (r.status, r.body) == ADDED
    assert read_entry(env, R) == before

    # Numbering: from the last trustee value; a last value without a number is refused.
    add_entry(env, "cn=Odd," + C, ("objectClass", "RBSRole2"), ("rbsTrusteeOf", "#0#0"),
              ("rbsTrusteeOf", "ou=x,o=org#0#z"))
    add_entry(env, "cn=Num," + C, ("objectClass", "RBSRole2"), ("rbsTrusteeOf", "ou=x,o=org#0#12"),
              ("rbsTrusteeOf", "ou=y,o=org#0#7"))
    r = admin.post("editRoleMemberAssociation", member_body("add", G1, "groupOfNames", ["cn=Odd," + C], ["[root]"]))
    assert (r.status, decoded(r)) == (400, "Trustee issue")
    assert "rbsMember" not in read_entry(env, "cn=Odd," + C)
    r = admin.post("editRoleMemberAssociation",
                   member_body("add", G1, "groupOfNames", ["cn=Num," + C], [rest(UNIT1), rest(DEPT1)]))
    assert (r.status, r.body) == ADDED
    num = read_entry(env, "cn=Num," + C)
    assert num["rbsTrusteeOf"][2:] == [UNIT1 + "#0#8", DEPT1 + "#0#9"]
    assert num["rbsMember"] == [G1 + "#0#8", G1 + "#0#9"]

    # The user's delete: the pair goes, the scope object (u1 its only member) goes, the links go; the
    # rights the scope object had on ou=unit1 stay.
    r = admin.post("editRoleMemberAssociation",
                   member_body("Delete", U1, "inetOrgPerson", [R], [rest(UNIT1)], assign=True))
    assert (r.status, r.body) == DELETED
    role_entry = read_entry(env, R)
    assert not [v for v in role_entry["rbsTrusteeOf"] + role_entry["rbsMember"] if v.endswith("#1")]
    assert len(role_entry["rbsMember"]) == 3
    assert read_entry(env, U) is None
    user = read_entry(env, U1)
    assert R + "#0#0" not in user.get("rbsAssignedRoles2", []) and U not in user.get("groupMembership", [])
    assert "1073741839#entry#%s#[Entry Rights]" % U in acl(env, UNIT1)

    # A role entry without member values cannot be paired.
    add_entry(env, "cn=Bare," + C, ("objectClass", "RBSRole2"), ("rbsTrusteeOf", "#0#0"))
    r = admin.post("editRoleMemberAssociation", member_body("delete", G1, "groupOfNames", ["cn=Bare," + C], ["[root]"]))
    assert (r.status, decoded(r)) == (400, "")


@pytest.mark.parametrize("collection,role_id,scope,rights", [
    # A collection whose name holds the word gives its members no Supervisor.
    ("CertificateStore", "UserAdmin", DEPT1, 1073741839),
    ("CertRoles", "CertificateAdmin", UNIT1, 1073741841),
])
def test_supervisor_on_the_scope_follows_the_role_id(env, admin, collection, role_id, scope, rights):
    create(admin, collection, install={"role": [{"id": role_id, "version": "1.0", "required-version": "1.6.0"}]})
    R = "cn=%s,%s" % (role_id, coll(collection))
    r = admin.post("editRoleMemberAssociation",
                   member_body("add", G1, "groupOfNames", [R], [rest(scope)], assign=True))
    assert (r.status, r.body) == ADDED
    assert "%d#entry#%s#[Entry Rights]" % (rights, G1) in acl(env, scope)


@pytest.mark.parametrize("change,answer", [
    (dict(roleDN=["cn=UserAdmin"]), "Role DN is not valid"),
    (dict(scope=["o=org/unit1"]), "Scope creation error"),
    (dict(op="delete", roleDN=[rest(role("Refuse")), rest(role("Refuse"))]), "Scope missing"),
    # Empty lists would be sent as changes without values.
    (dict(roleDN=[]), "Role missing"),
    (dict(scope=[]), "Scope missing"),
    (dict(op="delete", roleDN=[], scope=[]), "Role missing"),
])
def test_requests_that_cannot_be_carried_out_are_refused_before_writing(env, admin, change, answer):
    if read_entry(env, coll("Refuse")) is None:
        create(admin, "Refuse")
    before = [read_entry(env, dn) for dn in (role("Refuse"), U1, UNIT1)]
    body = dict(first_add("Refuse"), **change)
    r = admin.post("editRoleMemberAssociation", body)
    assert (r.status, decoded(r)) == (400, answer)
    assert [read_entry(env, dn) for dn in (role("Refuse"), U1, UNIT1)] == before


def test_a_delete_for_a_scope_the_member_does_not_hold_changes_nothing(env, admin):
    create(admin, "NotHeld")
    R, C = role("NotHeld"), coll("NotHeld")
    assert admin.post("editRoleMemberAssociation", first_add("NotHeld")).status == 201
    g1 = member_body("add", G1, "groupOfNames", [R], [rest(UNIT1)], assign=True)
    assert admin.post("editRoleMemberAssociation", g1).status == 201
    watched = (R, C, U1, G1, UNIT1, DEPT1, "cn=unit1," + R)
    before = [read_entry(env, dn) for dn in watched]
    for member, object_class in ((U1, "inetOrgPerson"), (G1, "groupOfNames")):
        body = member_body("delete", member, object_class, [R], [rest(DEPT1)], assign=True)
        r = admin.post("editRoleMemberAssociation", body)
        assert (r.status, decoded(r)) == (404, "Member not found"), member
    assert [read_entry(env, dn) for dn in watched] == before


def test_a_role_whose_id_holds_a_comma(env, admin):
    # The collection step escapes the id once: cn=Help\,Desk.
    create(admin, "Comma", install={"role": [{"id": "Help,Desk", "version": "1.0", "required-version": "1.6.0"}]})
    R = "cn=Help\\,Desk," + coll("Comma")
    path = rest(coll("Comma")) + "/cn=Help\\,Desk"
    S = "cn=unit1," + R
    body = dict(first_add("Comma"), roleDN=[path])
    assert (lambda r: (r.status, r.body))(admin.post("editRoleMemberAssociation", body)) == ADDED
    assert read_entry(env, S)["member"] == [U1]
    # The values carry the role's DN as the directory returns it.
    assert "1073741826#subtree#cn=unit1,cn=Help\\2CDesk,%s#[All Attributes Rights]" % coll("Comma") in \
        acl(env, coll("Comma"))
    r = admin.post("modifyRoleMemberAssociation", dict(
        modify_body("Comma", rest(UNIT1), rest(UNIT1), True, True), roleDN=path))
    assert (r.status, r.body) == (204, b"")
    assert UNIT1 + "#3#1" in read_entry(env, R)["rbsTrusteeOf"]
    r = admin.post("editRoleMemberAssociation", dict(body, op="delete"))
    assert (r.status, r.body) == DELETED
    assert read_entry(env, S) is None
    assert [v for v in read_entry(env, R)["rbsMember"] if v.startswith(U1)] == []


def test_a_member_of_another_class_gets_no_rights_value(env, admin):
    create(admin, "Other")
    R, D = role("Other"), "cn=printer," + RBS
    add_entry(env, D, ("objectClass", "device"), ("objectClass", "extensibleObject"), ("cn", "printer"))
    body = member_body("add", D, "device", [R], [rest(UNIT1)], assign=True)
    assert (lambda r: (r.status, r.body))(admin.post("editRoleMemberAssociation", body)) == ADDED
    before = (read_entry(env, R), acl(env, UNIT1))
    change = dict(modify_body("Other", rest(UNIT1), rest(UNIT1), True, False), dn=rest(D), objectClass="device")
    r = admin.post("modifyRoleMemberAssociation", change)
    assert (r.status, decoded(r)) == (400, "Rights cannot be given to a member of this class")
    assert (read_entry(env, R), acl(env, UNIT1)) == before
    # Without rights the change only rewrites the trustee value.
    r = admin.post("modifyRoleMemberAssociation", dict(change, assignRights=False))
    assert (r.status, r.body) == (204, b"")
    assert acl(env, UNIT1) == before[1]
    assert not [v for v in acl(env, UNIT1) if "##" in v]


# The same role as the directory reads it: another letter case, the type by another name or by its OID.
SPELLINGS = ["cn=UserAdmin", "commonName=UserAdmin", "2.5.4.3=UserAdmin"]


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_a_delete_beside_an_add_for_the_same_role_and_scope_loses_nothing(env, admin, spelling):
    name = "Race%d" % SPELLINGS.index(spelling)
    create(admin, name)
    R, S, U2 = role(name), "cn=unit1," + role(name), "cn=u2," + RBS

    def body(op, dn, role_dn=R):
        return member_body(op, dn, "inetOrgPerson", [role_dn], [rest(UNIT1)])

    for _ in range(15):
        assert admin.post("editRoleMemberAssociation", body("add", U1)).status == 201
        replies = []
        threads = [threading.Thread(target=lambda b=b: replies.append(admin.post("editRoleMemberAssociation", b)))
                   for b in (body("delete", U1), body("add", U2, spelling + "," + coll(name)))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(r.status for r in replies) == [201, 201]
        # u2 holds the role for the scope: its pair, and the scope object that lists it.
        members = read_entry(env, R)["rbsMember"]
        assert [v for v in members if v.startswith(U2 + "#")] and not [v for v in members if v.startswith(U1 + "#")]
        assert (read_entry(env, S) or {}).get("member") == [U2]
        assert admin.post("editRoleMemberAssociation", body("delete", U2)).status == 201
        assert read_entry(env, S) is None


ROLE_PATHS = ["O=Org/OU=rbs/ CN={c}/cn=useradmin", "o=org/ou=rbs/cn={c}/commonName=UserAdmin",
              "o=org/ou=rbs/cn={c}/2.5.4.3=UserAdmin"]


@pytest.mark.parametrize("spelling", ROLE_PATHS)
def test_one_role_in_two_spellings_is_changed_by_one_request_at_a_time(env, admin, spelling):
    name = "Spell%d" % ROLE_PATHS.index(spelling)
    create(admin, name)
    R = role(name)
    other = spelling.format(c=name.lower())
    bodies = [member_body("add", G1, "groupOfNames", [R], ["[root]"]),
              dict(member_body("add", G1, "groupOfNames", [R], ["[root]"]), roleDN=[other])]
    replies = []
    threads = [threading.Thread(target=lambda b=bodies[i % 2]: replies.append(
        admin.post("editRoleMemberAssociation", b))) for i in range(24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r.status for r in replies] == [201] * 24
    intervals = [v.rsplit("#", 1)[1] for v in read_entry(env, R)["rbsMember"]]
    assert len(intervals) == 25 and len(set(intervals)) == 25
    # Every pair can be found again: the member's delete for the whole tree takes all of them.
    r = admin.post("editRoleMemberAssociation", member_body("delete", G1, "groupOfNames", [R], ["[root]"]))
    assert (r.status, r.body) == DELETED
    assert [v for v in read_entry(env, R)["rbsMember"] if v.startswith(G1)] == []


# Users the directory keeps apart although a library's case map folds each pair to one name.
SIBLINGS = [("GRO\u1e9e", "gro\u00df"), ("\u2c00x", "\u2c30x")]


@pytest.mark.parametrize("pair", SIBLINGS)
def test_a_delete_of_one_of_two_distinct_siblings_leaves_the_other(env, admin, pair):
    name = "Sib%d" % SIBLINGS.index(pair)
    create(admin, name)
    R, S = role(name), "cn=unit1," + role(name)
    users = ["cn=%s,%s" % (cn, RBS) for cn in pair]
    for dn, cn in zip(users, pair):
        add_entry(env, dn, ("objectClass", "inetOrgPerson"), ("objectClass", "extensibleObject"), ("cn", cn),
                  ("sn", "x"))
        assert admin.post("editRoleMemberAssociation",
                          member_body("add", dn, "inetOrgPerson", [R], [rest(UNIT1)])).status == 201
    r = admin.post("editRoleMemberAssociation", member_body("delete", users[0], "inetOrgPerson", [R], [rest(UNIT1)]))
    assert (r.status, r.body) == DELETED
    assert [v.split("#")[0] for v in read_entry(env, R)["rbsMember"] if not v.startswith(A)] == [users[1]]
    assert read_entry(env, S)["member"] == [users[1]]
    assert [v.split("#")[0] for v in read_entry(env, users[1])["rbsAssignedRoles2"]] == [R]
    assert "rbsAssignedRoles2" not in read_entry(env, users[0])


def test_every_spelling_of_a_role_and_member_writes_the_directorys_dn(env, admin):
    create(admin, "Spelt")
    R, C = role("Spelt"), coll("Spelt")
    # A group of its own: a member's role links of other collections count when its last one goes.
    G = "cn=g5," + RBS
    add_entry(env, G, ("objectClass", "groupOfNames"), ("objectClass", "extensibleObject"), ("cn", "g5"),
              ("member", U1))
    spelt = "o=org/ou=rbs/cn=spelt/commonName=UserAdmin"
    bodies = [member_body("add", G, "groupOfNames", [R], ["[root]"]),
              dict(member_body("add", G, "groupOfNames", [R], [rest(UNIT1)]), roleDN=[spelt],
                   dn="O=Org/ou=RBS/CN=G5")]
    for body in bodies:
        r = admin.post("editRoleMemberAssociation", body)
        assert (r.status, r.body) == ADDED
    assert [v.split("#")[0] for v in read_entry(env, R)["rbsMember"] if v.lower().startswith("cn=g5")] == [G] * 2
    assert read_entry(env, G)["rbsAssignedRoles2"] == [R + "#0#0"]
    for body in bodies:
        r = admin.post("editRoleMemberAssociation", dict(body, op="delete"))
        assert (r.status, r.body) == DELETED
    # With its last pair the group loses its role link and its read of the collection.
    assert "rbsAssignedRoles2" not in read_entry(env, G)
    assert not [v for v in acl(env, C) if G in v]


def test_a_user_added_in_another_spelling_is_listed(env, admin):
    create(admin, "Listed")
    u5 = "cn=u5," + RBS
    add_entry(env, u5, ("objectClass", "inetOrgPerson"), ("objectClass", "extensibleObject"), ("cn", "u5"),
              ("sn", "x"))
    body = dict(first_add("Listed"), dn="O=ORG/OU=RBS/CN=U5", roleDN=['o=org/ou=rbs/cn=Listed/cn="UserAdmin"'])
    r = admin.post("editRoleMemberAssociation", body)
    assert (r.status, r.body) == ADDED
    assert read_entry(env, "cn=unit1," + role("Listed"))["member"] == [u5]
    r = admin.post("getUserRolesAssignment", {"dn": rest(u5)})
    assert (r.status, decoded(r)) == (200, [{"roleDn": "/" + rest(role("Listed")), "scope": "/" + rest(UNIT1),
                                             "assignedRights": False, "inheritable": False}])


@pytest.mark.parametrize("member,object_class", [
    (U1, "device"),                          # a member of another class than the request names
    ("cn=nobody," + RBS, "inetOrgPerson"),   # no member at all
])
def test_a_delete_for_a_member_that_is_not_there_changes_nothing(env, admin, member, object_class):
    if read_entry(env, coll("Absent")) is None:
        create(admin, "Absent")
        assert admin.post("editRoleMemberAssociation", first_add("Absent")).status == 201
    before = (read_entry(env, role("Absent")), read_entry(env, U1), read_entry(env, "cn=unit1," + role("Absent")))
    r = admin.post("editRoleMemberAssociation",
                   member_body("delete", member, object_class, [role("Absent")], [rest(UNIT1)]))
    assert r.status in (400, 404)
    assert (read_entry(env, role("Absent")), read_entry(env, U1),
            read_entry(env, "cn=unit1," + role("Absent"))) == before


# --- assignment change and listing --------------------------------------------------------------------------


def modify_body(name, old, new, assign, inherit, **changes):
    body = {"op": "Modify", "dn": rest(U1), "objectClass": "inetOrgPerson", "roleDN": rest(role(name)),
            "oldScope": old, "newScope": new, "assignRights": assign, "inheritable": inherit}
    body.update(changes)
    return body


def test_rights_change_moves_the_rights_to_the_subtree(env, admin):
    create(admin, "Mod1")
    R, U = role("Mod1"), "cn=unit1," + role("Mod1")
    assert admin.post("editRoleMemberAssociation", first_add("Mod1")).status == 201
    r = admin.post("modifyRoleMemberAssociation",
                   modify_body("Mod1", "o=org/ou=rbs/ou=unit1", "o=org/ou=rbs/OU=unit1", True, True))
    assert (r.status, r.body) == (204, b"")
    rights = set(acl(env, UNIT1))
    assert "1073741839#subtree#%s#[Entry Rights]" % U in rights
    assert "1073741863#subtree#%s#[All Attributes Rights]" % U in rights
    assert not [v for v in rights if v.startswith("1073741839#entry#" + U)]
    assert read_entry(env, R)["rbsTrusteeOf"] == ["#3#0", UNIT1 + "#3#1"]


def test_scope_change_of_a_sole_member_moves_everything_to_the_new_scope_object(env, admin):
    create(admin, "Mod2")
    R, C = role("Mod2"), coll("Mod2")
    U, D = "cn=unit1," + R, "cn=dept1," + R
    assert admin.post("editRoleMemberAssociation", first_add("Mod2")).status == 201
    r = admin.post("modifyRoleMemberAssociation",
                   modify_body("Mod2", "o=org/ou=rbs/ou=unit1", "o=org/ou=rbs/o=dept1", False, False))
    assert (r.status, r.body) == (204, b"")
    assert not [v for v in acl(env, UNIT1) if U in v]
    assert read_entry(env, U) is None
    assert read_entry(env, D)["member"] == [U1]
    user = read_entry(env, U1)
    assert D in user["groupMembership"] and D in user["securityEquals"] and U not in user["groupMembership"]
    assert "1073741826#subtree#%s#[All Attributes Rights]" % D in acl(env, C)
    assert read_entry(env, R)["rbsTrusteeOf"] == ["#3#0", DEPT1 + "#0#1"]


@pytest.mark.parametrize("change,answer", [
    (dict(op="add"), (400, b"")),
    (dict(oldScope="o=org/ou=rbs/o=dept1"), (400, b'"Member not found"\n')),
])
def test_changes_that_find_nothing_to_change(env, admin, change, answer):
    if read_entry(env, coll("Mod3")) is None:
        create(admin, "Mod3")
        assert admin.post("editRoleMemberAssociation", first_add("Mod3")).status == 201
    before = read_entry(env, role("Mod3"))
    r = admin.post("modifyRoleMemberAssociation",
                   modify_body("Mod3", "o=org/ou=rbs/ou=unit1", "o=org/ou=rbs/o=dept1", True, True, **change))
    assert (r.status, r.body) == answer
    assert read_entry(env, role("Mod3")) == before


def test_listing_of_an_entrys_roles(env, admin):
    create(admin, "List")
    u2 = "cn=u2," + RBS
    body = dict(first_add("List"), dn=rest(u2))
    assert admin.post("editRoleMemberAssociation", body).status == 201
    R = rest(role("List"))
    cases = [
        ({"dn": rest(u2)}, (200, [{"roleDn": "/" + R, "scope": "/" + rest(UNIT1), "assignedRights": False,
                                   "inheritable": False}])),
        ({"dn": rest(A), "collectionDn": rest(coll("List"))},
         (200, [{"roleDn": "/" + R, "scope": "t=" + env.tree, "assignedRights": True, "inheritable": True}])),
        # The collection is compared with its letter case.
        ({"dn": rest(u2), "collectionDn": "o=org/ou=rbs/cn=list"}, (200, None)),
        ({"dn": rest("cn=u3," + RBS)}, (200, None)),
        ({"dn": ""}, (400, None)),
    ]
    for request, answer in cases:
        r = admin.post("getUserRolesAssignment", request)
        assert (r.status, decoded(r)) == answer, request


def test_pairs_are_matched_by_interval_and_intervals_stay_unique(env, admin):
    create(admin, "Pair")
    R = role("Pair")
    assert admin.post("editRoleMemberAssociation", first_add("Pair")).status == 201
    # A rights change rewrites A's trustee value, which the directory then returns last.
    r = admin.post("modifyRoleMemberAssociation",
                   dict(modify_body("Pair", "[root]", "[root]", False, False), dn=rest(A)))
    assert r.status == 204
    role_entry = read_entry(env, R)
    assert role_entry["rbsTrusteeOf"] == [UNIT1 + "#0#1", "#0#0"]
    assert role_entry["rbsMember"] == [A + "#0#0", U1 + "#0#1"]

    g1 = member_body("add", G1, "groupOfNames", [R], ["[root]"])
    assert admin.post("editRoleMemberAssociation", g1).status == 201
    assert read_entry(env, R)["rbsMember"][-1] == G1 + "#0#2"

    r = admin.post("editRoleMemberAssociation", member_body("delete", U1, "inetOrgPerson", [R], [rest(UNIT1)]))
    assert (r.status, r.body) == DELETED
    role_entry = read_entry(env, R)
    assert (role_entry["rbsTrusteeOf"], role_entry["rbsMember"]) == (["#0#0", "#0#2"], [A + "#0#0", G1 + "#0#2"])

    replies = []
    threads = [threading.Thread(target=lambda: replies.append(admin.post("editRoleMemberAssociation", g1)))
               for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r.status for r in replies] == [201] * 16
    intervals = [v.rsplit("#", 1)[1] for v in read_entry(env, R)["rbsMember"] if v.startswith(G1)]
    assert len(intervals) == 17 and len(set(intervals)) == 17


@pytest.mark.parametrize("route,method", [
    ("GetUserAssociatedTasks", "get"), ("editRoleMemberAssociation", "post"),
    ("modifyRoleMemberAssociation", "post"), ("getUserRolesAssignment", "post"),
])
def test_prologue(env, admin, route, method):
    call = (lambda **kw: admin.get(route, **kw)) if method == "get" else (lambda **kw: admin.post(route, K, **kw))
    r = call(tree="QUELLIS-TEST")
    assert (r.status, r.body) == (400, b'"Treename mismatch"\n')
    if method == "post":
        r = admin.post(route, "{not json")
        assert (r.status, r.body) == (400, b"")


# --- the fake directory server ---------------------------------------------------------------------------

FC = "cn=C,o=org"
FU = "cn=u1,ou=rbs,o=org"
ROLES = ["cn=r%d,%s" % (i, FC) for i in range(10)]


@pytest.fixture(scope="module")
def fake_u1(env):
    env.fake.tree_put("ou=rbs,o=org", {"objectClass": ["organizationalUnit"], "ou": ["rbs"]})
    env.fake.tree_put(FC, {"objectClass": ["rbsCollection2"], "rbsParameters": ["ZintVersion=1.6.0"]})
    env.fake.tree_put(FU, {"objectClass": ["inetOrgPerson"], "rbsAssignedRoles2": [r + "#0#0" for r in ROLES]})
    for i, r in enumerate(ROLES):
        env.fake.tree_put(r, {"objectClass": ["rbsRole2"], "rbsParameters": ["required-version=1.6.0"],
                              "rbsContent": ["cn=t%d,cn=m,%s#0#0" % (i, FC)]})
    from rbs_env import FAKE_TREE
    return RbsClient(env, FAKE_TREE, env.login(FU, "any", server=env.fake["address"]))


def session_connection(env):
    """The session's connection (the newest open one bound as FU) and the requests it has carried."""
    conn = max((c for c in env.fake.connections() if c["open"] and c["bound_dn"].lower() == FU),
               key=lambda c: c["id"])
    return conn["id"], conn["requests"]


def test_fake_the_searches_of_a_phase_go_out_together(env, fake_u1):
    conn, seen = session_connection(env)
    # Each search of a phase is answered only once the whole phase has arrived: searches sent one
    # after another would wait for ever.
    role_phase, task_phase = seen + 5, seen + 15
    env.fake.script({"op": "search", "dn": "", "replies": [{"type": "default"}]},
                    *[{"op": "search", "dn": dn, "replies": [{"type": "default", "hold_until": role_phase}]}
                      for dn in ("o=org", "ou=rbs,o=org", FU, "")],
                    *[{"op": "search", "dn": r, "replies": [{"type": "default", "hold_until": task_phase}]}
                      for r in ROLES])
    env.fake.clear_requests()
    r = fake_u1.get("GetUserAssociatedTasks")
    env.fake.clear_script()
    assert tasks(r) == restricted(FU, *["cn=t%d,cn=m,%s" % (i, FC) for i in range(10)])
    searches = [q for q in env.fake.requests() if q["op"] == "search" and q["connection"] == conn]
    assert [q["base"].lower() for q in searches[:1]] == [""]
    assert sorted(q["base"].lower() for q in searches[1:5]) == sorted(["", "o=org", "ou=rbs,o=org", FU])
    group = [q for q in searches[1:5] if q["base"] == ""][0]
    assert group["filter"] == "(&(rbsAssignedRoles2=*)(structuralObjectClass=groupOfNames)(member=%s))" % FU
    assert sorted(q["base"].lower() for q in searches[5:15]) == sorted(r.lower() for r in ROLES)


def test_fake_a_directory_that_stops_answering_holds_only_its_own_requests(env, u1):
    from rbs_env import FAKE_TREE
    # Seventeen entries above the user: a role phase wider than one request's searches in flight.
    deep = ",".join(["cn=deep"] + ["ou=l%d" % i for i in range(15, 0, -1)] + ["o=org"])
    stalled = RbsClient(env, FAKE_TREE, env.login(deep, "any", server=env.fake["address"]))
    conn = max((c for c in env.fake.connections() if c["open"] and c["bound_dn"].lower() == deep),
               key=lambda c: c["id"])["id"]
    # This session's directory finds a collection, then never answers a search again.
    env.fake.script({"op": "search", "dn": "", "connection": conn, "times": 0,
                     "replies": [{"type": "entry", "dn": FC}, {"type": "result"}]},
                    {"op": "search", "connection": conn, "times": 0, "replies": []})
    env.fake.clear_requests()
    replies = []
    threads = [threading.Thread(target=lambda: replies.append(stalled.get("GetUserAssociatedTasks")))
               for _ in range(2)]
    try:
        for t in threads:
            t.start()
        env.fake.wait_for_requests(2 * 17, timeout=15)  # each request: the probe and sixteen searches
        # Another user's tasks resolve meanwhile.
        r = u1.get("GetUserAssociatedTasks")
        assert (r.status, decoded(r)["userDN"]) == (200, U1)
    finally:
        env.fake.clear_script()
        env.fake.close_connections(conn, mode="abort")
        for t in threads:
            t.join()
    assert len(replies) == 2


def test_fake_the_first_failure_is_answered_without_waiting_for_the_rest(env, fake_u1):
    conn, seen = session_connection(env)
    # The other searches of the role phase stay unanswered until the next request arrives.
    release = seen + 6
    env.fake.script({"op": "search", "dn": "", "replies": [{"type": "default"}]},
                    {"op": "search", "dn": "ou=rbs,o=org",
                     "replies": [{"type": "result", "code": 32, "message": "gone"}]},
                    *[{"op": "search", "dn": dn, "replies": [{"type": "default", "hold_until": release}]}
                      for dn in ("o=org", FU, "")])
    r = fake_u1.get("GetUserAssociatedTasks")
    assert (r.status, decoded(r)) == (404, {"code": 32, "message": "gone"})
    # The late results arrive after the answer and are dropped.
    r = fake_u1.get("GetUserAssociatedTasks")
    env.fake.clear_script()
    assert r.status == 200


FUNIT = "ou=unit1,o=org"
FAKE_SPELLINGS = SPELLINGS + ["CN=useradmin", "COMMONNAME=useradmin"]


@pytest.fixture(scope="module")
def fake_race(env, fake):
    env.fake.tree_put(FUNIT, {"objectClass": ["organizationalUnit"], "ou": ["unit1"]})
    for user in ("ru1", "ru2"):
        env.fake.tree_put("cn=%s,o=org" % user, {"objectClass": ["inetOrgPerson"], "cn": [user]})
    return fake


@pytest.mark.parametrize("spelling", FAKE_SPELLINGS)
def test_fake_a_delete_held_between_its_read_and_its_write_is_not_split_by_an_add(env, fake_race, spelling):
    """The delete of ru1 decides that ru1 is the scope object's only member and deletes the object. The
    directory's answer to its read of the scope object is held until the add of ru2 for the same role
    and scope (naming the role another way) has written the scope object, or until the add cannot get
    there: a lock that does not cover both changes lets the add write between the delete's read and its
    delete, and ru2 loses the scope object it was just given. Each row has a role of its own, so a
    failing row leaves nothing behind for the next."""
    collection = "cn=Race%d,o=org" % FAKE_SPELLINGS.index(spelling)
    FR = "cn=UserAdmin," + collection
    FSCOPE = "cn=unit1," + FR
    env.fake.tree_put(collection, {"objectClass": ["rbsCollection2"], "rbsParameters": ["ZintVersion=1.6.0"]})
    env.fake.tree_put(FR, {"objectClass": ["rbsRole2"], "rbsParameters": ["required-version=1.6.0"],
                           "rbsTrusteeOf": ["#3#0"], "rbsMember": ["cn=boss,o=org#0#0"]})

    def body(op, user, role_dn=FR):
        return member_body(op, "cn=%s,o=org" % user, "inetOrgPerson", [role_dn], [rest(FUNIT)])

    r = fake_race.post("editRoleMemberAssociation", body("add", "ru1"))
    assert (r.status, r.body) == ADDED
    env.fake.script({"op": "search", "dn": FSCOPE, "replies": [{"type": "default", "hold": "read"}]})
    replies = {}
    delete = threading.Thread(target=lambda: replies.update(
        delete=fake_race.post("editRoleMemberAssociation", body("delete", "ru1"))))
    add = threading.Thread(target=lambda: replies.update(
        add=fake_race.post("editRoleMemberAssociation", body("add", "ru2", spelling + "," + collection))))
    try:
        delete.start()
        env.fake.wait_held("read", timeout=30)
        mark = len(env.fake.requests())
        add.start()
        # A lock that covers both changes holds the add before its write of the scope object, which then
        # does not come while the delete waits; the bound only ends a correct run's wait (a slow machine
        # can hide a fault here, never fail a correct service).
        env.fake.wait_match({"op": "modify", "dn": FSCOPE}, since=mark, timeout=5)
    finally:
        env.fake.release("read")
        env.fake.clear_script()
        delete.join()
        add.join()
    assert [(k, replies[k].status) for k in ("delete", "add")] == [("delete", 201), ("add", 201)]
    tree = env.fake.tree()
    # The scope object as its add named it (the fake keeps the spelling an entry was added with).
    scopes = [e for dn, e in tree.items()
              if dn.lower().startswith("cn=unit1,") and dn.lower().endswith("," + collection.lower())]
    assert [e["member"] for e in scopes] == [["cn=ru2,o=org"]]
    assert [v.split("#")[0] for v in tree[FR]["rbsMember"]] == ["cn=boss,o=org", "cn=ru2,o=org"]
