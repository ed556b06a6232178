"""The schema resources over real HTTPS: the listings on slapd, and the single reads and the changes of
attribute types, object classes and syntaxes on the fake directory server, which takes schema changes."""
import base64
import json
import re
import subprocess
import urllib.parse

import pytest

from login_env import LoginEnv

FAKE_TREE = "schema-tree"
CN = "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{64} )"
PERSON = "( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) MAY description )"
LONG_OID = "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16"  # its id has 23 digits
# The fake tree's subschema entry, there before the first login reads its syntaxes.
FAKE_SCHEMA = {
    "objectClass": ["top", "subschema"],
    "ldapSyntaxes": ["( 1.3.6.1.4.1.1466.115.121.1.15 X-SKARN_SYNTAX '3' )",
                     "( 1.3.6.1.4.1.1466.115.121.1.27 X-SKARN_SYNTAX '8' )",
                     "( %s X-SKARN_SYNTAX '2' )" % LONG_OID,
                     "( unnumbered X-SKARN_SYNTAX '3' )"],  # filed under the cache's key 0
    "attributeTypes": [CN, "( 1.9.1 NAME 'abc' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )"],
    "objectClasses": ["( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )", PERSON],
}
DIRECTORY_STRING = "1361411466115121115"


def link(tree, kind, name):
    return "/" + urllib.parse.quote("Quellis/v1/%s/schema/%s/%s" % (tree, kind, name), safe="-_.~$&+:=@")


class Client:
    """One logged-in session: its cookie and anti-CSRF token on every request."""

    def __init__(self, env, tree, sid):
        self.env, self.tree, self.sid = env, tree, sid
        self.token = env.csrf(sid, tree=tree)

    def call(self, method, path, body=None, token=True):
        args = ["-X", method]
        if body is not None:
            data = body if isinstance(body, str) else json.dumps(body)
            args += ["-H", "Content-Type: application/json", "--data-binary", data]
        return self.env.request("/Quellis/v1/%s/schema/%s" % (self.tree, path), *args, sid=self.sid,
                                token=self.token if token else None)


def decoded(reply):
    return json.loads(reply.body)


def log_records(env):
    return [json.loads(line) for line in env.root.app_log().splitlines() if line.startswith("{")]


def records_with(env, key, value=None):
    return [r for r in log_records(env) if key in r and (value is None or r[key] == value)]


@pytest.fixture(scope="module")
def env():
    with LoginEnv(console=False) as e:
        e.fakedir_tree(FAKE_TREE.upper())
        e.fake.tree_put("cn=schema", FAKE_SCHEMA)
        yield e


@pytest.fixture(scope="module")
def slapd(env):
    return Client(env, env.tree, env.login(env.user_dn, env.user_password))


@pytest.fixture(scope="module")
def fake(env):
    return Client(env, FAKE_TREE, env.login("uid=boss,o=org", "any", server=env.fake["address"]))


@pytest.fixture
def fake_requests(env):
    """The fake's requests of one test: modifies of cn=schema and searches of it."""
    env.fake.clear_requests()
    env.fake.clear_script()

    def of(op):
        return [q for q in env.fake.requests() if q["op"] == op]
    return of


def subschema_values(env, attribute):
    """The values of cn=schema on slapd, in the order slapd gives them, read by ldapsearch."""
    info = env.slapd.info
    r = subprocess.run(["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H", info["uri"], "-D", info["service_dn"],
                        "-w", info["service_password"], "-b", "cn=schema", "-s", "base", "(objectClass=*)", attribute],
                       capture_output=True, text=True, timeout=60, env=env.slapd.ldap_env())
    assert r.returncode == 0, r.stderr
    values = []
    for line in r.stdout.splitlines():
        name, _, value = line.partition(":")
        if name.lower() != attribute.lower():
            continue
        values.append(base64.b64decode(value[2:]).decode() if value.startswith(":") else value[1:])
    return values


# --- listings on slapd ------------------------------------------------------------------------------------


def test_attribute_listing_gives_every_value_in_order(env, slapd):
    r = slapd.call("GET", "attributes")
    assert r.status == 200, r.body
    assert r.header("Content-Type") == "application/json"
    listed = decoded(r)
    raw = subschema_values(env, "attributeTypes")
    assert len(raw) > 200
    assert [a["oid"] for a in listed] == [v.strip("( ").split()[0] for v in raw]
    (nickname,) = [a for a in listed if a["oid"] == "1.3.6.1.4.1.32473.1.2.11"]
    assert nickname == {"name": [link(env.tree, "attributes", "qtNickname"), link(env.tree, "attributes", "qtAlias")],
                        "oid": "1.3.6.1.4.1.32473.1.2.11", "syntax": link(env.tree, "syntaxes", "13614132473113")}


def test_object_class_listing_has_every_key(env, slapd):
    r = slapd.call("GET", "objectClasses")
    assert r.status == 200, r.body
    listed = decoded(r)
    assert len(listed) == len(subschema_values(env, "objectClasses"))
    for oc in listed:
        assert list(oc) == ["name", "oid", "sup", "kind", "must", "may", "extensions"]
        assert list(oc["extensions"]) == [
            "X-SKARN_NAMING", "X-SKARN_CONTAINMENT", "X-SKARN_NOT_CONTAINER", "X-SKARN_NAME", "X-SKARN_NONREMOVABLE",
            "X-SKARN_ACL_TEMPLATES", "X-SKARN_SPARSE_OPERATIONAL", "X-SKARN_SPARSE_REQUIRED", "X-SKARN_AMBIGUOUS_NAMING",
            "X-SKARN_AMBIGUOUS_CONTAINMENT"]
    (person,) = [oc for oc in listed if oc["oid"] == "2.5.6.6"]
    assert person["kind"] == "STRUCTURAL" and person["sup"] == [link(env.tree, "objectClasses", "top")]
    assert person["must"] == [link(env.tree, "attributes", "sn"), link(env.tree, "attributes", "cn")]
    assert set(person["extensions"].values()) <= {None, ""}


def test_syntax_listing_numbers_the_test_syntaxes(env, slapd):
    r = slapd.call("GET", "syntaxes")
    assert r.status == 200, r.body
    listed = {s["oid"]: s for s in decoded(r)}
    integer = listed["1.3.6.1.4.1.32473.1.1.8"]
    assert integer["id"] == link(env.tree, "syntaxes", "13614132473118")
    assert integer["extensions"] == {"X-SKARN_SYNTAX": "8"}
    assert integer["jsonSchema"]["description"] == "Integer"
    assert listed["1.3.6.1.4.1.32473.1.1.25"]["jsonSchema"]["description"] == "Typed name"
    # slapd's own syntaxes carry no number: each reads as 0, and the listing logs them once, counted.
    own = listed["1.3.6.1.4.1.1466.115.121.1.15"]
    assert own["extensions"] == {"X-SKARN_SYNTAX": "0"} and own["jsonSchema"]["description"] == "Unknown"
    unnumbered = [s for s in listed.values() if s["extensions"]["X-SKARN_SYNTAX"] == "0"]
    counts = [int(m.group(1)) for m in (re.search(r": (\d+) unreadable syntax numbers; the first: error parsing int value:",
                                                  rec["msg"]) for rec in log_records(env)) if m]
    assert counts and max(counts) >= len(unnumbered), counts


def test_single_reads_use_only_a_description_that_names_them(env, slapd):
    # slapd answers these searches with the subschema entry's "objectClass" and "cn" ("schema") only:
    # no value there describes the type or class asked for.
    for path in ("attributes/cn", "attributes/schema", "objectClasses/subschema"):
        r = slapd.call("GET", path)
        assert r.status == 404 and decoded(r)["code"] == 16, (path, r.body)
    r = slapd.call("DELETE", "attributes/schema")
    assert r.status == 404 and decoded(r)["code"] == 16, r.body


# --- the endpoint list and the middleware -----------------------------------------------------------------


def test_endpoint_links_reach_the_schema_resources(env, slapd):
    links = decoded(env.request("/", sid=slapd.sid))
    expected = [("syntaxes", "13614132473118"), ("attributes", "1.3.6.1.4.1.32473.1.2.11"), ("objectClasses", "2.5.6.6")]
    for path, (kind, marker) in zip(links[:3], expected):
        assert path.endswith("%2Fschema%2F" + kind), path
        r = env.request(path, sid=slapd.sid, token=slapd.token)
        assert r.status == 200, (path, r.status, r.body)
        assert marker.encode() in r.body


def test_listing_without_token_ends_the_session(env):
    client = Client(env, env.tree, env.login(env.user_dn, env.user_password))
    r = client.call("GET", "attributes", token=False)
    assert (r.status, r.body) == (403, b'"CSRF Token mismatch"\n')
    # The session is gone: it can no longer be issued a token.
    r = env.request("/Quellis/v1/%s/getanticsrftoken" % env.tree, sid=client.sid)
    assert (r.status, r.body) == (403, b'"Token not found"\n')
    # Without a session cookie the middleware lets it through: the handler finds no session.
    r = env.request("/Quellis/v1/%s/schema/attributes" % env.tree)
    assert r.status == 401 and r.body != b'"CSRF Token mismatch"\n', r.body


# --- attribute types (fake) -------------------------------------------------------------------------------


def test_attribute_read_by_any_of_its_names(env, fake, fake_requests):
    expected = {"name": [link(FAKE_TREE, "attributes", "cn"), link(FAKE_TREE, "attributes", "commonName")],
                "oid": "2.5.4.3", "syntax": link(FAKE_TREE, "syntaxes", DIRECTORY_STRING), "upperlimit": 64}
    for name in ("cn", "COMMONNAME", "2.5.4.3"):
        r = fake.call("GET", "attributes/" + name)
        assert (r.status, decoded(r)) == (200, expected), name
    (search, *_) = fake_requests("search")
    assert (search["base"], search["scope"], search["filter"], search["attributes"]) == (
        "cn=schema", 0, "(attributeTypes=cn)", [])


def test_attribute_not_found(env, fake, fake_requests):
    body = b'{"code":16,"message":"No Such Attribute"}\n'
    before = len(records_with(env, "errorMessage"))
    r = fake.call("GET", "attributes/unknown")
    assert (r.status, r.body) == (404, body)
    (record,) = records_with(env, "errorMessage")[before:]
    assert record["errorMessage"] == {"code": 16, "message": "No Such Attribute"}
    assert (record["treeName"], record["ldapServer"]) == (FAKE_TREE, env.fake["address"])

    env.fake.script({"op": "search", "dn": "cn=schema",
                     "replies": [{"type": "entry", "dn": "cn=schema", "attributes": []}, {"code": 0}]})
    r = fake.call("GET", "attributes")
    assert (r.status, r.body) == (404, body)
    assert len(records_with(env, "errorMessage")) == before + 2


@pytest.mark.parametrize("name,sent", [
    ("ab*", r"(attributeTypes=ab\2a)"),
    ("c(n)", r"(attributeTypes=c\28n\29)"),
    ("*", r"(attributeTypes=\2a)"),
])
def test_attribute_name_reaches_the_filter_escaped(env, fake, fake_requests, name, sent):
    r = fake.call("GET", "attributes/" + urllib.parse.quote(name))
    assert r.status == 404, r.body
    (search,) = fake_requests("search")
    assert search["filter"] == sent


def test_attribute_added_converts_at_once(env, fake, fake_requests):
    before = len(records_with(env, "successMessage"))
    r = fake.call("POST", "attributes", {"oid": "1.2.3.4", "name": ["x"], "syntax": DIRECTORY_STRING,
                                         "upperlimit": 64, "flags": ["SINGLE-VALUE"]})
    assert (r.status, r.body) == (201, b'{"code":0,"message":"Creation Success"}\n')
    (modify,) = fake_requests("modify")
    assert modify["dn"] == "cn=schema"
    assert modify["changes"] == [{"operation": 0, "type": "attributeTypes", "values": [
        "( 1.2.3.4 NAME 'x' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{64} SINGLE-VALUE )"]}]
    (record,) = records_with(env, "successMessage")[before:]
    assert record["successMessage"] == {"code": 0, "message": "Creation Success"}
    assert (record["treeName"], record["ldapServer"]) == (FAKE_TREE, env.fake["address"])

    r = env.request("/Quellis/v1/%s/o=org" % FAKE_TREE, "-X", "PATCH", "-H", "Content-Type: application/json",
                    "--data-binary", json.dumps([{"op": "replace", "path": "x", "value": ["a", "b"]}]),
                    sid=fake.sid, token=fake.token)
    assert (r.status, r.body) == (400, b'"attribute is single valued"\n')


def patch_two_values(env, fake, name):
    return env.request("/Quellis/v1/%s/o=org" % FAKE_TREE, "-X", "PATCH", "-H", "Content-Type: application/json",
                       "--data-binary", json.dumps([{"op": "replace", "path": name, "value": ["a", "b"]}]),
                       sid=fake.sid, token=fake.token)


def test_attribute_cache_unchanged_by_a_later_flag_or_a_refused_add(env, fake, fake_requests):
    r = fake.call("POST", "attributes", {"oid": "1.2.3.5", "name": ["y"], "flags": ["NO-USER-MODIFICATION", "SINGLE-VALUE"]})
    assert r.status == 201, r.body
    assert fake_requests("modify")[0]["changes"][0]["values"] == ["( 1.2.3.5 NAME 'y' NO-USER-MODIFICATION SINGLE-VALUE )"]
    assert patch_two_values(env, fake, "y").status == 204

    env.fake.script({"op": "modify", "dn": "cn=schema", "replies": [{"code": 21, "message": "invalid per syntax"}]})
    r = fake.call("POST", "attributes", {"oid": "1.2.3.6", "name": ["z"], "flags": ["SINGLE-VALUE"]})
    assert (r.status, decoded(r)) == (400, {"code": 21, "message": "invalid per syntax"})
    assert patch_two_values(env, fake, "z").status == 204


def test_attribute_with_parentheses_in_its_text_is_stored_and_read_back(env, fake, fake_requests):
    r = fake.call("POST", "attributes", {"oid": "1.2.3.8", "name": ["paren"], "desc": "x) NAME (member) (y",
                                         "flags": ["SINGLE-VALUE"], "extensions": {"X-ORIGIN": "one (unpaired"}})
    assert r.status == 201, r.body
    assert fake_requests("modify")[0]["changes"][0]["values"] == [
        "( 1.2.3.8 NAME 'paren' DESC 'x) NAME (member) (y' SINGLE-VALUE X-ORIGIN 'one (unpaired' )"]
    # In the cache at once, as one single-valued type; no other name taken from its text.
    assert patch_two_values(env, fake, "paren").status == 400
    assert patch_two_values(env, fake, "member").status == 204


@pytest.mark.parametrize("body", [
    "",
    "[1]",
    '{"oid": 5}',
    '{"oid": "1.2", "upperlimit": "64"}',
    # parts that would change the description's structure
    '{"oid": "1.2.3.7", "name": ["w"], "desc": "it\'s"}',
    '{"oid": "1.2.3.7 NAME \'v\'", "name": ["w"]}',
    # what would not read back as it was given
    '{"oid": "1.2.3.7", "name": ["w"], "desc": "a\\\\27b"}',
    '{"oid": "1.9.9.6", "name": ["flagged"], "flags": ["NAME", "member"]}',
    '{"oid": "1.9.9.6", "name": ["flagged"], "extensions": {"SINGLE-VALUE": "x"}}',
    '{"oid": "1.9.9.6", "name": ["flagged"], "extensions": {"X-OK": true, "NAME": 1}}',
    '{"oid": "1.9.9.7", "name": ["s"], "syntax": "999", "upperlimit": 5}',
])
def test_attribute_body_refused_without_a_word(env, fake, fake_requests, body):
    errors = len(records_with(env, "errorMessage"))
    r = fake.call("POST", "attributes", body)
    assert (r.status, r.body) == (400, b"")
    assert fake_requests("modify") == []
    assert len(records_with(env, "errorMessage")) == errors


def test_attribute_delete(env, fake, fake_requests):
    description = "( 1.9.9 NAME 'gone'  DESC 'as  stored' )"
    env.fake.tree_put("cn=schema", dict(FAKE_SCHEMA, attributeTypes=FAKE_SCHEMA["attributeTypes"] + [description]))
    before = len(records_with(env, "successMessage"))
    r = fake.call("DELETE", "attributes/gone")
    assert (r.status, r.body) == (204, b"")
    (modify,) = fake_requests("modify")
    assert modify["changes"] == [{"operation": 1, "type": "attributeTypes", "values": [description]}]
    (record,) = records_with(env, "successMessage")[before:]
    assert record["successMessage"] == {"code": 0, "message": "Deletion Success"}
    r = fake.call("DELETE", "attributes/gone")
    assert (r.status, decoded(r)) == (404, {"code": 16, "message": "No Such Attribute"})


# --- object classes (fake) --------------------------------------------------------------------------------


def test_object_class_not_found(env, fake, fake_requests):
    body = b'{"code":16,"message":"No Such ObjectClass"}\n'
    before = len(records_with(env, "errorMessage"))
    r = fake.call("GET", "objectClasses/unknown")
    assert (r.status, r.body) == (404, body)
    assert len(records_with(env, "errorMessage")) == before + 1

    env.fake.script({"op": "search", "dn": "cn=schema",
                     "replies": [{"type": "entry", "dn": "cn=schema", "attributes": []}, {"code": 0}]})
    r = fake.call("GET", "objectClasses")
    assert (r.status, r.body) == (404, body)
    assert len(records_with(env, "errorMessage")) == before + 1

    r = fake.call("DELETE", "objectClasses/unknown")
    assert (r.status, decoded(r)) == (404, {"code": 16, "message": "No Such Attribute"})
    assert fake_requests("modify") == []


def test_object_class_read(env, fake):
    r = fake.call("GET", "objectClasses/Person")
    assert r.status == 200, r.body
    person = decoded(r)
    assert (person["oid"], person["kind"], person["may"]) == ("2.5.6.6", "STRUCTURAL",
                                                              [link(FAKE_TREE, "attributes", "description")])


EXAMPLE = {"oid": "1.2.3", "name": ["x"], "kind": "STRUCTURAL", "must": ["cn"], "may": ["a", "b"],
           "extensions": {"X-SKARN_NAMING": ["cn"], "X-SKARN_CONTAINMENT": ["o", "ou"], "X-SKARN_NOT_CONTAINER": "1"}}


@pytest.mark.parametrize("body,description", [
    (EXAMPLE, "( 1.2.3 NAME 'x' SUP Top STRUCTURAL MUST cn MAY ( a $ b ) X-SKARN_NAMING 'cn' "
              "X-SKARN_CONTAINMENT ( 'o' 'ou' ) X-SKARN_NOT_CONTAINER '1' )"),
    ({"oid": "1.2.4", "name": ["a", "b"], "sup": ["top"], "extensions": {"X-SKARN_NOT_CONTAINER": "true"}},
     "( 1.2.4 NAME ( 'a' 'b' ) SUP top )"),
    ({"oid": "1.2.5", "extensions": {"X-SKARN_ACL_TEMPLATES": [
        {"privileges": {"read": True, "compare": True}, "scope": "entry",
         "trusteeDN": "/Quellis%2Fv1%2F" + FAKE_TREE + "%2Fo=org%2Fcn=admin", "attribute": "cn"}]}},
     "( 1.2.5 SUP Top X-SKARN_ACL_TEMPLATES '3#entry#cn=admin,o=org#cn' )"),
])
def test_object_class_added(env, fake, fake_requests, body, description):
    r = fake.call("POST", "objectClasses", body)
    assert (r.status, r.body) == (201, b'{"code":0,"message":"Creation Success"}\n')
    assert r.header("Content-Type") == "application/json"
    (modify,) = fake_requests("modify")
    assert modify["changes"] == [{"operation": 0, "type": "objectClasses", "values": [description]}]


def test_object_class_replaced_in_one_modify(env, fake, fake_requests):
    env.fake.tree_put("cn=schema", dict(FAKE_SCHEMA, objectClasses=FAKE_SCHEMA["objectClasses"] + [
        "( 1.7.7 NAME 'old' SUP top AUXILIARY )"]))
    mark = len(log_records(env))
    replaced = "( 1.7.7 NAME 'new' SUP Top AUXILIARY MAY cn )"
    r = fake.call("PUT", "objectClasses", {"oid": "1.7.7", "name": ["new"], "kind": "AUXILIARY", "may": ["cn"]})
    assert (r.status, r.body) == (201, b'{"code":0,"message":"Creation Success"}\n')
    (modify,) = fake_requests("modify")
    assert modify["changes"] == [{"operation": 1, "type": "objectClasses", "values": ["( 1.7.7 )"]},
                                 {"operation": 0, "type": "objectClasses", "values": [replaced]}]
    infos = [rec["msg"] for rec in log_records(env)[mark:] if rec["level"] == "info" and rec.get("treeName") == FAKE_TREE]
    assert infos[:2] == [replaced, "formattedObjectClassString: "]
    classes = env.fake.tree()["cn=schema"]["objectClasses"]
    assert replaced in classes and not [c for c in classes if "'old'" in c]

    # A class the server does not know: the directory's error, and nothing added.
    r = fake.call("PUT", "objectClasses", {"oid": "1.7.8", "name": ["never"]})
    assert r.status == 404 and decoded(r)["code"] == 16, r.body
    assert env.fake.tree()["cn=schema"]["objectClasses"] == classes


def test_object_class_delete(env, fake, fake_requests):
    description = "( 1.7.9 NAME 'doomed'  SUP top )"
    env.fake.tree_put("cn=schema", dict(FAKE_SCHEMA, objectClasses=FAKE_SCHEMA["objectClasses"] + [description]))
    before = len(records_with(env, "successMessage"))
    r = fake.call("DELETE", "objectClasses/doomed")
    assert (r.status, r.body) == (204, b"")
    (modify,) = fake_requests("modify")
    assert modify["changes"] == [{"operation": 1, "type": "objectClasses", "values": [description]}]
    assert len(records_with(env, "successMessage")) == before


# --- syntaxes (fake) ------------------------------------------------------------------------------------


def test_syntax_read(env, fake, fake_requests):
    r = fake.call("GET", "syntaxes/1361411466115121127")
    assert r.status == 200, r.body
    syntax = decoded(r)
    own = "/Quellis%2Fv1%2F" + FAKE_TREE + "%2Fschema%2Fsyntaxes%2F1361411466115121127"
    assert syntax["id"] == own and syntax["oid"] == "1.3.6.1.4.1.1466.115.121.1.27"
    assert syntax["extensions"] == {"X-SKARN_SYNTAX": "8"}
    assert syntax["jsonSchema"]["description"] == "Integer" and syntax["jsonSchema"]["id"] == own
    (search,) = fake_requests("search")
    assert search["filter"] == "(ldapSyntaxes=1.3.6.1.4.1.1466.115.121.1.27)"

    # An id too long for the cache's keys is found by its text, as the listing shows it.
    long_id = LONG_OID.replace(".", "")
    r = fake.call("GET", "syntaxes/" + long_id)
    assert r.status == 200 and decoded(r)["oid"] == LONG_OID, r.body
    assert link(FAKE_TREE, "syntaxes", long_id) in [s["id"] for s in decoded(fake.call("GET", "syntaxes"))]


@pytest.mark.parametrize("syntax_id", ["999", "abc", "0", "1361411466115121127x"])
def test_syntax_not_found(env, fake, syntax_id):
    before = len(records_with(env, "errorMessage"))
    r = fake.call("GET", "syntaxes/" + syntax_id)
    assert (r.status, r.body) == (404, b'{"code":32,"message":"No Such Object"}\n')
    (record,) = records_with(env, "errorMessage")[before:]
    assert record["errorMessage"] == {"code": 32, "message": "No Such Object"}


def test_syntax_listing_without_values_is_null(env, fake):
    env.fake.script({"op": "search", "dn": "cn=schema",
                     "replies": [{"type": "entry", "dn": "cn=schema", "attributes": []}, {"code": 0}]})
    r = fake.call("GET", "syntaxes")
    assert (r.status, r.body) == (200, b"null\n")
