"""Self-test of the test peers: what later tests rely on, shown against the running peers.

Run: /usr/bin/python3 -m pytest -q tests/peers/test_peers.py
"""

import importlib.util
import os
import socket
import ssl
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from peers import PeerError, Slapd  # noqa: E402  (the fixtures come from conftest.py)

# fakedir.py's own BER helpers read the replies.
_spec = importlib.util.spec_from_file_location("fakedir_server", os.path.join(HERE, "fakedir", "fakedir.py"))
fd = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fd)


# -- a minimal LDAP client over the standard library --------------------------------------------

def tlv(ident, content):
    return fd.ber_tlv(bytes([ident]), content)


def octets(text):
    return tlv(0x04, text.encode() if isinstance(text, str) else text)


def message(mid, op):
    return tlv(0x30, fd.ber_integer(mid) + op)


def bind_request(dn="", password=""):
    return tlv(0x60, fd.ber_integer(3) + octets(dn) + tlv(0x80, password.encode()))


def search_request(base, scope=2, filter_element=tlv(0x87, b"objectClass"), attributes=()):
    return tlv(0x63, octets(base) + fd.ber_integer(scope, 0x0A) + fd.ber_integer(0, 0x0A) + fd.ber_integer(0)
               + fd.ber_integer(0) + b"\x01\x01\x00" + filter_element
               + tlv(0x30, b"".join(octets(a) for a in attributes)))


def extended_request(oid, value=None):
    return tlv(0x77, tlv(0x80, oid.encode()) + (tlv(0x81, value) if value is not None else b""))


def add_request(dn, attributes):
    attrs = b"".join(tlv(0x30, octets(name) + tlv(0x31, b"".join(octets(v) for v in values)))
                     for name, values in attributes)
    return tlv(0x68, octets(dn) + tlv(0x30, attrs))


class Reply:
    """One received message, split into message ID, operation tag and the operation's elements."""

    def __init__(self, raw):
        self.raw = raw
        _, _, _, start, end = fd.split_element(raw)
        _, _, _, istart, iend = fd.split_element(raw, start)
        self.message_id = int.from_bytes(raw[istart:iend], "big", signed=True)
        _, _, self.op_tag, ostart, oend = fd.split_element(raw, iend)
        self.parts = [raw[c[3]:c[4]] for _, c in fd._children(raw, ostart, oend)]

    @property
    def code(self):
        return int.from_bytes(self.parts[0], "big", signed=True)

    def elements(self, part):
        """The contents of the elements inside one of the operation's parts."""
        data = self.parts[part]
        return [data[c[3]:c[4]] for _, c in fd._children(data, 0, len(data))]

    def summary(self):
        """An entry as (DN, [(name, [values])]), a reference as [URIs], a result as (tag, code, [referral])."""
        if self.op_tag == 4:
            attributes = []
            for a in self.elements(1):
                name, values = fd.split_element(a), fd.split_element(a, fd.split_element(a)[4])
                attributes.append((a[name[3]:name[4]],
                                   [a[v[3]:v[4]] for _, v in fd._children(a, values[3], values[4])]))
            return self.parts[0], attributes
        if self.op_tag == 19:
            return self.parts
        return self.op_tag, self.code, self.elements(3) if len(self.parts) > 3 else []


class Client:
    def __init__(self, info, check_host=True):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(info["ca_file"])
        ctx.check_hostname = check_host
        raw = socket.create_connection((info["host"], info["port"]), timeout=10)
        self.sock = ctx.wrap_socket(raw, server_hostname=info["host"])
        self.buffer = b""

    def send(self, *messages):
        self.sock.sendall(b"".join(messages))

    def _fill(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buffer += chunk

    def read(self):
        self._fill(2)
        first = self.buffer[1]
        header = 2 if first < 0x80 else 2 + (first & 0x7F)
        self._fill(header)
        length = first if first < 0x80 else int.from_bytes(self.buffer[2:header], "big")
        self._fill(header + length)
        raw, self.buffer = self.buffer[:header + length], self.buffer[header + length:]
        return Reply(raw)

    def at_eof(self):
        try:
            self._fill(len(self.buffer) + 1)
        except (EOFError, ConnectionError, ssl.SSLError):
            return True
        return False

    def close(self):
        self.sock.close()


@pytest.fixture
def client(fakedir):
    c = Client(fakedir.info)
    yield c
    c.close()


# -- slapd ----------------------------------------------------------------------------------------

def ldapsearch(peer, *args):
    proc = subprocess.run(["ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H", peer["uri"]] + list(args),
                          env=peer.ldap_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def test_slapd_serves_the_test_directory(slapd):
    rc, out, _ = ldapsearch(slapd, "-b", "", "-s", "base", "(objectClass=*)", "directoryTreeName")
    assert rc == 0 and "directoryTreeName: QUELLIS-TEST" in out

    rc, out, _ = ldapsearch(slapd, "-D", slapd["service_dn"], "-w", slapd["service_password"], "-b",
                            "cn=schema", "-s", "base", "(objectClass=*)", "ldapSyntaxes", "attributeTypes")
    assert rc == 0
    assert "ldapSyntaxes: ( 1.3.6.1.4.1.32473.1.1.1 X-SKARN_SYNTAX '1' " in out
    assert "NAME 'qtManager' SUP qtBaseDN SYNTAX 1.3.6.1.4.1.32473.1.1.1 SINGLE-VALUE )" in out
    assert "NAME 'qtBlob' SUP qtBaseOctets SYNTAX 1.3.6.1.4.1.32473.1.1.9 )" in out

    people = [u for u in slapd["users"] if u["dn"].endswith("," + slapd["people_dn"])]
    assert len(people) >= 5
    rc, out, _ = ldapsearch(slapd, "-D", people[0]["dn"], "-w", people[0]["password"], "-b", slapd["people_dn"],
                            "-s", "one", "-E", "!sss=cn:" + slapd["sort_ordering_rule"], "(objectClass=inetOrgPerson)",
                            "cn")
    assert rc == 0
    sorted_cns = [line[4:] for line in out.splitlines() if line.startswith("cn: ")]
    by_dn = [u["cn"] for u in sorted(people, key=lambda u: u["dn"])]
    assert sorted_cns == sorted(by_dn) and sorted_cns != by_dn


def test_slapd_proxied_authorization_gives_the_users_view(slapd):
    user = slapd["users"][0]
    probe = ["-b", slapd["base_dn"], "(|(employeeNumber=*)(cn=secret-*))", "1.1"]
    rc, own, _ = ldapsearch(slapd, "-D", slapd["service_dn"], "-w", slapd["service_password"], *probe)
    assert rc == 0 and slapd["restricted_dn"] in own
    rc, proxied, _ = ldapsearch(slapd, "-D", slapd["service_dn"], "-w", slapd["service_password"],
                                "-e", "!authzid=dn:" + user["dn"], *probe)
    assert rc == 0
    assert proxied.count("dn: ") == 1 and "dn: " + user["dn"] in proxied
    rc, _, err = ldapsearch(slapd, "-D", slapd["noauthz_dn"], "-w", slapd["noauthz_password"],
                            "-e", "!authzid=dn:" + user["dn"], *probe)
    assert rc == 123, err


def test_slapd_certificate_for_another_host_is_refused():
    with Slapd(serve_other_host_cert=True) as peer:
        with pytest.raises(ssl.SSLCertVerificationError):
            Client(peer.info)
        Client(peer.info, check_host=False).close()  # the chain itself is sound


# -- fakedir --------------------------------------------------------------------------------------

def test_fakedir_records_raw_requests_and_answers_binds(fakedir, client):
    request = message(1, bind_request("cn=a,o=org", "pw"))
    client.send(request)
    reply = client.read()
    assert (reply.message_id, reply.op_tag, reply.code) == (1, 1, 0)
    recorded = fakedir.wait_for_requests(1)[0]
    assert recorded["hex"] == request.hex()
    assert (recorded["message_id"], recorded["op_tag"], recorded["op"]) == (1, 0, "bind")
    assert recorded["dn"] == "cn=a,o=org"


def test_fakedir_scripted_extended_reply(fakedir, client):
    fakedir.script({"op": "extended", "oid": "1.2.3", "replies": [
        {"type": "extended", "code": 53, "matched_dn": "o=org", "message": "busy", "name": "1.2.3.4",
         "value_hex": "308400000006040141040142"}]})
    client.send(message(7, extended_request("1.2.3", b"\x04\x01\x00")))
    reply = client.read()
    assert (reply.message_id, reply.op_tag, reply.code) == (7, 24, 53)
    assert reply.parts[1:] == [b"o=org", b"busy", b"1.2.3.4", bytes.fromhex("308400000006040141040142")]
    recorded = fakedir.wait_for_requests(1)[0]
    assert recorded["oid"] == "1.2.3" and recorded["value_hex"] == "040100"


@pytest.mark.parametrize("reply, expect", [
    ({"code": 0, "op_tag": 7}, (3, 7)),              # another operation's response
    ({"code": 0, "message_id": 99}, (99, 24)),       # an ID nobody asked for
    ({"type": "raw", "hex": "300702010564020400"}, (5, 4)),
])
def test_fakedir_odd_replies(fakedir, client, reply, expect):
    fakedir.script({"replies": [reply]})
    client.send(message(3, extended_request("1.2.3")))
    got = client.read()
    assert (got.message_id, got.op_tag) == expect


def test_fakedir_holds_a_reply_until_a_later_request(fakedir, client):
    fakedir.script({"oid": "1.1", "replies": [{"type": "extended", "hold_until": 2}]})
    client.send(message(1, extended_request("1.1")), message(2, extended_request("1.2")))
    assert [client.read().message_id, client.read().message_id] == [2, 1]


def test_fakedir_holds_a_reply_made_on_arrival_until_released(fakedir, client):
    # The answer is the tree as the search found it, although the entry is gone before the release; the
    # connection answers the requests after it meanwhile, and a spelling of the base by another name of
    # its type takes the rule.
    fakedir.tree_put("cn=kept,o=org", {"objectClass": ["person"], "cn": ["kept"]})
    fakedir.script({"op": "search", "dn": "commonName=KEPT,o=org", "replies": [{"type": "default", "hold": "h"}]})
    client.send(message(1, search_request("2.5.4.3=kept,o=org", 0)))
    fakedir.wait_held("h")
    mark = len(fakedir.requests())
    client.send(message(2, tlv(0x4A, b"cn=kept,o=org")))
    deleted = fakedir.wait_match({"op": "delete", "dn": "CN=Kept,O=Org"}, since=mark)
    assert (client.read().message_id, deleted["seq"]) == (2, 2)
    assert fakedir.wait_match({"op": "delete"}, since=mark + 1, timeout=0.1) is None
    assert fakedir.release("h") == 1
    entry, done = client.read(), client.read()
    assert [(entry.message_id, entry.op_tag, entry.parts[0]), (done.op_tag, done.code)] == [
        (1, 4, b"cn=kept,o=org"), (5, 0)]
    assert fakedir.release("h") == 0


def test_fakedir_delay_lets_a_later_reply_pass(fakedir, client):
    fakedir.script({"oid": "1.1", "replies": [{"type": "extended", "delay_ms": 300}]})
    client.send(message(1, extended_request("1.1")), message(2, extended_request("1.2")))
    assert [client.read().message_id, client.read().message_id] == [2, 1]


def test_fakedir_notices_and_several_messages(fakedir, client):
    client.send(message(1, bind_request()))
    client.read()
    fakedir.send([{"type": "extended", "code": 52, "name": "1.3.6.1.4.1.1466.20036"}])
    notice = client.read()
    assert (notice.message_id, notice.op_tag, notice.code) == (0, 24, 52)

    fakedir.script({"op": "search", "replies": [
        {"type": "entry", "dn": "cn=x,o=org", "attributes": [["cn", ["x", {"hex": "00ff"}]]]},
        {"type": "reference", "uris": ["ldap://a/", "ldap://b/"]},
        {"type": "result", "code": 4}]})
    client.send(message(2, search_request("o=org")))
    tags = [client.read() for _ in range(3)]
    assert [(t.message_id, t.op_tag) for t in tags] == [(2, 4), (2, 19), (2, 5)]
    assert tags[0].parts[0] == b"cn=x,o=org" and b"\x04\x02\x00\xff" in tags[0].raw
    assert tags[2].code == 4


@pytest.mark.parametrize("mode", ["graceful", "abort"])
def test_fakedir_closes_mid_request(fakedir, client, mode):
    fakedir.script({"op": "search", "replies": [{"type": "entry", "dn": "o=org"}], "close": mode})
    client.send(message(1, search_request("o=org")))
    assert client.read().op_tag == 4
    assert client.at_eof()
    assert [c["open"] for c in fakedir.connections()] == [False]


def test_fakedir_tree_serves_mixed_flows(fakedir, client):
    fakedir.script({"op": "extended", "oid": "9.9", "replies": [{"type": "extended", "value": "hello"}]})
    client.send(message(1, add_request("cn=n1,ou=people,o=org", [("objectClass", ["person"]), ("cn", ["n1"])])),
                message(2, extended_request("9.9")),
                message(3, search_request("ou=people,o=org", 1, tlv(0xA3, octets("cn") + octets("N1")))),
                message(4, tlv(0x4A, b"cn=n1,ou=people,o=org")),
                message(5, search_request("cn=n1,ou=people,o=org", 0)))
    replies = [client.read() for _ in range(6)]
    assert [(r.message_id, r.op_tag) for r in replies] == [(1, 9), (2, 24), (3, 4), (3, 5), (4, 11), (5, 5)]
    assert replies[1].parts[-1] == b"hello"
    assert replies[2].parts[0] == b"cn=n1,ou=people,o=org"
    assert (replies[5].code, replies[5].parts[1]) == (32, b"ou=people,o=org")
    assert "(cn=N1)" == fakedir.requests()[2]["filter"]


def test_fakedir_records_what_it_cannot_decode(fakedir, client):
    broken = message(4, tlv(0x63, b"\x04\x00"))
    client.send(broken, message(5, bind_request()))
    assert client.read().message_id == 5
    first = fakedir.wait_for_requests(2)[0]
    assert first["hex"] == broken.hex() and first["message_id"] == 4 and first["op_tag"] == 3
    assert "decode_error" in first


def test_fakedir_serves_the_other_host_certificate_on_request(fakedir):
    fakedir.use_certificate("otherhost")
    with pytest.raises(ssl.SSLCertVerificationError):
        Client(fakedir.info)
    fakedir.use_certificate("localhost")
    Client(fakedir.info).close()


# Floods far larger than the control line carries, scripted in a few bytes: (rule, request, replies read,
# what they hold).
FLOODS = [
    ({"op": "search", "replies": [{"type": "entry", "dn": "cn=schema",
                                   "attributes": {"v": {"text": "ab", "times": 1500000}}}, {"code": 0}]},
     search_request("cn=schema", 0), 2, [(b"cn=schema", [(b"v", [b"ab" * 1500000])]), (5, 0, [])]),
    ({"op": "search", "replies": [{"type": "entry", "dn": "cn=schema", "attributes": [
        ["objectClasses", ["top", {"text": "( 1.2 )", "copies": 200000}, {"hex": "00", "times": 3, "copies": 2}]],
        ["cn", []]]}, {"code": 0}]},
     search_request("cn=schema", 0), 2,
     [(b"cn=schema", [(b"objectClasses", [b"top"] + [b"( 1.2 )"] * 200000 + [b"\0\0\0"] * 2), (b"cn", [])]),
      (5, 0, [])]),
    ({"op": "bind", "replies": [{"code": 10, "referral": [{"text": "ldap://a", "copies": 300000}, "ldap://b/"]}]},
     bind_request(), 1, [(1, 10, [b"ldap://a"] * 300000 + [b"ldap://b/"])]),
    ({"op": "search", "replies": [{"type": "reference", "uris": [{"text": "ldap://c/", "copies": 5000}]}, {"code": 0}]},
     search_request("o=org"), 2, [[b"ldap://c/"] * 5000, (5, 0, [])]),
    ({"op": "search", "replies": [{"type": "entry", "dn": "o=org", "attributes": {"o": "org"}, "repeat": 1000},
                                  {"code": 4}]},
     search_request("o=org", 0), 1001, [(b"o=org", [(b"o", [b"org"])])] * 1000 + [(5, 4, [])]),
    ({"op": "search", "replies": [{"code": 0, "controls": [
        {"type": "1.2.840.113556.1.4.319", "size": 7, "cookie": {"hex": "c0", "times": 200000}}]}]},
     search_request("o=org"), 1, [(5, 0, [])]),
]
# The paged-results value of the last one, as the client reads it from the message's controls.
PAGED_COOKIE = tlv(0x30, fd.ber_integer(7) + tlv(0x04, b"\xc0" * 200000))


@pytest.mark.parametrize("rule, sent, count, expect", FLOODS,
                         ids=["megabyte value", "copies of values", "bind referral", "reference", "entries",
                              "paging cookie"])
def test_fakedir_floods_from_a_short_script(fakedir, client, rule, sent, count, expect):
    fakedir.script(rule)
    client.send(message(1, sent))
    got = [client.read() for _ in range(count)]
    assert [r.summary() for r in got] == expect
    assert {r.message_id for r in got} == {1}
    controls = [c for r in rule["replies"] for c in r.get("controls", [])]
    if controls:
        assert got[-1].raw.endswith(tlv(0x04, PAGED_COOKIE))


def test_fakedir_tree_keeps_copies_and_rules_tell_reads_by_attribute(fakedir, client):
    # Three base reads of the subschema entry that differ only in the attribute they ask for: a rule
    # takes the one naming its attribute (in any letter case), the tree answers the others.
    fakedir.tree_put("cn=schema", {"modifyTimestamp": "20240101000000Z",
                                   "objectClasses": [{"text": "( 9 )", "copies": 1000}],
                                   "ldapSyntaxes": {"text": "s", "times": 100000}})
    fakedir.script({"op": "search", "dn": "cn=schema", "attribute": "OBJECTCLASSES",
                    "replies": [{"type": "entry", "dn": "cn=schema", "attributes": {"objectClasses": ["flood"]}},
                                {"code": 0}]})
    reads = ["modifyTimestamp", "ldapSyntaxes", "objectclasses", "objectClasses"]
    client.send(*[message(i + 1, search_request("cn=schema", 0, attributes=["cn", a])) for i, a in enumerate(reads)])
    entries = [client.read().summary() for _ in range(2 * len(reads))][::2]
    assert entries == [(b"cn=schema", [(b"modifyTimestamp", [b"20240101000000Z"])]),
                       (b"cn=schema", [(b"ldapSyntaxes", [b"s" * 100000])]),
                       (b"cn=schema", [(b"objectClasses", [b"flood"])]),
                       (b"cn=schema", [(b"objectClasses", [b"( 9 )"] * 1000)])]
    for bad in ({"text": "x", "times": -1}, {"text": "x", "copies": "many"}):
        with pytest.raises(PeerError):
            fakedir.tree_put("cn=bad,o=org", {"cn": [bad]})


def test_fakedir_refuses_bad_scripts(fakedir):
    for rule in ({"replies": [{"type": "nonsense"}]}, {"close": "sometimes"}, {"unknown": 1}):
        with pytest.raises(PeerError):
            fakedir.script(rule)
    assert fakedir.command("pending")["pending"] == 0


# -- fakedir engine model -------------------------------------------------------------------------

def server_specific_request(obj, server, names):
    value = octets(obj) + octets(server) + fd.ber_integer(1) + fd.ber_integer(0) + fd.ber_integer(len(names))
    return extended_request("2.16.840.1.113719.1.14.100.129", value + tlv(0x31, b"".join(octets(n) for n in names)))


def test_fakedir_engine_model_answers_server_specific_values_from_its_table(fakedir, client):
    obj, srv = ".cn=Drv.cn=Set.o=system.T=t.", ".cn=srv.o=system.T=t."
    fakedir.engine("values", object=obj, server=srv, attribute="A", values=["1", "2"])
    fakedir.engine("values", object=obj, server=srv, attribute="S", values=["<x/>"], stream=True)
    fakedir.engine("fail", name="F", code=53, message="busy")
    client.send(message(1, server_specific_request(obj, srv, ["A", "missing"])))
    pairs = octets("A") + octets("1") + octets("A") + octets("2")
    assert client.read().parts[-1] == b"\x30\x84" + len(pairs).to_bytes(4, "big") + pairs
    client.send(message(2, server_specific_request(obj, srv, ["S"])))
    assert client.read().parts[-1] == b"S=<x/>"
    client.send(message(3, server_specific_request(obj, srv, ["A", "F"])))
    assert client.read().code == 53
    recorded = fakedir.wait_for_requests(3)[0]
    assert recorded["engine"] == {"object": obj, "server": srv, "timeout": 1, "type": 0, "count": 2,
                                  "names": ["A", "missing"]}


def test_fakedir_engine_model_answers_effective_privileges_from_its_table(fakedir, client):
    fakedir.engine("rights", trustee="cn=u,o=org", dn="cn=Drv,o=system", rights={"[Entry Rights]": 16, "A": 2})
    value = octets("cn=u,o=org") + octets("cn=drv,o=system") + tlv(0x30, octets("[Entry Rights]") + octets("A")
                                                                    + octets("B"))
    client.send(message(1, extended_request("2.16.840.1.113719.1.27.100.103", value)))
    v = client.read().parts[-1]
    assert v[14] == 3 and [v[21 + 9 * i + 8] for i in range(3)] == [16, 2, 0]


def test_fakedir_driver_tree_keeps_insertion_order(fakedir, client):
    fakedir.driver_tree()
    tree = list(fakedir.tree())
    drivers = [dn for dn in tree if dn.endswith(",cn=Set,o=system")]
    assert drivers == ["cn=Drv,cn=Set,o=system", "cn=Drv2,cn=Set,o=system"]
    assert "cn=schema" in tree and "cn=srv,o=system" in tree
    client.send(message(1, search_request("cn=Set,o=system", scope=1)))
    assert [client.read().parts[0] for _ in range(2)] == [b"cn=Drv,cn=Set,o=system", b"cn=Drv2,cn=Set,o=system"]
