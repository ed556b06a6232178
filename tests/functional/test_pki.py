"""Certificate resources over real HTTPS against the fake directory server: the request frame (body
decoding, payload, reply mapping, errors, controls), each route's verb and empty-reply answer, the routes
that differ from the frame, and decodeCSR on requests made with `openssl req`."""
import json
import os
import subprocess
import tempfile

import pytest

from login_env import LoginEnv

SERVER_OID = "2.16.840.1.113719.1.27.100.105"
USER_OID = "2.16.840.1.113719.1.27.100.107"
CA_OID = "2.16.840.1.113719.1.27.100.109"
PROXIED_AUTH = "2.16.840.1.113730.3.4.18"

INTERNAL = b'{"message":"PKI Internal error"}\n'
INTERNAL_STRING = b'"PKI Internal error"\n'


@pytest.fixture(scope="module")
def env():
    with LoginEnv(console=False, fake_configured=True, MAXREQUESTSIZE="1MB") as e:
        yield e


def octet_strings(value):
    """The OCTET STRINGs one after the other in `value` (the verb, then the payload)."""
    out, pos = [], 0
    while pos < len(value):
        assert value[pos] == 0x04, value
        length, pos = value[pos + 1], pos + 2
        if length & 0x80:
            n = length & 0x7F
            length, pos = int.from_bytes(value[pos:pos + n], "big"), pos + n
        out.append(value[pos:pos + length].decode())
        pos += length
    return out


class Pki:
    """A simple-login session on the fake directory server, under a tree of its own."""

    def __init__(self, env, tree, uid="pki"):
        self.env = env
        self.dn = "uid=%s,o=org" % uid
        env.fakedir_tree(tree)
        env.fake.tree_put(self.dn, {"objectClass": ["person"], "uid": [uid]})
        self.sid = env.login(self.dn, "any", server=env.fake["address"])
        self.tree = tree.lower()
        self.token = env.csrf(self.sid, tree=self.tree)

    def url(self, route):
        return "/Quellis/v1/%s/pki/%s" % (self.tree, route)

    def post(self, route, body, reply=None, oid=None):
        """POSTs `body` (text, or an object sent as JSON); `reply` is the value text of the next extended
        reply (None: a reply without a value). Gives the answer and the requests the fake received."""
        self.env.fake.clear_script()
        self.env.fake.clear_requests()
        if reply is not None:
            self.env.fake.script({"op": "extended", "replies": [{"type": "extended", "value": reply}]})
        r = self.env.post_json(self.url(route), body, sid=self.sid, token=self.token)
        return r, pki_requests(self.env, oid)


def pki_requests(env, oid=None):
    oids = (SERVER_OID, USER_OID, CA_OID) if oid is None else (oid,)
    return [q for q in env.fake.requests() if q.get("op") == "extended" and q.get("oid") in oids]


def sent(requests):
    """The one certificate request sent, as (oid, verb, payload)."""
    assert len(requests) == 1, requests
    verb, payload = octet_strings(bytes.fromhex(requests[0]["value_hex"]))
    return requests[0]["oid"], verb, payload


@pytest.fixture(scope="module")
def pki(env):
    return Pki(env, "Pki-Tree")


# --- the frame --------------------------------------------------------------------------------------


def test_payload_keeps_record_order_and_answers_an_empty_reply(pki):
    r, reqs = pki.post("serverCertificates/createCertificate",
                       '{"keySize":0,"serverDN":"cn=s,o=org","certificateName":"c"}')
    assert (r.status, r.body) == (201, b'{"code":0,"message":"Certificate Created Successfully"}\n')
    assert sent(reqs) == (SERVER_OID, "createCertificate", '{"certificateName":"c","serverDN":"cn=s,o=org","keySize":0}')


@pytest.mark.parametrize("body", ['{"serverdn2":"x"}', "", '{"keySize":2048.5}', '{"keySize":"2048"}',
                                  '{"keySize":1e3}', "[1]", '{"subjectAltNames":[{"type":1,"x":2}]}'])
def test_undecodable_bodies_send_nothing(pki, body):
    r, reqs = pki.post("serverCertificates/createCertificate", body)
    assert (r.status, r.body) == (400, INTERNAL)
    assert reqs == []


@pytest.mark.parametrize("body,payload", [
    ('{"SERVERDN":"a"}', '{"serverDN":"a"}'),
    ('{"certificateName":"c"} and then text', '{"certificateName":"c"}'),
    ('{"keySize":null,"validFrom":null,"certificateName":"","subjectAltNames":[],"extensions":null}', "{}"),
    ('{"validityPeriod":0}', "{}"),
    ('{"validityPeriod":0.1,"validTo":9007199254740993}', '{"validityPeriod":0.1,"validTo":9007199254740993}'),
    ('{"subjectAltNames":[{"value":"h","type":2}],"extensions":[{"flags":0}]}',
     '{"subjectAltNames":[{"type":2,"value":"h"}],"extensions":[{"flags":0}]}'),
])
def test_accepted_bodies_and_their_payloads(pki, body, payload):
    r, reqs = pki.post("serverCertificates/createCertificate", body)
    assert r.status == 201, r.body
    assert sent(reqs)[2] == payload


# Each frame route with a valid body "{}": the operation, verb and payload sent, and the answer to a reply
# that carries no value (None: 200 with no body).
ROUTES = [
    ("serverCertificates/createCertificate", SERVER_OID, "createCertificate", "{}", 201,
     "Certificate Created Successfully"),
    ("serverCertificates/issueCertificate", SERVER_OID, "createCertificateFromCSR", "{}", 200, None),
    ("serverCertificates/getCSR", SERVER_OID, "getCSR", "{}", 200, None),
    ("serverCertificates/backupCertificate", SERVER_OID, "backupCertificate", "{}", 200, None),
    ("serverCertificates/importCertificate", SERVER_OID, "importCertificate", "{}", 201,
     "Certificate Created Successfully"),
    ("serverCertificates/replaceCertificate", SERVER_OID, "importCertificate", '{"flag":1}', 201,
     "Certificate Replaced Successfully"),
    ("serverCertificates/exportCertificate", SERVER_OID, "exportCertificate", "{}", 200, None),
    ("serverCertificates/getCertificates", SERVER_OID, "getCertificates", "{}", 200, None),
    ("serverCertificates/getChain", SERVER_OID, "getChain", "{}", 200, None),
    ("serverCertificates/revokeCertificate", SERVER_OID, "revokeCertificate", "{}", 201,
     "Certificate Revoked Successfully"),
    ("serverCertificates/validateCertificate", SERVER_OID, "validateCertificate", "{}", 201,
     "Certificate Validated Successfully"),
    ("createFeldaneServiceObject", SERVER_OID, "createFeldaneServiceObject", "{}", 200, None),
    ("userCertificates/createCertificate", USER_OID, "createCertificate", "{}", 201,
     "Certificate Created Successfully"),
    ("userCertificates/createCertificates", USER_OID, "createCertificates", "{}", 201,
     "Certificate Created Successfully"),
    ("userCertificates/importCertificate", USER_OID, "importCertificate", '{"flags":null}', 201,
     "Certificate Created Successfully"),
    ("userCertificates/exportCertificate", USER_OID, "exportCertificate", "{}", 200, None),
    ("userCertificates/getCertificates", USER_OID, "getCertificates", "{}", 200, None),
    ("userCertificates/backupCertificate", USER_OID, "backupCertificate", "{}", 200, None),
    ("userCertificates/validateCertificate", USER_OID, "validateCertificate", "{}", 201,
     "Certificate Validated Successfully"),
    ("userCertificates/revokeCertificate", USER_OID, "revokeCertificate", "{}", 200,
     "Certificate Revoked Successfully"),
    ("certificateAuthority/createCertificateAuthority", CA_OID, "createCertificateAuthority", "{}", 201,
     "CA Created Successfully"),
    ("certificateAuthority/createCRLObject", CA_OID, "createCRLObject", "{}", 201, "CRL Created Successfully"),
    ("certificateAuthority/issueCRL", CA_OID, "issueCRL", "{}", 201, "Issued CRL Successfully"),
    ("certificateAuthority/updateCRL", CA_OID, "updateCRL", "{}", 201, "Updated CRL Successfully"),
    ("certificateAuthority/getCertificates", CA_OID, "getCertificates", "{}", 200, None),
    ("certificateAuthority/getChain", CA_OID, "getChain", "{}", 200, None),
    ("certificateAuthority/validateCertificate", CA_OID, "validateCertificate", "{}", 200,
     "Validated CA Certificate Successfully"),
    ("certificateAuthority/backupCertificate", CA_OID, "backupCertificate", "{}", 200, None),
    ("certificateAuthority/importCertificate", CA_OID, "importCertificate", "{}", 201,
     "Imported CA Certificate Successfully"),
    ("certificateAuthority/revokeCertificate", CA_OID, "revokeCertificate", "{}", 200,
     "Revoked CA Certificate Successfully"),
]


@pytest.mark.parametrize("route,oid,verb,payload,status,message", ROUTES, ids=[r[0] for r in ROUTES])
def test_each_route_sends_its_verb_and_answers_an_empty_reply(pki, route, oid, verb, payload, status, message):
    r, reqs = pki.post(route, "{}")
    assert sent(reqs) == (oid, verb, payload)
    body = b"" if message is None else b'{"code":0,"message":"%s"}\n' % message.encode()
    assert (r.status, r.body) == (status, body)
    assert r.header("Content-Type") == "application/json"


@pytest.mark.parametrize("reply,status,body", [
    ('{"code":-601,"message":"x"}', 404, b'{"code":-601,"message":"x"}'),
    ('{"message":"x","code":-614}', 409, b'{"code":-614,"message":"x"}'),
    ('{"code":-606}', 409, b'{"code":-606}'),
    ('{"code":0}', 400, b'{"code":0}'),
    ('{"code":"-601"}', 400, b'{"code":"-601"}'),
    ('{"code":-601.7}', 404, b'{"code":-601.7}'),
    ('{"certificates":[]}', 200, b'{"certificates":[]}'),
    ('{"n":9007199254740993,"f":0.5}', 200, b'{"f":0.5,"n":9007199254740993}'),
    ('Done{"a":1}', 200, b'{"a":1}'),
    ("abc", 500, INTERNAL),
    ('{"a":1} x', 500, INTERNAL),
    ("null", 200, b"null"),
])
def test_reply_mapping(pki, reply, status, body):
    r, _ = pki.post("serverCertificates/getChain", "{}", reply=reply)
    assert (r.status, r.body) == (status, body)


def test_directory_errors(env, pki):
    env.fake.script({"op": "extended", "oid": SERVER_OID,
                     "replies": [{"type": "extended", "code": 32, "message": "no such object"}]})
    r = env.post_json(pki.url("serverCertificates/getChain"), "{}", sid=pki.sid, token=pki.token)
    assert (r.status, r.body) == (404, b'{"code":32,"message":"no such object"}\n')
    env.fake.script({"op": "extended", "oid": SERVER_OID, "replies": [{"type": "result", "op_tag": 7}]})
    r = env.post_json(pki.url("serverCertificates/getChain"), "{}", sid=pki.sid, token=pki.token)
    assert (r.status, r.body) == (500, b'{"code":205,"message":"Unexpected Response: 7"}\n')


def test_dropped_socket_is_an_invalid_session(env):
    s = Pki(env, "Drop-Tree", uid="dropper")
    mine = [c for c in env.fake.connections() if c["open"] and c["bound_dn"] == s.dn]
    assert len(mine) == 1
    env.fake.close_connections(connection=mine[0]["id"], mode="abort")
    r = env.post_json(s.url("serverCertificates/getChain"), "{}", sid=s.sid, token=s.token)
    assert (r.status, r.body) == (401, b'"Invalid Session"\n')


def test_no_session(env):
    for route, body in (("serverCertificates/getChain", b'{"message":"Token not found"}\n'),
                        ("serverCertificates/decodeCSR", b'{"message":"Token not found"}\n'),
                        ("userCertificates/createCertificate", b'"Token not found"\n')):
        r = env.post_json("/Quellis/v1/%s/pki/%s" % (env.tree, route), "{}", origin=False)
        assert (r.status, r.body) == (401, body), route


def test_controls(env, pki):
    _, reqs = pki.post("serverCertificates/getChain", "{}")
    assert not reqs[0].get("controls")

    user = "uid=bearer,o=org"
    env.oauth.add_token("tok-pki", user, scope="quellis" + env.tree, lifetime_s=600)
    env.fake.clear_requests()
    r = env.request("/Quellis/v1/%s/pki/serverCertificates/getChain" % env.tree, "-X", "POST", "-H",
                    "Content-Type: application/json", "--data-binary", "{}", "-H", "Authorization: Bearer tok-pki",
                    origin=False)
    assert r.status == 200, r.body
    controls = pki_requests(env)[0]["controls"]
    assert [(c["type"], c["critical"]) for c in controls] == [(PROXIED_AUTH, True)]
    assert bytes.fromhex(controls[0]["value_hex"]) == b"dn:" + user.encode()


# --- what some routes do differently ------------------------------------------------------------------


@pytest.mark.parametrize("route,body,payload", [
    ("serverCertificates/replaceCertificate", '{"flag":0,"x":1,"serverDN":"s"}', '{"serverDN":"s","flag":1}'),
    ("serverCertificates/replaceCertificate", '{"flag":7}', '{"flag":1}'),
    ("certificateAuthority/createCRLObject",
     '{"serverDN":"s","CRLs":[{"CRLConfigurationName":"One","CRLAlgorithm":0,"CRLHttpDistributionPoints":[]}]}',
     '{"serverDN":"s","CRLs":[{"CRLConfigurationName":"One","CRLAlgorithm":0}]}'),
    ("certificateAuthority/issueCRL", '{"CRLConfigurationName":"One"}', '{"crlConfigurationName":"One"}'),
    ("certificateAuthority/createCertificateAuthority", '{"keySize":[2048,4096],"validityPeriod":0}',
     '{"keySize":[2048,4096]}'),
    ("certificateAuthority/importCertificate", '{"certificates":[{"fileContent":"x","algorithm":0}]}',
     '{"certificates":[{"algorithm":0,"fileContent":"x"}]}'),
    ("certificateAuthority/getCertificates", "abc", "abc"),
    ("certificateAuthority/getCertificates", "", ""),
    ("certificateAuthority/getChain", '{"any":[1]} x', '{"any":[1]} x'),
    ("userCertificates/createCertificates", "abc", "abc"),
    ("userCertificates/importCertificate", '{"fileContent":"f","userDN":"u"}',
     '{"userDN":"u","fileContent":"f","flags":null}'),
    ("userCertificates/importCertificate", '{"flags":0,"fileContent":"f","userDN":"u"}',
     '{"userDN":"u","fileContent":"f","flags":0}'),
])
def test_payloads_of_routes_that_differ(pki, route, body, payload):
    r, reqs = pki.post(route, body)
    assert r.status in (200, 201), r.body
    assert sent(reqs)[2] == payload


@pytest.mark.parametrize("route,body,answer", [
    ("serverCertificates/exportCertificate", '{"x":1}', INTERNAL_STRING),
    ("serverCertificates/getChain", '{"x":1}', INTERNAL),
    ("serverCertificates/replaceCertificate", '{"flag":"1"}', INTERNAL),
    ("certificateAuthority/issueCRL", '{"crlConfigurationDN":"x"}', INTERNAL),
    ("certificateAuthority/createCertificateAuthority", '{"keySize":2048}', INTERNAL),
    ("certificateAuthority/importCertificate", '{"certificates":[{"algorithm":0,"x":1}]}', INTERNAL),
    ("userCertificates/validateCertificate", '{"password":"p"}', INTERNAL),
])
def test_refusals_of_routes_that_differ(pki, route, body, answer):
    r, reqs = pki.post(route, body)
    assert (r.status, r.body) == (400, answer)
    assert reqs == []


def test_server_get_certificates_drops_an_escaped_backslash_before_a_dot(pki):
    r, _ = pki.post("serverCertificates/getCertificates", "{}", reply='{"n":"a\\\\.b","m":"c\\\\d"}')
    assert (r.status, json.loads(r.body)) == (200, {"n": "a.b", "m": "c\\d"})


def test_user_create_answers_a_reply_that_is_no_object_as_a_string(pki):
    r, _ = pki.post("userCertificates/createCertificate", "{}", reply="abc")
    assert (r.status, r.body) == (500, INTERNAL_STRING)
    r, _ = pki.post("userCertificates/exportCertificate", "{}", reply="abc")
    assert (r.status, r.body) == (500, INTERNAL)


@pytest.mark.parametrize("route", ["certificateAuthority/getCertificates", "certificateAuthority/getChain",
                                   "userCertificates/createCertificates"])
def test_relayed_body_beyond_the_limit_is_refused_and_not_sent(env, pki, route):
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        f.write('{"a":"' + "x" * (1 << 20) + '"}')
        f.flush()
        env.fake.clear_requests()
        r = env.request(pki.url(route), "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                        "@" + f.name, "-H", "Expect:", sid=pki.sid, token=pki.token, http="--http1.1")
    assert (r.status, r.body) == (400, INTERNAL)
    assert pki_requests(env) == []


def test_passwords_and_file_contents_are_never_logged(env, pki):
    secrets = ["SECRET-PW-%d" % i for i in range(6)] + ["SECRET-FILE-%d" % i for i in range(4)]
    for route, body in (
            ("serverCertificates/backupCertificate", {"password": secrets[0]}),
            ("serverCertificates/importCertificate", {"password": secrets[1], "fileContent": secrets[6]}),
            ("serverCertificates/replaceCertificate", {"password": secrets[2], "fileContent": secrets[7]}),
            ("serverCertificates/replaceCertificate", '{"password":"%s","fileContent":"%s",' % (secrets[3],
                                                                                                secrets[8])),
            ("userCertificates/importCertificate", {"password": secrets[4], "fileContent": secrets[9]}),
            ("certificateAuthority/backupCertificate", {"password": secrets[5]})):
        r, reqs = pki.post(route, body)
        assert r.status in (200, 201, 400), (route, r.body)
    log = env.root.app_log() + "".join(env.root.audit_lines())
    assert "Decode error:" in log
    assert [s for s in secrets if s in log] == []


# --- decodeCSR ----------------------------------------------------------------------------------------


def make_csr(directory, subj, *args, newkey=("-newkey", "rsa:2048")):
    out = os.path.join(directory, "req.pem")
    subprocess.run(["openssl", "req", "-new", "-nodes", *newkey, "-keyout", os.path.join(directory, "key.pem"),
                    "-subj", subj, "-out", out, *args], check=True, capture_output=True, timeout=60)
    with open(out) as f:
        return f.read()


def decode(env, pki, pem):
    return env.post_json(pki.url("serverCertificates/decodeCSR"), {"certSigningRequest": pem, "other": 1},
                         sid=pki.sid, token=pki.token)


def test_decode_csr(env, pki, tmp_path):
    pem = make_csr(str(tmp_path), "/C=US/O=Org/CN=host1", "-sha256", "-addext", "subjectAltName=DNS:h1,IP:10.0.0.1")
    r = decode(env, pki, "text before\n" + pem + "text after")
    assert (r.status, r.body) == (200, b'{"subjectDN":"CN=host1,O=Org,C=US","signatureAlgorithm":"SHA256-RSA",'
                                       b'"keyAlgorithm":"RSA","subjectAltNames":{"dnsNames":["h1"],'
                                       b'"ipAddresses":["10.0.0.1"],"emailAddresses":null,"uris":[]}}\n')


EC = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256")


@pytest.mark.parametrize("subj,args,newkey,expect", [
    ("/OU=a/OU=b/CN=x, y", ["-sha256"], ("-newkey", "rsa:2048"), {"subjectDN": "CN=x\\, y,OU=a+OU=b"}),
    ("/CN=#lead", ["-sha256"], ("-newkey", "rsa:2048"), {"subjectDN": "CN=\\#lead"}),
    ("/CN=e", ["-sha384"], EC, {"signatureAlgorithm": "ECDSA-SHA384", "keyAlgorithm": "ECDSA"}),
    ("/CN=e", [], ("-newkey", "ed25519"), {"signatureAlgorithm": "Ed25519", "keyAlgorithm": "Ed25519"}),
    ("/CN=p", ["-sha256", "-sigopt", "rsa_padding_mode:pss"], ("-newkey", "rsa:2048"),
     {"signatureAlgorithm": "SHA256-RSAPSS", "keyAlgorithm": "RSA"}),
    ("/CN=i", ["-addext", "subjectAltName=IP:2001:db8:0:0::1,email:a@b.example,URI:https://h.example/p"], EC,
     {"subjectAltNames": {"dnsNames": None, "ipAddresses": ["2001:db8::1"], "emailAddresses": ["a@b.example"],
                          "uris": ["https://h.example/p"]}}),
])
def test_decode_csr_fixtures(env, pki, tmp_path, subj, args, newkey, expect):
    r = decode(env, pki, make_csr(str(tmp_path), subj, *args, newkey=newkey))
    assert r.status == 200, r.body
    got = json.loads(r.body)
    assert {k: got[k] for k in expect} == expect


def test_decode_csr_refusals(env, pki, tmp_path):
    cert = os.path.join(str(tmp_path), "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-keyout", os.path.join(str(tmp_path), "k.pem"), "-subj", "/CN=c", "-days", "1", "-out", cert],
                   check=True, capture_output=True, timeout=60)
    with open(cert) as f:
        certificate = f.read()
    for pem in (certificate, "no block at all"):
        r = decode(env, pki, pem)
        assert (r.status, r.body) == (400, INTERNAL)
    assert "Failed to decode PEM block containing CSR" in env.root.app_log()
    r = env.post_json(pki.url("serverCertificates/decodeCSR"), '{"certSigningRequest":', sid=pki.sid,
                      token=pki.token)
    assert (r.status, r.body) == (400, INTERNAL)
