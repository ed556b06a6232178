"""The CA configuration, the CRL listing, the trusted roots and the Tolm certificates over real HTTPS
against the fake directory server: what each reads of the tree, what it sends, and how it answers."""
import base64
import json

import pytest

from login_env import LoginEnv

OID = "2.16.840.1.113719.1.27.100."
CA_OID, TRUSTED_OID, PRIVILEGES_OID = OID + "109", OID + "111", OID + "103"
INTERNAL = b'{"message":"PKI Internal error"}\n'
CA_FILTER = "(objectclass=skarnPKICertificateAuthority)"
INTEGER = "1.3.6.1.4.1.1466.115.121.1.27"
# What the tree's first login reads of the schema: both CA attributes single-valued integers.
SCHEMA = {
    "objectClass": ["top", "subschema"],
    "ldapSyntaxes": ["( 1.3.6.1.4.1.1466.115.121.1.15 X-SKARN_SYNTAX '3' )",
                     "( %s X-SKARN_SYNTAX '8' )" % INTEGER],
    "attributeTypes": ["( 2.5.4.3 NAME 'cn' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
                       "( 9.9.1 NAME 'skarnpkiSecurityRightsLevel' SYNTAX %s SINGLE-VALUE )" % INTEGER,
                       "( 9.9.2 NAME 'skarnPKISuiteBMode' SYNTAX %s SINGLE-VALUE )" % INTEGER],
    "objectClasses": ["( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )"],
}


@pytest.fixture(scope="module")
def env():
    with LoginEnv(console=False, fake_configured=True) as e:
        e.fake.tree_put("cn=schema", SCHEMA)
        yield e


def tlvs(data):
    """The top-level BER elements of `data` as (tag, content) pairs."""
    out, pos = [], 0
    while pos < len(data):
        tag, length, pos = data[pos], data[pos + 1], pos + 2
        if length & 0x80:
            n = length & 0x7F
            length, pos = int.from_bytes(data[pos:pos + n], "big"), pos + n
        out.append((tag, data[pos:pos + length]))
        pos += length
    return out


def rights(values):
    """An effective-privileges reply value: the count at octet 14, the rights of name i at 29 + 9i."""
    v = bytearray(14) + bytes([len(values)]) + bytearray(6)
    for r in values:
        v += bytearray(8) + bytes([r])
    return v.hex()


class Admin:
    """A simple-login session on the fake directory server, under a tree of its own."""

    def __init__(self, env, tree):
        self.env, self.tree = env, tree.lower()
        env.fakedir_tree(tree)
        self.dn = "uid=pkiadmin,o=org"
        env.fake.tree_put(self.dn, {"objectClass": ["person"], "uid": ["pkiadmin"]})
        self.sid = env.login(self.dn, "any", server=env.fake["address"])
        self.token = env.csrf(self.sid, tree=self.tree)
        self.added = []

    def put(self, dn, attributes):
        self.env.fake.tree_put(dn, attributes)
        self.added.append(dn)

    def clean(self):
        for dn in self.added:
            self.env.fake.tree_delete(dn)
        self.added = []
        self.env.fake.clear_script()

    def post(self, path, body="{}", script=()):
        """POSTs `body` to .../<tree>/<path> after `script`; the answer and the requests received."""
        fake = self.env.fake
        fake.clear_script()
        if script:
            fake.script(*script)
        fake.clear_requests()
        r = self.env.post_json("/Quellis/v1/%s/%s" % (self.tree, path), body, sid=self.sid, token=self.token)
        return r, fake.requests()


def extended(requests, oid):
    return [q for q in requests if q.get("op") == "extended" and q.get("oid") == oid]


def sent(requests, oid):
    """The one certificate request of `oid`: (verb, payload)."""
    mine = extended(requests, oid)
    assert len(mine) == 1, requests
    return tuple(v.decode() for _, v in tlvs(bytes.fromhex(mine[0]["value_hex"])))


def reply(oid, value=None):
    r = {"type": "extended"}
    if value is not None:
        r["value"] = value
    return {"op": "extended", "oid": oid, "replies": [r]}


def privileges(values):
    return {"op": "extended", "oid": PRIVILEGES_OID, "replies": [{"type": "extended", "value_hex": rights(values)}]}


SUPERVISOR = 0x20  # of an attribute


@pytest.fixture(scope="module")
def admin(env):
    return Admin(env, "Pki-Admin-Tree")


@pytest.fixture
def tree(admin):
    yield admin
    admin.clean()


def ca(tree, name, **attributes):
    dn = "cn=%s,o=org" % name
    tree.put(dn, {"objectClass": ["skarnPKICertificateAuthority"], "cn": [name], "entryDN": [dn], **attributes})
    return dn


# --- CA configuration ---------------------------------------------------------------------------------

FLAGS = ["requireReadRights", "requireWriteRights", "enableServerSelfProvisioning", "enableUserSelfProvisioning",
         "forceHealthCheck", "allowUserToIssueEmergencyCRL", "enableSuiteBMode", "isEnabled"]


def config(*true):
    return ('{%s}' % ",".join('"%s":%s' % (f, "true" if f in true else "false") for f in FLAGS)).encode() + b"\n"


@pytest.mark.parametrize("body", ["{}", "not json", ""])
def test_ca_configuration_reads_the_ca_object_whatever_the_body(tree, body):
    ca(tree, "ca1", skarnpkiSecurityRightsLevel=["37"], skarnPKISuiteBMode=["1"])
    r, reqs = tree.post("pki/certificateAuthority/getCAConfiguration", body)
    assert (r.status, r.body) == (200, config("requireReadRights", "enableServerSelfProvisioning",
                                              "forceHealthCheck", "enableSuiteBMode", "isEnabled"))
    search = [q for q in reqs if q.get("op") == "search"]
    assert [(q["base"], q["scope"], q["deref"], q["filter"], q["attributes"]) for q in search] == [
        ("", 2, 0, CA_FILTER, ["skarnpkiSecurityRightsLevel", "skarnPKISuiteBMode"])]


def test_ca_configuration_without_a_ca(tree):
    r, _ = tree.post("pki/certificateAuthority/getCAConfiguration")
    assert (r.status, r.body) == (200, b'{"code":-601,"message":"No Such Entry"}\n')


def test_ca_configuration_of_an_entry_without_attributes_ends_the_answer(tree):
    tree.put("cn=bare,o=org", {"objectClass": ["skarnPKICertificateAuthority"]})
    ca(tree, "later", skarnpkiSecurityRightsLevel=["63"], skarnPKISuiteBMode=["1"])
    r, _ = tree.post("pki/certificateAuthority/getCAConfiguration")
    assert (r.status, r.body) == (200, config("isEnabled"))


@pytest.mark.parametrize("attributes,script,expect", [
    # Suite B without a rights level: the flags stay false, "isEnabled" is the admin check's answer.
    ({"skarnPKISuiteBMode": ["1"]}, [], config()),
    ({"skarnPKISuiteBMode": ["1"]}, [privileges([SUPERVISOR, SUPERVISOR])], config("isEnabled")),
    ({"skarnPKISuiteBMode": ["1"]}, [privileges([SUPERVISOR, 0])], config()),
    # A rights level without Suite B, or with one that is not a whole number: Suite B off.
    ({"skarnpkiSecurityRightsLevel": ["2"]}, [], config("requireWriteRights", "isEnabled")),
    ({"skarnpkiSecurityRightsLevel": ["0"], "skarnPKISuiteBMode": ["on"]}, [], config("isEnabled")),
    # A rights level that is not a whole number counts as absent.
    ({"skarnpkiSecurityRightsLevel": ["high"], "skarnPKISuiteBMode": ["1"]}, [], config()),
])
def test_ca_configuration_of_partial_entries(tree, attributes, script, expect):
    ca(tree, "ca1", **attributes)
    r, _ = tree.post("pki/certificateAuthority/getCAConfiguration", script=script)
    assert (r.status, r.body) == (200, expect)


def test_ca_configuration_writes_one_object_per_ca_and_carries_flags_over(tree):
    ca(tree, "ca1", skarnpkiSecurityRightsLevel=["9"], skarnPKISuiteBMode=["1"])
    ca(tree, "ca2", skarnPKISuiteBMode=["0"])
    r, _ = tree.post("pki/certificateAuthority/getCAConfiguration")
    first = config("requireReadRights", "enableUserSelfProvisioning", "enableSuiteBMode", "isEnabled")
    assert (r.status, r.body) == (200, first + config("requireReadRights", "enableUserSelfProvisioning",
                                                      "enableSuiteBMode"))


def modifies(reqs):
    return [(q["dn"], [(c["operation"], c["type"], c["values"]) for c in q["changes"]])
            for q in reqs if q.get("op") == "modify"]


@pytest.mark.parametrize("body,level,suite_b", [
    ('{"requireReadRights":true,"forceHealthCheck":true,"enableSuiteBMode":true}', "33", "1"),
    ("{}", "0", "0"),
    ('{"x":1}', "0", "0"),
    ('{"REQUIREWRITERIGHTS":true,"enableUserSelfProvisioning":true,"allowUserToIssueEmergencyCRL":true,'
     '"enableServerSelfProvisioning":true,"enableSuiteBMode":false}', "30", "0"),
])
def test_update_ca_configuration_replaces_both_values(tree, body, level, suite_b):
    dn = ca(tree, "ca1", skarnpkiSecurityRightsLevel=["63"])
    r, reqs = tree.post("pki/certificateAuthority/updateCAConfiguration", body)
    assert (r.status, r.body) == (200, b"")
    assert modifies(reqs) == [(dn, [(2, "skarnpkiSecurityRightsLevel", [level]), (2, "skarnPKISuiteBMode", [suite_b])])]
    search = [q for q in reqs if q.get("op") == "search"]
    assert [(q["base"], q["scope"], q["deref"], q["filter"], q["attributes"]) for q in search] == [
        ("", 2, 3, CA_FILTER, ["entryDN"])]


@pytest.mark.parametrize("body", ["", "[", '{"enableSuiteBMode":1}'])
def test_update_ca_configuration_refuses_undecodable_bodies(tree, body):
    ca(tree, "ca1")
    r, reqs = tree.post("pki/certificateAuthority/updateCAConfiguration", body)
    assert (r.status, r.body) == (400, b"")
    assert modifies(reqs) == []


@pytest.mark.parametrize("body", ["{}", "["])
def test_update_ca_configuration_without_a_ca(tree, body):
    r, reqs = tree.post("pki/certificateAuthority/updateCAConfiguration", body)
    assert (r.status, r.body) == (404, b'{"code":32,"message":"No Such Object"}\n')
    assert modifies(reqs) == []


def test_update_ca_configuration_changes_the_ca_returned_last(tree):
    ca(tree, "ca1")
    last = ca(tree, "ca2")
    r, reqs = tree.post("pki/certificateAuthority/updateCAConfiguration", "{}")
    assert r.status == 200
    assert [dn for dn, _ in modifies(reqs)] == [last]


@pytest.mark.parametrize("code,status", [(50, 403), (200, 500)])
def test_update_ca_configuration_answers_a_refused_modify_from_the_table(tree, code, status):
    ca(tree, "ca1")
    r, _ = tree.post("pki/certificateAuthority/updateCAConfiguration", "{}",
                     script=[{"op": "modify", "replies": [{"code": code, "message": "refused"}]}])
    assert (r.status, r.body) == (status, b'{"code":%d,"message":"refused"}\n' % code)


# --- CRL listing --------------------------------------------------------------------------------------

CRL_FILTER = "(|(objectclass=cRLDistributionPoint)(objectclass=skarnpkiCRLConfiguration))"


def test_crls_without_crl_objects_send_nothing(tree):
    r, reqs = tree.post("pki/certificateAuthority/getCRLs", "not json")
    assert (r.status, r.body) == (200, b'{"CRLs":[]}\n')
    assert extended(reqs, CA_OID) == []
    search = [q for q in reqs if q.get("op") == "search"]
    assert [(q["base"], q["scope"], q["deref"], q["filter"], q["attributes"]) for q in search] == [
        ("", 2, 0, CRL_FILTER, ["structuralObjectClass", "cn", "certificateRevocationList",
                                "skarnpkiDistributionPoints", "skarnpkiCRLFileName"])]


@pytest.mark.parametrize("script,names", [
    ([], [["CRL1"], ["a", "b"]]),
    ([privileges([SUPERVISOR, SUPERVISOR])], [["Stored one"], ["Stored two"]]),
])
def test_crls_name_each_object_by_its_dn_unless_the_caller_is_an_administrator(tree, script, names):
    tree.put("cn=Config,o=org", {"objectClass": ["container"]})
    tree.put("cn=CRL1,cn=Config,o=org", {"objectClass": ["skarnpkiCRLConfiguration"], "cn": ["Stored one"]})
    tree.put("cn=a=b,o=x", {"objectClass": ["cRLDistributionPoint"], "cn": ["Stored two"]})
    r, reqs = tree.post("pki/certificateAuthority/getCRLs", "{}", script=script)
    assert (r.status, r.body) == (200, b"")
    verb, payload = sent(reqs, CA_OID)
    assert verb == "getCRLs"
    items = json.loads(payload)["items"]
    assert [item["attributes"]["cn"] for item in items] == names


def test_crls_map_the_reply(tree):
    tree.put("cn=CRL1,o=org", {"objectClass": ["skarnpkiCRLConfiguration"]})
    r, _ = tree.post("pki/certificateAuthority/getCRLs", script=[reply(CA_OID, '{"code":-601,"message":"x"}')])
    assert (r.status, r.body) == (404, b'{"code":-601,"message":"x"}')


# --- trusted roots ------------------------------------------------------------------------------------

BAD_REQUEST = b'{"code":80,"message":"Bad request"}\n'
ROOTS = "cn=roots,o=org"


def root(tree, name, *certificates):
    tree.put("cn=%s,%s" % (name, ROOTS), {"objectClass": ["skarnPKITrustedRootObject"],
                                          "skarnPKITrustedRootCertificate": [{"hex": c.hex()} for c in certificates]})


@pytest.mark.parametrize("body,answer", [
    ("{}", BAD_REQUEST), ('{"trustedRootDN":""}', BAD_REQUEST), ('{"trustedRootDN":"x","y":1}', INTERNAL),
])
def test_validate_trusted_root_refusals_send_nothing(tree, body, answer):
    r, reqs = tree.post("pki/trustedRootCertificates/validateCertificate", body)
    assert (r.status, r.body) == (400, answer)
    assert [q for q in reqs if q.get("op") in ("search", "extended")] == []


def test_validate_trusted_root_sends_the_certificate_found_last(tree):
    tree.put(ROOTS, {"objectClass": ["container"]})
    root(tree, "r0", b"\x30\x82zero")
    tree.put("cn=r1,cn=roots,o=org", {"objectClass": ["container"]})
    root(tree, "x,cn=r1", b"\x30\x01\xff\x00first", b"second")
    r, reqs = tree.post("pki/trustedRootCertificates/validateCertificate", '{"trustedRootDN":"cn=r1,cn=roots,o=org"}')
    assert (r.status, r.body) == (200, b'{"code":0,"message":"Validated Trusted Root Certificates Successfully"}\n')
    search = [q for q in reqs if q.get("op") == "search"]
    assert [(q["base"], q["scope"], q["deref"], q["filter"], q["attributes"]) for q in search] == [
        ("cn=r1,cn=roots,o=org", 2, 3, "(objectclass=skarnPKITrustedRootObject)", ["skarnPKITrustedRootCertificate"])]
    certificate = base64.b64encode(b"\x30\x01\xff\x00first").decode()
    assert sent(reqs, TRUSTED_OID) == (
        "validateCertificate", '{"certificate":"%s","trustedRootDN":"cn=r1,cn=roots,o=org"}' % certificate)


def test_validate_trusted_root_of_two_objects_sends_the_last(tree):
    tree.put(ROOTS, {"objectClass": ["container"]})
    root(tree, "r1", b"one")
    root(tree, "r2", b"two")
    _, reqs = tree.post("pki/trustedRootCertificates/validateCertificate", '{"trustedRootDN":"%s"}' % ROOTS)
    assert json.loads(sent(reqs, TRUSTED_OID)[1])["certificate"] == base64.b64encode(b"two").decode()


def test_trusted_root_certificates_listing(tree):
    r, reqs = tree.post("pki/trustedRootCertificates/getCertificates", '{"TRUSTEDROOTCONTAINERDN":"cn=c"}')
    assert (r.status, r.body) == (200, b"")
    assert sent(reqs, TRUSTED_OID) == ("getCertificates", '{"trustedRootContainerDN":"cn=c"}')
    r, reqs = tree.post("pki/trustedRootCertificates/getCertificates", '{"x":1}')
    assert (r.status, r.body) == (400, INTERNAL)
    assert extended(reqs, TRUSTED_OID) == []


# --- Tolm ---------------------------------------------------------------------------------------------

NOT_ENABLED = b'{"code":1,"message":"Tolm not enabled or tree is down"}\n'
NO_ACCESS = b'{"code":50,"message":"Insufficient access"}\n'

# route, operation, verb, admin gate, answer to an empty reply
TOLM = [
    ("getCorvelCertificates", OID + "117", "getCertificates", True, (200, b"")),
    ("revokeCorvelCertificate", OID + "119", "revokeCertificate", True,
     (200, b'{"code":0,"message":"Tolm Certificate Revoked Successfully"}\n')),
    ("getMirtleCSRCertificate", OID + "113", "GetMirtleCsrCertificates", True, (200, b"")),
    ("approveMirtleCSRCertificate", OID + "115", "ApproveMirtleCsrCertificates", True,
     (201, b'{"code":0,"message":"Approved Tolm CSR Successfully"}\n')),
    ("getMirtleCACertificate", OID + "121", "getCACertificate", False, (200, b"")),
]
IDS = [t[0] for t in TOLM]


def tolm_tree(tree, *attributes):
    tree.put("t=" + tree.tree, {"objectClass": ["treeRoot"], **{a: ["x"] for a in attributes}})


def certificate_ops(reqs):
    return [q for q in reqs if q.get("op") == "extended" and q.get("oid") != PRIVILEGES_OID]


@pytest.mark.parametrize("route,oid,verb,gated,empty", TOLM, ids=IDS)
def test_tolm_not_configured(tree, route, oid, verb, gated, empty):
    tolm_tree(tree)
    r, reqs = tree.post("tolm/" + route, '{"serverIP":"10.0.0.1"}')
    assert (r.status, r.body) == (400, NOT_ENABLED)
    assert certificate_ops(reqs) == []
    r, reqs = tree.post("tolm/" + route, '{"serverIP":"10.0.0.1","other":1}')
    assert (r.status, r.body) == (400, INTERNAL)
    assert reqs == []


@pytest.mark.parametrize("route,oid,verb,gated,empty", TOLM, ids=IDS)
def test_tolm_gates_and_empty_replies(tree, route, oid, verb, gated, empty):
    tolm_tree(tree, "TolmPartitionConfiguration")
    r, reqs = tree.post("tolm/" + route, '{"serverIP":"10.0.0.1"}', script=[privileges([SUPERVISOR, 0x02])])
    if gated:
        assert (r.status, r.body) == (400, NO_ACCESS)
        assert certificate_ops(reqs) == []
    else:
        assert (r.status, r.body) == empty
        assert sent(reqs, oid) == (verb, '{"serverIP":"10.0.0.1"}')

    r, reqs = tree.post("tolm/" + route, '{"serverIP":"10.0.0.1"}', script=[privileges([SUPERVISOR, SUPERVISOR])])
    assert (r.status, r.body) == empty
    assert sent(reqs, oid) == (verb, '{"serverIP":"10.0.0.1"}')
    search = [q for q in reqs if q.get("op") == "search"]
    assert [(q["base"], q["scope"], q["deref"], q["filter"], q["attributes"]) for q in search] == [
        ("t=" + tree.tree, 0, 3, "(objectclass=*)", ["TolmTreeConfiguration", "TolmPartitionConfiguration"])]
    asked = extended(reqs, PRIVILEGES_OID)
    if gated:
        trustee, entry, names = tlvs(bytes.fromhex(asked[0]["value_hex"]))
        assert (trustee[1], entry[1]) == (tree.dn.encode(), b"t=" + tree.tree.encode())
        assert [v for _, v in tlvs(names[1])] == [b"TolmPartitionConfiguration", b"TolmTreeConfiguration"]
    else:
        assert asked == []


def test_tolm_approve_payload_and_reply(tree):
    tolm_tree(tree, "TolmTreeConfiguration", "TolmPartitionConfiguration")
    grant = privileges([SUPERVISOR, SUPERVISOR])
    r, reqs = tree.post("tolm/approveMirtleCSRCertificate", '{"serverIP":"ip","csrs":[{"serverDN":"cn=s"}]}',
                        script=[grant])
    assert r.status == 201
    assert sent(reqs, OID + "115") == ("ApproveMirtleCsrCertificates", '{"serverIP":"ip","csrs":[{"serverDN":"cn=s"}]}')
    r, reqs = tree.post("tolm/approveMirtleCSRCertificate", '{"serverIP":"ip","csrs":[]}', script=[grant])
    assert sent(reqs, OID + "115")[1] == '{"serverIP":"ip"}'
    r, _ = tree.post("tolm/revokeCorvelCertificate", '{"serialNumber":"7"}',
                     script=[grant, reply(OID + "119", '{"code":-614,"message":"dup"}')])
    assert (r.status, r.body) == (409, b'{"code":-614,"message":"dup"}')


def test_tolm_rights_query_failing_is_no_access(tree):
    tolm_tree(tree, "TolmTreeConfiguration")
    r, reqs = tree.post("tolm/getCorvelCertificates", "{}",
                        script=[{"op": "extended", "oid": PRIVILEGES_OID, "replies": [{"type": "extended", "code": 50}]}])
    assert (r.status, r.body) == (400, NO_ACCESS)
    r, reqs = tree.post("tolm/getCorvelCertificates", "{}", script=[privileges([SUPERVISOR])])
    assert (r.status, r.body) == (400, NO_ACCESS)
