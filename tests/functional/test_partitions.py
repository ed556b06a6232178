"""Partition and replica resources, effective privileges and the Quandle trigger over real HTTPS against
the fake directory server: what each route sends (operation, request value, controls), how bodies are
decoded, what the replies become, and how directory failures are answered."""
import json

import pytest

from login_env import LoginEnv

OID = "2.16.840.1.113719.1.27.100."
PROXIED_AUTH = "2.16.840.1.113730.3.4.18"
TREE = "mytree"


@pytest.fixture(scope="module")
def env():
    with LoginEnv(console=False, fake_configured=True) as e:
        yield e


def tlvs(value):
    """The elements one after the other in `value`, as (tag, content bytes)."""
    out, pos = [], 0
    while pos < len(value):
        tag, length, pos = value[pos], value[pos + 1], pos + 2
        if length & 0x80:
            n = length & 0x7F
            length, pos = int.from_bytes(value[pos:pos + n], "big"), pos + n
        out.append((tag, value[pos:pos + length]))
        pos += length
    return out


def seq84(content):
    return b"\x30\x84" + len(content).to_bytes(4, "big") + content


def seq(content):
    return bytes([0x30, len(content)]) + content


def octets(text):
    b = text.encode()
    return bytes([0x04, len(b)]) + b


def rights(values):
    """An effective-privileges reply value: the count at octet 14, right i at octet 29 + 9i."""
    return bytes(14) + bytes([len(values)]) + bytes(6) + b"".join(bytes(8) + bytes([r]) for r in values)


class Admin:
    """A simple-login session on the fake directory server under the tree "MyTree"."""

    def __init__(self, env):
        self.env = env
        env.fakedir_tree("MyTree")
        env.fake.tree_put("uid=admin,o=org", {"objectClass": ["person"], "uid": ["admin"]})
        self.sid = env.login("uid=admin,o=org", "any", server=env.fake["address"])
        self.token = env.csrf(self.sid, tree=TREE)

    def call(self, method, path, body=None, reply=None):
        """Sends `method` on /Quellis/v1/mytree/`path`; `reply` scripts the next extended reply (a dict of
        reply fields, or bytes of its value). Gives the answer and the extended requests received."""
        fake = self.env.fake
        fake.clear_script()
        fake.clear_requests()
        if reply is not None:
            fields = {"value_hex": reply.hex()} if isinstance(reply, bytes) else reply
            fake.script({"op": "extended", "replies": [{"type": "extended", **fields}]})
        url = "/Quellis/v1/%s/%s" % (TREE, path)
        if body is None:
            r = self.env.request(url, "-X", method, sid=self.sid, token=self.token)
        else:
            data = body if isinstance(body, str) else json.dumps(body)
            r = self.env.request(url, "-X", method, "-H", "Content-Type: application/json", "--data-binary", data,
                                 sid=self.sid, token=self.token)
        return r, [q for q in fake.requests() if q.get("op") == "extended"]


@pytest.fixture(scope="module")
def admin(env):
    return Admin(env)


def sent(requests):
    """The one extended request: (OID suffix, elements of its value)."""
    assert len(requests) == 1, requests
    q = requests[0]
    assert q["oid"].startswith(OID), q
    return q["oid"][len(OID):], tlvs(bytes.fromhex(q.get("value_hex", "")))


# --- partitions and replicas -------------------------------------------------------------------------


def test_split_partition_at_the_path_dn(admin):
    r, reqs = admin.call("POST", "o=org/ou=sales/splitPartition", {"flags": 0})
    assert (r.status, r.body) == (200, b"")
    assert r.header("Content-Type") == "application/json"
    assert reqs[0]["oid"] == OID + "3"
    assert bytes.fromhex(reqs[0]["value_hex"]) == b"\x02\x01\x00\x04\x0eou=sales,o=org"


# Each POST resource: path, body, the operation and the elements it sends. DN keys of the body never
# name the partition: the path does, and a route without a DN sends the root partition's empty DN.
POSTS = [
    ("o=org/ou=a/mergePartitions", {"dn": "o=x", "flags": 3}, "5", [(0x04, b"\x03"), (0x04, b"ou=a,o=org")]),
    ("addReplica", {"DN": "o=x", "serverDN": "cn=server1,o=org", "replicaType": "READ-WRITE", "flags": 1}, "7",
     [(0x02, b"\x01"), (0x02, b"\x01"), (0x04, b"cn=server1,o=org"), (0x04, b"")]),
    ("o=org/addReplica", {"serverDN": "cn=s,o=org", "unknown": [1]}, "7",
     [(0x02, b"\x00"), (0x02, b"\x00"), (0x04, b"cn=s,o=org"), (0x04, b"o=org")]),
    ("o=org/removeReplica", {"DN": "o=x", "serverDN": "cn=s,o=org", "flags": 2}, "11",
     [(0x02, b"\x02"), (0x04, b"cn=s,o=org"), (0x04, b"o=org")]),
    ("removeReplica", {"serverDN": "cn=s,o=org"}, "11", [(0x02, b"\x00"), (0x04, b"cn=s,o=org"), (0x04, b"")]),
    ("o=org/changeReplica", {"dn": "o=x", "replicatype": "sparse-read", "serverDN": "cn=s,o=org"}, "15",
     [(0x04, b"\x00"), (0x04, b"\x05"), (0x04, b"cn=s,o=org"), (0x04, b"o=org")]),
    ("changeReplica", {"flags": 1, "replicaType": "READ-ONLY"}, "15", [(0x04, b"\x01"), (0x04, b"\x02"), (0x04, b"")]),
    ("o=org/cn=server1/setReplicaFilter",
     {"ServerDN": "cn=other,o=org", "ClassFilters": [{"ClassName": "person", "Attributes": ["cn", "sn"]}],
      "Controls": []}, "35",
     [(0x04, b"cn=server1,o=org"), (0x30, seq(octets("person") + seq(octets("cn") + octets("sn"))))]),
    ("o=org/cn=server1/setReplicaFilter", {"Controls": None}, "35", [(0x04, b"cn=server1,o=org"), (0x30, b"")]),
]


@pytest.mark.parametrize("path,body,oid,elements", POSTS)
def test_post_resources_send_the_path_dn(admin, path, body, oid, elements):
    r, reqs = admin.call("POST", path, body)
    assert (r.status, r.body) == (200, b"")
    assert sent(reqs) == (oid, elements)


@pytest.mark.parametrize("name,number", [
    ("read-only", 2), ("Sparse-Read", 5), ("SUBREF", 0), ("", 0), ("master", 0), ("Read-Write", 1),
    ("sparse-write", 4), ("READ_ONLY", 0),
])
def test_replica_type_names(admin, name, number):
    for path, key in (("o=org/addReplica", "replicaType"), ("o=org/changeReplica", "replicatype")):
        r, reqs = admin.call("POST", path, {key: name, "serverDN": "cn=s,o=org"})
        assert r.status == 200, r.body
        assert int.from_bytes(sent(reqs)[1][1][1], "big") == number, path


@pytest.mark.parametrize("path,body", [
    ("o=org/splitPartition", '{"flags":"1"}'),
    ("o=org/mergePartitions", '{"flags":1.5}'),
    ("addReplica", ""),
    ("o=org/removeReplica", "["),
    ("o=org/changeReplica", '{"replicatype":2}'),
    ("getReplicaInfo", '{"serverDN":["a"]}'),
    ("o=org/cn=s/setReplicaFilter", '{"Controls":[{}]}'),
    ("o=org/cn=s/setReplicaFilter", '{"Controls":{}}'),
    ("o=org/cn=s/setReplicaFilter", '{"ClassFilters":[{"Attributes":"cn"}]}'),
])
def test_undecodable_bodies_send_nothing(admin, path, body):
    r, reqs = admin.call("POST", path, body)
    assert (r.status, r.body) == (400, b"")
    assert reqs == []


def test_replica_info(admin):
    info = bytes.fromhex("020105040131 0201ff 020100 020107 04036f3d78 040104 020100".replace(" ", ""))
    r, reqs = admin.call("POST", "o=org/getReplicaInfo", {"DN": "o=x", "serverDN": "cn=s,o=org"}, reply=info)
    assert (r.status, r.body) == (200, b'{"PartitionID":5,"ReplicaState":"Split","ModificationTime":255,"PurgeTime":0,'
                                       b'"LocalPartitionID":7,"PartitionDN":"o=x","ReplicaType":"SPARSE-WRITE",'
                                       b'"Flags":0}\n')
    assert sent(reqs) == ("17", [(0x04, b"cn=s,o=org"), (0x04, b"o=org")])


@pytest.mark.parametrize("reply,answer", [
    (seq84(octets("") + octets("o=acme")), b'["[Root] ","o=acme"]\n'),
    (seq84(b""), b"[]\n"),
])
def test_list_replicas(admin, reply, answer):
    r, reqs = admin.call("GET", "o=org/cn=server1/listReplicas", reply=reply)
    assert (r.status, r.body) == (200, answer)
    assert sent(reqs) == ("19", [(0x04, b"cn=server1,o=org")])


@pytest.mark.parametrize("reply,answer", [
    ({}, b'{"AllFilterResponse":null}\n'),
    (seq84(b""), b'{"AllFilterResponse":null}\n'),
    (seq84(seq84(octets("person") + seq84(octets("cn") + octets("sn"))) + seq84(octets("device") + seq84(b""))),
     b'{"AllFilterResponse":[{"ClassName":"person","Attributes":["cn","sn"]},'
     b'{"ClassName":"device","Attributes":null}]}\n'),
])
def test_replica_filter(admin, reply, answer):
    r, reqs = admin.call("GET", "o=org/cn=server1/getReplicaFilter", reply=reply)
    assert (r.status, r.body) == (200, answer)
    assert sent(reqs) == ("37", [(0x04, b"cn=server1,o=org")])


@pytest.mark.parametrize("method,path,body", [
    ("POST", "o=org/splitPartition", {}),
    ("POST", "getReplicaInfo", {}),
    ("GET", "o=org/cn=s/listReplicas", None),
    ("GET", "o=org/cn=s/getReplicaFilter", None),
    ("POST", "o=org/cn=s/setReplicaFilter", {}),
    ("POST", "o=org/cn=u1/privileges", {"trusteeDN": "cn=a", "attributes": ["cn"]}),
    ("POST", "o=org/cn=s/triggerQuandle", None),
])
@pytest.mark.parametrize("code,status", [(32, 404), (50, 403)])
def test_directory_failures(admin, method, path, body, code, status):
    r, _ = admin.call(method, path, body, reply={"code": code, "message": "refused", "matched_dn": "o=org"})
    assert (r.status, r.body) == (status, b'{"code":%d,"message":"refused","matchedDN":"o=org"}\n' % code)


# --- effective privileges and the trigger -------------------------------------------------------------

ENTRY_AND_CN = (b'[{"attribute":"[Entry Rights]","privileges":{"browse":true,"create":true,"delete":true,'
                b'"rename":true,"supervisor":true,"inheritACL":false,"entryRBS":false}},'
                b'{"attribute":"cn","privileges":{"compare":true,"read":true,"write":false,"self":false,'
                b'"supervisor":true,"inheritACL":false,"attrRBS":false}}]\n')


@pytest.mark.parametrize("trustee,dn", [
    ("/Quellis/v1/mytree/o=org/cn=admin", b"cn=admin,o=org"),
    ("/Quellis%2Fv1%2Fmytree%2Fo=org%2Fcn=admin", b"cn=admin,o=org"),
    ("o=org/cn=admin", b"cn=admin,o=org"),
    ("cn=admin,o=org", b"cn=admin,o=org"),
    ("/Quellis/v1/MyTree/o=org/cn=admin", b"cn=admin,o=org,MyTree,v1,Quellis"),
])
def test_privileges_of_a_trustee(admin, trustee, dn):
    r, reqs = admin.call("POST", "o=org/ou=staff/cn=u1/privileges",
                         {"trusteeDN": trustee, "attributes": ["[Entry Rights]", "cn"], "extra": 1},
                         reply=rights([0x1F, 0x23]))
    assert (r.status, r.body) == (200, ENTRY_AND_CN)
    assert sent(reqs) == ("103", [(0x04, dn), (0x04, b"cn=u1,ou=staff,o=org"),
                                  (0x30, octets("[Entry Rights]") + octets("cn"))])


def test_entry_rights_name_is_case_sensitive_and_the_tree_route_names_no_entry(admin):
    r, reqs = admin.call("POST", "privileges", {"trusteeDN": "cn=a,o=org", "attributes": ["[entry rights]"]},
                         reply=rights([0x1F]))
    assert (r.status, r.body) == (200, b'[{"attribute":"[entry rights]","privileges":{"compare":true,"read":true,'
                                       b'"write":true,"self":true,"supervisor":false,"inheritACL":false,'
                                       b'"attrRBS":false}}]\n')
    assert sent(reqs)[1][:2] == [(0x04, b"cn=a,o=org"), (0x04, b"")]


@pytest.mark.parametrize("body", ["[", "", '{"attributes":"cn"}', '{"trusteeDN":1}'])
def test_undecodable_privilege_bodies(admin, body):
    r, reqs = admin.call("POST", "o=org/privileges", body)
    assert (r.status, r.body) == (400, b"")
    assert reqs == []


def test_trigger_quandle_ignores_the_body(admin):
    r, reqs = admin.call("POST", "o=org/cn=server1/triggerQuandle", "not json")
    assert (r.status, r.body) == (200, b"")
    assert sent(reqs) == ("49", [(0x04, b"cn=server1,o=org")])


@pytest.mark.parametrize("method,path", [
    ("GET", "o=org/cn=u1/privileges"), ("GET", "o=org/cn=s/triggerQuandle"), ("GET", "o=org/splitPartition"),
    ("GET", "addReplica"), ("POST", "o=org/cn=s/listReplicas"), ("PUT", "o=org/changeReplica"),
])
def test_other_methods_reach_the_entry_routes(admin, method, path):
    r, reqs = admin.call(method, path)
    assert (r.status, r.body) == (405, b"")
    assert reqs == []


# --- the prologue --------------------------------------------------------------------------------------


def test_no_session_and_other_tree(env, admin):
    r = env.request("/Quellis/v1/%s/o=org/splitPartition" % TREE, "-X", "POST", "-H", "Content-Type: application/json",
                    "--data-binary", "{}", origin=False)
    assert (r.status, r.body) == (401, b'"Token not found"\n')
    r = env.request("/Quellis/v1/othertree/o=org/cn=s/listReplicas", sid=admin.sid, token=admin.token)
    assert (r.status, r.body) == (400, b'"Treename mismatch"\n')


def test_proxied_authorization_for_a_token_session(env):
    user = "uid=bearer,o=org"
    env.oauth.add_token("tok-parts", user, scope="quellis" + env.tree, lifetime_s=600)
    env.fake.clear_script()
    env.fake.clear_requests()
    r = env.request("/Quellis/v1/%s/o=org/cn=s/triggerQuandle" % env.tree, "-X", "POST",
                    "-H", "Authorization: Bearer tok-parts", origin=False)
    assert r.status == 200, r.body
    (q,) = [q for q in env.fake.requests() if q.get("oid") == OID + "49"]
    assert [(c["type"], c["critical"]) for c in q["controls"]] == [(PROXIED_AUTH, True)]
    assert bytes.fromhex(q["controls"][0]["value_hex"]) == b"dn:" + user.encode()
