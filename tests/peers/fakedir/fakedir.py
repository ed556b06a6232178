#!/usr/bin/python3
"""Fake directory server for tests: LDAPS on 127.0.0.1 whose replies a test scripts.

Usage: fakedir.py <info.json> [--workdir DIR] [--cert F --key F --ca F [--other-cert F --other-key F]]

It listens on two free ports of 127.0.0.1: LDAPS (TLS 1.2 only) and a plain-TCP control port that
speaks JSON lines (tests/peers/README.md lists the commands). Requests are framed by hand, so every
request is recorded with its exact bytes even when it does not decode; they are decoded with pyasn1
and the RFC 4511 definitions of python3-ldap3; replies are encoded by hand in the same layout, so
that message IDs outside 0..2^31-1 and foreign tags can be sent too, and a message of millions of
values or of megabyte values is made in a moment from a script of a few bytes.

Without a script every request gets a plausible default answer from a small in-memory tree: binds
succeed, searches, adds, modifies, renames, deletes and compares work on the tree, extended
operations succeed without a value, unbind closes the connection, abandon is ignored.

When the certificates are not given, a test CA with a localhost certificate and a certificate for
another host name are made in --workdir (default: the folder of info.json). The info file (written
once the ports listen) holds the ports, the pid and the certificate paths. TERM or INT stops it; so
does the end of the process that started it.
"""

import argparse
import asyncio
import binascii
import json
import os
import re
import ssl
import sys
import traceback

from pyasn1.codec.ber import decoder as ber_decoder
from pyasn1.type import namedtype, univ
from ldap3.protocol import rfc4511 as ldap

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlife  # noqa: E402
import testpki  # noqa: E402
import engine_model  # noqa: E402

MAX_MESSAGE = 16 * 1024 * 1024

REQUEST_OPS = {
    0: "bind", 2: "unbind", 3: "search", 6: "modify", 8: "add", 10: "delete", 12: "moddn", 14: "compare",
    16: "abandon", 23: "extended",
}
RESPONSE_TAG = {"bind": 1, "search": 5, "modify": 7, "add": 9, "delete": 11, "moddn": 13, "compare": 15,
                "extended": 24}
COMPONENT_OPS = {
    "bindRequest": "bind", "unbindRequest": "unbind", "searchRequest": "search", "modifyRequest": "modify",
    "addRequest": "add", "delRequest": "delete", "modDNRequest": "moddn", "compareRequest": "compare",
    "abandonRequest": "abandon", "extendedReq": "extended",
}

SEED_TREE = [
    ("", [("objectClass", ["top"]), ("directoryTreeName", ["FAKEDIR-TREE"]), ("supportedLDAPVersion", ["3"]),
          ("namingContexts", ["o=org"]), ("subschemaSubentry", ["cn=schema"])]),
    ("o=org", [("objectClass", ["top", "organization"]), ("o", ["org"])]),
    ("ou=people,o=org", [("objectClass", ["top", "organizationalUnit"]), ("ou", ["people"])]),
]


class ScriptError(Exception):
    pass


class FramingError(Exception):
    def __init__(self, message, raw):
        super().__init__(message)
        self.raw = raw


# ---------------------------------------------------------------------------------------------
# BER by hand: the envelope, retagging, and a tolerant peek at requests pyasn1 refuses.

def ber_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def ber_tlv(identifier, content):
    return identifier + ber_length(len(content)) + content


def ber_integer(value, tag=0x02):
    length = 1
    while True:
        try:
            body = value.to_bytes(length, "big", signed=True)
            break
        except OverflowError:
            length += 1
    return ber_tlv(bytes([tag]), body)


def application_identifier(tag, constructed=True):
    first = 0x40 | (0x20 if constructed else 0)
    if tag < 31:
        return bytes([first | tag])
    groups = []
    while True:
        groups.insert(0, tag & 0x7F)
        tag >>= 7
        if not tag:
            break
    return bytes([first | 0x1F]) + bytes([g | 0x80 for g in groups[:-1]] + [groups[-1]])


def split_element(data, pos=0):
    """Returns (tag class, constructed, tag number, content start, content end) of the element at pos."""
    if pos >= len(data):
        raise ValueError("no element")
    ident = data[pos]
    pos += 1
    tag = ident & 0x1F
    if tag == 0x1F:
        tag = 0
        while True:
            if pos >= len(data):
                raise ValueError("truncated tag")
            b = data[pos]
            pos += 1
            tag = (tag << 7) | (b & 0x7F)
            if not b & 0x80:
                break
    if pos >= len(data):
        raise ValueError("truncated length")
    first = data[pos]
    pos += 1
    if first < 0x80:
        length = first
    elif first == 0x80:
        raise ValueError("indefinite length")
    else:
        n = first & 0x7F
        if pos + n > len(data):
            raise ValueError("truncated length")
        length = int.from_bytes(data[pos:pos + n], "big")
        pos += n
    if pos + length > len(data):
        raise ValueError("length beyond the data")
    return ident >> 6, bool(ident & 0x20), tag, pos, pos + length


def retag(element, tag):
    """The element (an encoded protocol operation) with its identifier replaced by [APPLICATION tag]."""
    _, constructed, _, start, end = split_element(element)
    return ber_tlv(application_identifier(tag, constructed), element[start:end])


def peek_header(raw):
    """(message ID, operation tag) read without pyasn1; None where the bytes do not tell."""
    try:
        _, _, _, start, end = split_element(raw)
        _, _, tag, istart, iend = split_element(raw, start)
        message_id = int.from_bytes(raw[istart:iend], "big", signed=True) if tag == 2 and iend > istart else None
        cls, _, op_tag, _, _ = split_element(raw, iend)
        return message_id, (op_tag if cls == 1 else None)
    except ValueError:
        return None, None


async def read_message(reader):
    """Reads one whole BER element; FramingError (with the bytes read so far) when it cannot be framed."""
    raw = bytearray()
    raw += await reader.readexactly(1)
    try:
        if raw[0] & 0x1F == 0x1F:
            while True:
                raw += await reader.readexactly(1)
                if not raw[-1] & 0x80:
                    break
                if len(raw) > 6:
                    raise FramingError("tag too long", bytes(raw))
        raw += await reader.readexactly(1)
        first = raw[-1]
        if first == 0x80:
            raise FramingError("indefinite length", bytes(raw))
        if first < 0x80:
            length = first
        else:
            n = first & 0x7F
            if n > 4:
                raise FramingError("length of %d octets" % n, bytes(raw))
            raw += await reader.readexactly(n)
            length = int.from_bytes(raw[-n:], "big")
        if length > MAX_MESSAGE:
            raise FramingError("message of %d octets is too long" % length, bytes(raw))
        raw += await reader.readexactly(length)
    except asyncio.IncompleteReadError as e:
        raise FramingError("connection ended inside a message", bytes(raw) + e.partial)
    return bytes(raw)


# ---------------------------------------------------------------------------------------------
# Values between JSON and bytes.

def to_json_value(b):
    b = bytes(b)
    try:
        return b.decode("utf-8")
    except UnicodeDecodeError:
        return {"hex": b.hex()}


def from_json_value(v):
    """One value: a text, a number, a boolean, or {"text"|"hex": ..., "times": n} (those bytes n times, so a
    value of megabytes needs no more than a few bytes on the control line)."""
    if isinstance(v, dict):
        if "hex" in v:
            b = binascii.unhexlify(v["hex"])
        elif "text" in v:
            b = v["text"].encode()
        else:
            raise ScriptError("a value object needs \"hex\" or \"text\"")
        return b * _count(v, "times")
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return str(v).encode()
    if isinstance(v, bool):
        return b"TRUE" if v else b"FALSE"
    if isinstance(v, str):
        return v.encode()
    raise ScriptError("unusable value %r" % (v,))


def _count(v, key):
    n = v.get(key, 1)
    if not isinstance(n, int) or isinstance(n, bool) or n < 0:
        raise ScriptError("%s must be a count, not %r" % (key, n))
    return n


def value_runs(values):
    """A list of values (a single value may stand alone) -> [(bytes, copies)]: a value object with
    "copies": n stands for n equal values, so that an attribute of millions of values, or a referral of
    millions of URIs, is scripted in a few bytes and encoded without a loop per value."""
    if not isinstance(values, list):
        values = [values]
    return [(from_json_value(v), _count(v, "copies") if isinstance(v, dict) else 1) for v in values]


def attribute_runs(spec):
    """[[name, [values]]...] or {name: [values]} -> [(name, [(bytes, copies)])]."""
    items = spec.items() if isinstance(spec, dict) else spec
    return [(str(name), value_runs(values)) for name, values in items]


def attribute_list(spec):
    """The same with every copy spelled out: [(name, [bytes])] (what the tree keeps)."""
    return [(name, [b for b, n in runs for _ in range(n)]) for name, runs in attribute_runs(spec)]


# ---------------------------------------------------------------------------------------------
# DNs and the in-memory tree.

def split_unescaped(text, sep):
    parts, cur, i = [], "", 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            cur += text[i:i + 2]
            i += 2
            continue
        if c == sep:
            parts.append(cur)
            cur = ""
        else:
            cur += c
        i += 1
    parts.append(cur)
    return parts


# The names by which a directory also knows the naming attributes of the fake tree: every one of them
# names the same type.
TYPE_SYNONYMS = {"commonname": "cn", "2.5.4.3": "cn", "organizationname": "o", "2.5.4.10": "o",
                 "organizationalunitname": "ou", "2.5.4.11": "ou", "userid": "uid",
                 "0.9.2342.19200300.100.1.1": "uid"}


def norm_type(name):
    name = name.strip().lower()
    return TYPE_SYNONYMS.get(name, name)


def norm_rdn(rdn):
    avas = []
    for ava in split_unescaped(rdn, "+"):
        name, _, value = ava.partition("=")
        avas.append(norm_type(name) + "=" + value.strip().lower())
    return "+".join(sorted(avas))


def norm_dn(dn):
    dn = dn.strip()
    if not dn:
        return ""
    return ",".join(norm_rdn(r) for r in split_unescaped(dn, ","))


def parent_dn(ndn):
    parts = split_unescaped(ndn, ",")
    return ",".join(parts[1:]) if len(parts) > 1 else ""


def attr_base(name):
    return name.split(";", 1)[0].strip().lower()


class Entry:
    def __init__(self, dn, attributes):
        self.dn = dn
        self.attrs = {}  # lower-case name -> [name as given, [bytes]]
        for name, values in attributes:
            self.add_values(name, values)

    def add_values(self, name, values):
        slot = self.attrs.setdefault(attr_base(name), [name, []])
        slot[1].extend(values)

    def values(self, name):
        slot = self.attrs.get(attr_base(name))
        return slot[1] if slot else []

    def to_json(self):
        return {name: [to_json_value(v) for v in values] for name, values in self.attrs.values()}


class IndexedEntries(dict):
    """The tree's entries (normalised DN -> Entry) with an index of each entry's children, kept in the
    order the entries were first put, so a one-level search costs its own children rather than a scan
    of the whole tree (the benchmarks' trees hold tens of thousands of entries)."""

    def __init__(self):
        super().__init__()
        self._kids = {}  # parent normalised DN -> {child normalised DN: None}

    def __setitem__(self, key, value):
        if key not in self:
            self._kids.setdefault(parent_dn(key), {})[key] = None
        super().__setitem__(key, value)

    def __delitem__(self, key):
        super().__delitem__(key)
        self._kids.get(parent_dn(key), {}).pop(key, None)

    def pop(self, key, *default):
        if key in self:
            self._kids.get(parent_dn(key), {}).pop(key, None)
        return super().pop(key, *default)

    def update(self, other=(), **kw):
        for k, v in dict(other, **kw).items():
            self[k] = v

    def clear(self):
        super().clear()
        self._kids.clear()

    def kids(self, ndn):
        return list(self._kids.get(ndn, {}))


class Tree:
    def __init__(self):
        self.entries = IndexedEntries()

    def put(self, dn, attributes):
        self.entries[norm_dn(dn)] = Entry(dn, attributes)

    def get(self, dn):
        return self.entries.get(norm_dn(dn))

    def matched(self, ndn):
        """The DN of the nearest existing ancestor (the matched DN of a noSuchObject result)."""
        while ndn:
            ndn = parent_dn(ndn)
            if ndn in self.entries and ndn:
                return self.entries[ndn].dn
        return ""

    def children(self, ndn):
        return [k for k in self.entries.kids(ndn) if k and k != ndn]

    def subtree(self, ndn):
        if not ndn:
            return [k for k in self.entries if k]
        return [k for k in self.entries if k == ndn or k.endswith("," + ndn)]


# ---------------------------------------------------------------------------------------------
# Decoding requests.

# ldap3's Filter refers to itself through class attributes set after its alternatives were built,
# which is enough for encoding but makes pyasn1 misread nested filters. The search request is
# therefore decoded with the filter left as raw bytes, and the filter is read by parse_filter.
class _SearchRequest(univ.Sequence):
    tagSet = ldap.SearchRequest.tagSet
    componentType = namedtype.NamedTypes(*[
        namedtype.NamedType("filter", univ.Any()) if nt.name == "filter" else nt
        for nt in ldap.SearchRequest.componentType.namedTypes])


class _ProtocolOp(univ.Choice):
    componentType = namedtype.NamedTypes(*[
        namedtype.NamedType("searchRequest", _SearchRequest()) if nt.name == "searchRequest" else nt
        for nt in ldap.ProtocolOp.componentType.namedTypes])


class _LDAPMessage(univ.Sequence):
    componentType = namedtype.NamedTypes(*[
        namedtype.NamedType("protocolOp", _ProtocolOp()) if nt.name == "protocolOp" else nt
        for nt in ldap.LDAPMessage.componentType.namedTypes])


def _children(data, start, end):
    """[(start of the element, its split_element tuple)] of the elements between start and end."""
    out = []
    pos = start
    while pos < end:
        element = split_element(data[:end], pos)
        out.append((pos, element))
        pos = element[4]
    return out


def parse_filter(data, pos=0, depth=0):
    """One encoded filter -> (kind, ...) tuples; ValueError when the bytes are no filter."""
    if depth > 64:
        raise ValueError("filter nested too deeply")
    cls, _, tag, start, end = split_element(data, pos)
    if cls != 2:
        raise ValueError("filter element of class %d" % cls)
    if tag in (0, 1):
        return ("and" if tag == 0 else "or", [parse_filter(data[:end], at, depth + 1)
                                              for at, _ in _children(data, start, end)])
    if tag == 2:
        return ("not", parse_filter(data[:end], start, depth + 1))
    if tag == 7:
        return ("present", data[start:end].decode("utf-8", errors="replace"))
    parts = [element for _, element in _children(data, start, end)]
    if tag in (3, 5, 6, 8):
        if len(parts) != 2:
            raise ValueError("assertion of %d elements" % len(parts))
        kind = {3: "eq", 5: "ge", 6: "le", 8: "approx"}[tag]
        attr = data[parts[0][3]:parts[0][4]].decode("utf-8", errors="replace")
        return (kind, attr, data[parts[1][3]:parts[1][4]])
    if tag == 4:
        if len(parts) != 2:
            raise ValueError("substrings filter of %d elements" % len(parts))
        attr = data[parts[0][3]:parts[0][4]].decode("utf-8", errors="replace")
        pieces = [({0: "initial", 1: "any", 2: "final"}.get(c[2], "?"), data[c[3]:c[4]])
                  for _, c in _children(data, parts[1][3], parts[1][4])]
        return ("substrings", attr, pieces)
    if tag == 9:
        fields = {c[2]: data[c[3]:c[4]] for c in parts}
        return ("extensible", fields.get(1, b"").decode(errors="replace"), fields.get(2, b"").decode(errors="replace"),
                fields.get(3, b""), fields.get(4, b"\x00") != b"\x00")
    raise ValueError("unknown filter tag %d" % tag)


def filter_value(b):
    out = ""
    text = bytes(b).decode("utf-8", errors="surrogateescape")
    for ch in text:
        if ch in "*()\\\0":
            out += "\\%02x" % ord(ch)
        elif "\udc80" <= ch <= "\udcff":
            out += "\\%02x" % (ord(ch) - 0xDC00)
        else:
            out += ch
    return out


def filter_string(f):
    """The RFC 4515 text of a parsed filter."""
    kind = f[0]
    if kind in ("and", "or"):
        return "(" + ("&" if kind == "and" else "|") + "".join(filter_string(x) for x in f[1]) + ")"
    if kind == "not":
        return "(!" + filter_string(f[1]) + ")"
    if kind == "present":
        return "(%s=*)" % f[1]
    if kind in ("eq", "ge", "le", "approx"):
        op = {"eq": "=", "ge": ">=", "le": "<=", "approx": "~="}[kind]
        return "(%s%s%s)" % (f[1], op, filter_value(f[2]))
    if kind == "substrings":
        initial, middle, final = "", [], ""
        for which, value in f[2]:
            if which == "initial":
                initial = filter_value(value)
            elif which == "any":
                middle.append(filter_value(value))
            else:
                final = filter_value(value)
        return "(%s=%s*%s%s)" % (f[1], initial, "".join(m + "*" for m in middle), final)
    rule, attr, value, dn_attributes = f[1:]
    return "(%s%s%s:=%s)" % (attr, ":dn" if dn_attributes else "", ":" + rule if rule else "", filter_value(value))


class Decoded:
    """A decoded request: the pyasn1 message and, for a search, its parsed filter."""

    def __init__(self, msg, search_filter):
        self.msg = msg
        self.filter = search_filter

    def body(self):
        return self.msg["protocolOp"].getComponent()


def decode_request(raw):
    """Decodes one request; returns (fields dict, Decoded or None).

    Message ID and operation tag are read by hand first, so that they are known even for a request
    that does not decode; decode_error then says why.
    """
    fields = {}
    message_id, op_tag = peek_header(raw)
    fields["message_id"] = message_id
    fields["op_tag"] = op_tag
    fields["op"] = REQUEST_OPS.get(op_tag, "unknown") if op_tag is not None else "undecodable"
    try:
        msg, rest = ber_decoder.decode(raw, asn1Spec=_LDAPMessage())
        if rest:
            raise ValueError("%d octets after the message" % len(rest))
        search_filter = None
        if msg["protocolOp"].getName() == "searchRequest":
            search_filter = parse_filter(bytes(msg["protocolOp"]["searchRequest"]["filter"]))
        decoded = dict(fields)
        _request_fields(msg, search_filter, decoded)
    except Exception as e:  # pyasn1 raises many kinds; all mean the same here
        fields["decode_error"] = str(e) or e.__class__.__name__
        return fields, None
    return decoded, Decoded(msg, search_filter)


def _text(value):
    return bytes(value).decode("utf-8", errors="replace")


def _request_fields(msg, search_filter, fields):
    fields["message_id"] = int(msg["messageID"])
    op = msg["protocolOp"]
    name = op.getName()
    fields["op"] = COMPONENT_OPS.get(name, "unknown")
    body = op.getComponent()
    if fields["op"] == "bind":
        fields["dn"] = _text(body["name"])
        fields["version"] = int(body["version"])
        auth = body["authentication"]
        fields["auth"] = auth.getName()
        if auth.getName() == "simple":
            fields["password"] = to_json_value(auth["simple"])
    elif fields["op"] == "search":
        fields["base"] = _text(body["baseObject"])
        fields["scope"] = int(body["scope"])
        fields["deref"] = int(body["derefAliases"])
        fields["size_limit"] = int(body["sizeLimit"])
        fields["time_limit"] = int(body["timeLimit"])
        fields["types_only"] = bool(body["typesOnly"])
        fields["filter"] = filter_string(search_filter)
        fields["attributes"] = [_text(a) for a in body["attributes"]]
    elif fields["op"] == "modify":
        fields["dn"] = _text(body["object"])
        fields["changes"] = [{"operation": int(c["operation"]), "type": _text(c["modification"]["type"]),
                              "values": [to_json_value(v) for v in c["modification"]["vals"]]}
                             for c in body["changes"]]
    elif fields["op"] == "add":
        fields["dn"] = _text(body["entry"])
        fields["attributes"] = [[_text(a["type"]), [to_json_value(v) for v in a["vals"]]] for a in body["attributes"]]
    elif fields["op"] == "delete":
        fields["dn"] = _text(body)
    elif fields["op"] == "moddn":
        fields["dn"] = _text(body["entry"])
        fields["new_rdn"] = _text(body["newrdn"])
        fields["delete_old_rdn"] = bool(body["deleteoldrdn"])
        if body["newSuperior"].isValue:
            fields["new_superior"] = _text(body["newSuperior"])
    elif fields["op"] == "compare":
        fields["dn"] = _text(body["entry"])
        fields["attribute"] = _text(body["ava"]["attributeDesc"])
        fields["value"] = to_json_value(body["ava"]["assertionValue"])
    elif fields["op"] == "abandon":
        fields["abandon_id"] = int(body)
    elif fields["op"] == "extended":
        fields["oid"] = _text(body["requestName"])
        if body["requestValue"].isValue:
            fields["value_hex"] = bytes(body["requestValue"]).hex()
    controls = msg["controls"]
    if controls.isValue:
        fields["controls"] = []
        for c in controls:
            control = {"type": _text(c["controlType"]), "critical": bool(c["criticality"])}
            if c["controlValue"].isValue:
                control["value_hex"] = bytes(c["controlValue"]).hex()
            fields["controls"].append(control)


# ---------------------------------------------------------------------------------------------
# Building replies.

def envelope(message_id, op_element, controls=b""):
    return ber_tlv(b"\x30", ber_integer(message_id) + op_element + controls)


def encode_controls(spec):
    out = b""
    for c in spec:
        body = ber_tlv(b"\x04", c["type"].encode())
        if c.get("critical"):
            body += b"\x01\x01\xff"
        if "value_hex" in c:
            body += ber_tlv(b"\x04", binascii.unhexlify(c["value_hex"]))
        elif "cookie" in c:
            # The paged-results value (RFC 2696): the size and a cookie that may be a value object.
            cookie = ber_tlv(b"\x04", from_json_value(c["cookie"]))
            body += ber_tlv(b"\x04", ber_tlv(b"\x30", ber_integer(int(c.get("size", 0))) + cookie))
        elif "value" in c:
            body += ber_tlv(b"\x04", c["value"].encode())
        out += ber_tlv(b"\x30", body)
    return ber_tlv(b"\xa0", out)


def octet_runs(runs):
    """OCTET STRINGs of [(bytes, copies)], each copy encoded once and repeated."""
    return b"".join(ber_tlv(b"\x04", v) * n for v, n in runs)


def _octets(text):
    return ber_tlv(b"\x04", text.encode() if isinstance(text, str) else bytes(text))


def result_element(tag, code, matched_dn, message, referral=None, name=None, value=None):
    """An LDAPResult-shaped operation with [APPLICATION tag]: code, matched DN, message, the referral
    ([(bytes, copies)]) and an ExtendedResponse's responseName and responseValue. Encoded by hand, as
    every reply element here: pyasn1 would take minutes for millions of values."""
    content = ber_integer(code, 0x0A) + _octets(matched_dn) + _octets(message)
    if referral:
        content += ber_tlv(b"\xa3", octet_runs(referral))
    if name is not None:
        content += ber_tlv(b"\x8a", name.encode() if isinstance(name, str) else bytes(name))
    if value is not None:
        content += ber_tlv(b"\x8b", value)
    return ber_tlv(application_identifier(tag), content)


def entry_element(dn, attributes):
    """A SearchResultEntry of [(name, [(bytes, copies)])]."""
    attrs = b"".join(ber_tlv(b"\x30", _octets(name) + ber_tlv(b"\x31", octet_runs(runs))) for name, runs in attributes)
    return ber_tlv(b"\x64", _octets(dn) + ber_tlv(b"\x30", attrs))


def reference_element(uris):
    """A SearchResultReference of [(bytes, copies)]."""
    return ber_tlv(b"\x73", octet_runs(uris))


def piece_value(size):
    """An engine chunk reply's value holding `size` octets of "p" (the engine's layout: a SEQUENCE with a
    four-octet length around one OCTET STRING with a long-form length)."""
    body = ber_length(size)
    if len(body) == 1:
        body = b"\x81" + body
    content = b"\x04" + body + b"p" * size
    return b"\x30\x84" + len(content).to_bytes(4, "big") + content


def build_reply(reply, request):
    """Bytes of one scripted reply message (see the README for the fields)."""
    kind = reply.get("type", "result")
    if kind == "raw":
        return binascii.unhexlify(reply["hex"])
    if request is not None and request.get("message_id") is not None:
        default_id = request["message_id"]
    else:
        default_id = 0
    message_id = reply.get("message_id", default_id)
    request_op = request.get("op") if request else None
    if kind == "entry":
        attributes = attribute_runs(reply.get("attributes", []))
        if reply.get("empty_values"):
            attributes.append(("x", [(b"v" * int(reply.get("value_size", 0)), int(reply["empty_values"]))]))
        op = entry_element(reply.get("dn", ""), attributes)
    elif kind == "reference":
        op = reference_element(value_runs(reply.get("uris", [])))
    elif kind in ("result", "extended"):
        tag = reply.get("op_tag", 24 if kind == "extended" else RESPONSE_TAG.get(request_op, 24))
        value = None
        if "value_hex" in reply:
            value = binascii.unhexlify(reply["value_hex"])
        elif "value" in reply:
            value = reply["value"].encode()
        elif "piece_fill" in reply:
            value = piece_value(int(reply["piece_fill"]))
        message = reply.get("message", "")
        if "message_fill" in reply:
            message = "E" * int(reply["message_fill"])
        op = result_element(tag, int(reply.get("code", 0)), reply.get("matched_dn", ""), message,
                            value_runs(reply.get("referral") or []), reply.get("name"), value)
    else:
        raise ScriptError("unknown reply type %r" % kind)
    if "op_tag" in reply and kind in ("entry", "reference"):
        op = retag(op, reply["op_tag"])
    controls = encode_controls(reply["controls"]) if reply.get("controls") else b""
    return envelope(message_id, op, controls)


def validate_reply(reply):
    if not isinstance(reply, dict):
        raise ScriptError("a reply must be an object")
    if "hold" in reply and not isinstance(reply["hold"], str):
        raise ScriptError("hold must be a name")
    kind = reply.get("type", "result")
    if kind == "default":
        return
    if kind == "raw" and "hex" not in reply:
        raise ScriptError("a raw reply needs \"hex\"")
    build_reply(reply, {"message_id": 1, "op": "extended"})  # raises on anything it cannot encode


# ---------------------------------------------------------------------------------------------
# Default answers from the tree.

def evaluate(f, entry):
    """Whether the entry matches a parsed filter; values compare without regard to letter case."""
    kind = f[0]
    if kind == "and":
        return all(evaluate(x, entry) for x in f[1])
    if kind == "or":
        return any(evaluate(x, entry) for x in f[1])
    if kind == "not":
        return not evaluate(f[1], entry)
    if kind == "present":
        name = attr_base(f[1])
        return name == "objectclass" or bool(entry.values(name))
    if kind in ("eq", "approx", "ge", "le"):
        want = f[2].lower()
        values = [v.lower() for v in entry.values(f[1])]
        if kind in ("eq", "approx"):
            return want in values

        def key(v):
            try:
                return (0, int(v), b"")
            except ValueError:
                return (1, 0, v)
        if kind == "ge":
            return any(key(v) >= key(want) for v in values)
        return any(key(v) <= key(want) for v in values)
    if kind == "substrings":
        pattern = b""
        for which, value in f[2]:
            piece = re.escape(value.lower())
            if which == "initial":
                pattern = piece
            elif which == "any":
                pattern += b".*" + piece
            else:
                pattern += b".*" + piece + b"$"
        rx = re.compile(pattern, re.DOTALL)
        return any(rx.match(v.lower()) for v in entry.values(f[1]))
    return False


# ---------------------------------------------------------------------------------------------
# The subschema entry: its descriptions (RFC 4512) are matched by what they name, as a directory
# server does, not by their whole text.

SUBSCHEMA_DN = "cn=schema"
SCHEMA_DESCRIPTIONS = ("attributetypes", "objectclasses", "ldapsyntaxes")


def schema_names(value):
    """The OID and the NAMEs of one description, in lower case."""
    text = bytes(value).decode("utf-8", errors="replace").strip()
    words = re.findall(r"'[^']*'|[()]|[^\s()']+", text.lstrip("(").strip())
    if not words:
        return []
    names = [words[0]]
    if "NAME" in words:
        at = words.index("NAME") + 1
        if at < len(words) and words[at] == "(":
            end = words.index(")", at) if ")" in words[at:] else len(words)
            names += words[at + 1:end]
        elif at < len(words):
            names.append(words[at])
    return [n.strip("'").lower() for n in names]


def is_description(ndn, name):
    return ndn == SUBSCHEMA_DN and attr_base(name) in SCHEMA_DESCRIPTIONS


def same_description(a, b):
    """Two descriptions of the subschema entry are one when they have the same OID."""
    na, nb = schema_names(a), schema_names(b)
    return bool(na) and bool(nb) and na[0] == nb[0]


def described(entry, f):
    """For an equality filter on a description attribute of the subschema entry: the entry's values that
    name the asserted value by their OID or a NAME ([name, values]); None for any other filter."""
    if f[0] != "eq" or not is_description(norm_dn(entry.dn), f[1]):
        return None
    want = bytes(f[2]).decode("utf-8", errors="replace").lower()
    name = entry.attrs.get(attr_base(f[1]), [f[1], []])[0]
    return [name, [v for v in entry.values(f[1]) if want in schema_names(v)]]


def described_whole(entry, f):
    """The same test as a directory server makes it: whether a value of the description attribute has
    the asserted OID; None for any other filter."""
    if f[0] != "eq" or not is_description(norm_dn(entry.dn), f[1]):
        return None
    want = bytes(f[2]).decode("utf-8", errors="replace").lower()
    return any(schema_names(v)[:1] == [want] for v in entry.values(f[1]))


class Defaults:
    """The answers a request gets when no script rule takes it."""

    def __init__(self, tree, engine=None):
        self.tree = tree
        self.engine = engine  # engine_model.EngineModel: engine and privileges requests

    def answer(self, conn, request, decoded):
        """Returns (list of reply dicts, close after sending)."""
        op = request["op"]
        if decoded is None or op in ("abandon", "unknown", "undecodable"):
            return [], False
        if op == "unbind":
            return [], True
        handler = getattr(self, "_" + op, None)
        if handler is None:
            return [], False
        return handler(conn, request, decoded), False

    @staticmethod
    def result(code=0, matched_dn="", message=""):
        return {"type": "result", "code": code, "matched_dn": matched_dn, "message": message}

    def whole_subschema(self):
        return bool(self.engine and getattr(self.engine, "whole_subschema", False))

    def _no_such(self, dn):
        return self.result(32, self.tree.matched(norm_dn(dn)), "no such entry")

    def _bind(self, conn, request, decoded):
        conn.bound_dn = request.get("dn", "")
        return [self.result()]

    def _extended(self, conn, request, decoded):
        modelled = self.engine.answer(request) if self.engine else None
        return modelled if modelled is not None else [self.result()]

    def _search(self, conn, request, decoded):
        base = norm_dn(request["base"])
        scope = request["scope"]
        if base == "" and scope == 0:
            candidates = [""] if "" in self.tree.entries else []
        elif base and base not in self.tree.entries:
            return [self._no_such(request["base"])]
        elif scope == 0:
            candidates = [base]
        elif scope == 1:
            candidates = self.tree.children(base)
        else:
            candidates = self.tree.subtree(base)
        wanted = [attr_base(a) for a in request["attributes"]]
        everything = not wanted or "*" in wanted
        replies = []
        limit = request["size_limit"]
        for key in candidates:
            entry = self.tree.entries[key]
            whole = described_whole(entry, decoded.filter) if scope == 0 and self.whole_subschema() else None
            if whole is False:
                continue
            descriptions = described(entry, decoded.filter) if scope == 0 and whole is None else None
            if descriptions is not None:
                # The subschema entry with only the descriptions that the filter names.
                if descriptions[1]:
                    values = [] if request["types_only"] else [{"hex": v.hex()} for v in descriptions[1]]
                    replies.append({"type": "entry", "dn": entry.dn, "attributes": [[descriptions[0], values]]})
                continue
            if whole is None and not evaluate(decoded.filter, entry):
                continue
            if limit and len(replies) >= limit:
                replies.append(self.result(4, "", "size limit exceeded"))
                return replies
            attrs = []
            for name, values in entry.attrs.values():
                if everything or attr_base(name) in wanted:
                    attrs.append([name, [] if request["types_only"] else [{"hex": v.hex()} for v in values]])
            replies.append({"type": "entry", "dn": entry.dn, "attributes": attrs})
        replies.append(self.result())
        return replies

    def _add(self, conn, request, decoded):
        ndn = norm_dn(request["dn"])
        if ndn in self.tree.entries:
            return [self.result(68, "", "entry already exists")]
        parent = parent_dn(ndn)
        if parent and parent not in self.tree.entries:
            return [self._no_such(request["dn"])]
        self.tree.put(request["dn"], [(_text(a["type"]), [bytes(v) for v in a["vals"]])
                                      for a in decoded.body()["attributes"]])
        return [self.result()]

    def _delete(self, conn, request, decoded):
        refused = self.engine.delete_refusal(request["dn"]) if self.engine else None
        if refused:
            return [refused]
        ndn = norm_dn(request["dn"])
        if ndn not in self.tree.entries or not ndn:
            return [self._no_such(request["dn"])]
        if self.tree.children(ndn):
            return [self.result(66, "", "entry has children")]
        del self.tree.entries[ndn]
        return [self.result()]

    def _modify(self, conn, request, decoded):
        entry = self.tree.get(request["dn"])
        if entry is None:
            return [self._no_such(request["dn"])]
        staged = Entry(entry.dn, [(name, list(values)) for name, values in entry.attrs.values()])
        for change in decoded.body()["changes"]:
            operation = int(change["operation"])
            name = _text(change["modification"]["type"])
            values = [bytes(v) for v in change["modification"]["vals"]]
            current = staged.values(name)
            if operation == 0:
                for v in values:
                    if v.lower() in [c.lower() for c in current] or (
                            is_description(norm_dn(entry.dn), name) and any(same_description(c, v) for c in current)):
                        return [self.result(20, "", "value exists")]
                staged.add_values(name, values)
            elif operation == 1:
                if not current:
                    return [self.result(16, "", "no such attribute")]
                if not values:
                    del staged.attrs[attr_base(name)]
                    continue
                for v in values:
                    if is_description(norm_dn(entry.dn), name):
                        matches = [c for c in current if same_description(c, v)]
                    else:
                        matches = [c for c in current if c.lower() == v.lower()]
                    if not matches:
                        return [self.result(16, "", "no such value")]
                    current.remove(matches[0])
                if not current:
                    del staged.attrs[attr_base(name)]
            elif operation == 2:
                staged.attrs.pop(attr_base(name), None)
                if values:
                    staged.add_values(name, values)
            elif operation == 3:
                try:
                    step = int(values[0])
                    staged.attrs[attr_base(name)][1] = [str(int(c) + step).encode() for c in current]
                except (IndexError, KeyError, ValueError):
                    return [self.result(19, "", "cannot increment")]
            else:
                return [self.result(2, "", "unknown modify operation")]
        self.tree.entries[norm_dn(entry.dn)] = staged
        return [self.result()]

    def _moddn(self, conn, request, decoded):
        ndn = norm_dn(request["dn"])
        entry = self.tree.entries.get(ndn) if ndn else None
        if entry is None:
            return [self._no_such(request["dn"])]
        new_rdn = request["new_rdn"]
        if "new_superior" in request:
            superior = request["new_superior"]
        else:
            superior = ",".join(split_unescaped(entry.dn, ",")[1:])
        if norm_dn(superior) and norm_dn(superior) not in self.tree.entries:
            return [self._no_such(superior)]
        new_dn = new_rdn + ("," + superior if superior.strip() else "")
        new_ndn = norm_dn(new_dn)
        if new_ndn in self.tree.entries and new_ndn != ndn:
            return [self.result(68, "", "entry already exists")]
        if request["delete_old_rdn"]:
            for ava in split_unescaped(split_unescaped(entry.dn, ",")[0], "+"):
                name, _, value = ava.partition("=")
                values = entry.values(name)
                for v in [v for v in values if v.lower() == value.strip().encode().lower()]:
                    values.remove(v)
        for ava in split_unescaped(new_rdn, "+"):
            name, _, value = ava.partition("=")
            if value.strip().encode().lower() not in [v.lower() for v in entry.values(name)]:
                entry.add_values(name.strip(), [value.strip().encode()])
        moved = {}
        for key in self.tree.subtree(ndn):
            e = self.tree.entries.pop(key)
            if key == ndn:
                e.dn = new_dn
            else:
                head = split_unescaped(e.dn, ",")[: len(split_unescaped(key, ",")) - len(split_unescaped(ndn, ","))]
                e.dn = ",".join(head + [new_dn])
            moved[norm_dn(e.dn)] = e
        self.tree.entries.update(moved)
        return [self.result()]

    def _compare(self, conn, request, decoded):
        entry = self.tree.get(request["dn"])
        if entry is None:
            return [self._no_such(request["dn"])]
        values = entry.values(request["attribute"])
        if not values:
            return [self.result(16, "", "no such attribute")]
        want = bytes(decoded.body()["ava"]["assertionValue"]).lower()
        return [self.result(6 if want in [v.lower() for v in values] else 5)]


# ---------------------------------------------------------------------------------------------
# Rules and connections.

class Rule:
    FIELDS = {"op", "tag", "oid", "dn", "attribute", "connection", "times", "replies", "close"}

    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ScriptError("a rule must be an object")
        unknown = set(spec) - self.FIELDS
        if unknown:
            raise ScriptError("unknown rule fields: %s" % ", ".join(sorted(unknown)))
        self.op = spec.get("op", "any")
        self.tag = spec.get("tag")
        self.oid = spec.get("oid")
        self.dn = norm_dn(spec["dn"]) if "dn" in spec else None
        # One of a search's attributes: reads of one entry that differ only in what they ask for.
        self.attribute = attr_base(spec["attribute"]) if "attribute" in spec else None
        self.connection = spec.get("connection")
        self.times = int(spec.get("times", 1))
        self.replies = spec.get("replies", [])
        self.close = spec.get("close", "none")
        if self.close not in ("none", "graceful", "abort"):
            raise ScriptError("close must be none, graceful or abort")
        if not isinstance(self.replies, list):
            raise ScriptError("replies must be a list")
        for r in self.replies:
            validate_reply(r)
        self.used = 0

    def matches(self, conn, request):
        if self.times > 0 and self.used >= self.times:
            return False
        if self.op != "any" and self.op != request["op"]:
            return False
        if self.tag is not None and self.tag != request["op_tag"]:
            return False
        if self.oid is not None and self.oid != request.get("oid"):
            return False
        if self.dn is not None and self.dn != norm_dn(request.get("dn", request.get("base", "")) or ""):
            return False
        if self.attribute is not None and (request["op"] != "search" or self.attribute not in
                                           [attr_base(a) for a in request.get("attributes", [])]):
            return False
        if self.connection is not None and self.connection != conn.id:
            return False
        return True

    def spent(self):
        return self.times > 0 and self.used >= self.times


class Connection:
    def __init__(self, cid, writer):
        self.id = cid
        self.writer = writer
        self.open = True
        self.received = 0
        self.bound_dn = ""
        self.tls_error = None
        self.arrival = asyncio.Event()

    def send(self, data):
        if self.open:
            self.writer.write(data)

    def close(self, mode="graceful"):
        if not self.open:
            return
        self.open = False
        if mode == "abort":
            self.writer.transport.abort()
        else:
            self.writer.close()
        self.request_arrived()

    def request_arrived(self):
        old, self.arrival = self.arrival, asyncio.Event()
        old.set()


class FakeDir:
    def __init__(self, contexts):
        self.contexts = contexts
        self.context_name = "localhost"
        self.tree = Tree()
        for dn, attrs in SEED_TREE:
            self.tree.put(dn, attribute_list(attrs))
        self.engine = engine_model.EngineModel()
        self.defaults = Defaults(self.tree, self.engine)
        self.rules = []
        self.requests = []
        self.request_event = asyncio.Event()
        self.connections = {}
        self.next_connection = 1
        self.tasks = set()
        self.held = {}  # hold name -> [(connection, reply bytes, close)]

    # -- LDAPS side --------------------------------------------------------------------------

    async def handle_ldap(self, reader, writer):
        conn = Connection(self.next_connection, writer)
        self.next_connection += 1
        self.connections[conn.id] = conn
        try:
            await writer.start_tls(self.contexts[self.context_name], ssl_handshake_timeout=10)
        except Exception as e:  # a client refusing the certificate ends up here
            conn.tls_error = str(e) or e.__class__.__name__
            conn.open = False
            writer.transport.abort()
            return
        try:
            while conn.open:
                try:
                    raw = await read_message(reader)
                except FramingError as e:
                    if e.raw:
                        self.record(conn, e.raw, str(e))
                    break
                except (ConnectionError, ssl.SSLError, OSError):
                    break
                request, decoded = self.record(conn, raw)
                try:
                    self.dispatch(conn, request, decoded)
                except Exception:  # a fault of this server must not look like a dropped connection
                    traceback.print_exc()
                conn.request_arrived()
        finally:
            conn.close("graceful")

    def record(self, conn, raw, framing_error=None):
        conn.received += 1
        if framing_error:
            message_id, op_tag = peek_header(raw)
            fields = {"message_id": message_id, "op_tag": op_tag, "op": "undecodable",
                      "decode_error": framing_error}
            decoded = None
        else:
            fields, decoded = decode_request(raw)
        request = {"index": len(self.requests), "connection": conn.id, "seq": conn.received, "hex": raw.hex()}
        request.update(fields)
        self.requests.append(request)
        old, self.request_event = self.request_event, asyncio.Event()
        old.set()
        return request, decoded

    def dispatch(self, conn, request, decoded):
        rule = next((r for r in self.rules if r.matches(conn, request)), None)
        if rule is None:
            replies, close_after = self.defaults.answer(conn, request, decoded)
            self.run(conn, request, decoded, replies, "graceful" if close_after else "none")
            return
        rule.used += 1
        if rule.spent():
            self.rules.remove(rule)
        self.run(conn, request, decoded, rule.replies, rule.close)

    def run(self, conn, request, decoded, replies, close):
        """Sends the replies at once, keeps them for a release (hold), or sends them from a task when one
        of them waits (delay, hold_until or repeat)."""
        hold = next((r["hold"] for r in replies if r.get("hold")), None)
        if hold is not None:
            # The answer is made now, as the server would make it on arrival, and kept in transit.
            self.held.setdefault(hold, []).append((conn, self.build_all(conn, request, decoded, replies), close))
            return
        if any(r.get("delay_ms") or r.get("hold_until") or r.get("repeat") for r in replies):
            task = asyncio.get_running_loop().create_task(self.run_later(conn, request, decoded, replies, close))
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)
            return
        for r in replies:
            self.send_reply(conn, request, decoded, r)
        if close != "none":
            conn.close(close)

    async def run_later(self, conn, request, decoded, replies, close):
        for r in replies:
            hold = r.get("hold_until")
            while hold and conn.open and conn.received < hold:
                await conn.arrival.wait()
            if r.get("repeat"):
                # A flood, or a dribble with delay_ms: the same message `repeat` times, built once and
                # written as the client takes it, so that the server's memory stays small.
                data = build_reply(r, request)
                for _ in range(int(r["repeat"])):
                    if not conn.open:
                        break
                    if r.get("delay_ms"):
                        await asyncio.sleep(r["delay_ms"] / 1000.0)
                    conn.send(data)
                    try:
                        await conn.writer.drain()
                    except (ConnectionError, OSError):
                        break
                continue
            if r.get("delay_ms"):
                await asyncio.sleep(r["delay_ms"] / 1000.0)
            self.send_reply(conn, request, decoded, r)
        if close != "none":
            conn.close(close)

    def default_replies(self, conn, request, decoded, reply):
        """The built-in answers a "default" reply stands for, with the reply's own message id and
        controls where it names them, and whether the connection closes after them."""
        answers, close_after = self.defaults.answer(conn, request, decoded) if request else ([], False)
        out = []
        for r in answers:
            r = dict(r)
            for k in ("message_id", "controls"):
                if k in reply:
                    r[k] = reply[k]
            out.append(r)
        return out, close_after

    def build_all(self, conn, request, decoded, replies):
        out = []
        for reply in replies:
            if reply.get("type") != "default":
                out.append(build_reply(reply, request))
                continue
            out.extend(build_reply(r, request) for r in self.default_replies(conn, request, decoded, reply)[0])
        return out

    def send_reply(self, conn, request, decoded, reply):
        if reply.get("type") == "default":
            replies, close_after = self.default_replies(conn, request, decoded, reply)
            for r in replies:
                conn.send(build_reply(r, request))
            if close_after:
                conn.close()
            return
        conn.send(build_reply(reply, request))

    # -- control side ------------------------------------------------------------------------

    async def handle_control(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                try:
                    command = json.loads(line)
                    if not isinstance(command, dict):
                        raise ScriptError("a command must be a JSON object")
                    handler = getattr(self, "cmd_" + str(command.get("cmd")), None)
                    if handler is None:
                        raise ScriptError("unknown command %r" % command.get("cmd"))
                    answer = await handler(command)
                    answer["ok"] = True
                except Exception as e:  # every failure goes back to the test as the answer
                    answer = {"ok": False, "error": "%s: %s" % (e.__class__.__name__, e)}
                writer.write((json.dumps(answer) + "\n").encode())
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def cmd_ping(self, c):
        return {}

    async def cmd_script(self, c):
        rules = c.get("rules", [])
        if isinstance(rules, dict):
            rules = [rules]
        parsed = [Rule(r) for r in rules]
        self.rules.extend(parsed)
        return {"pending": len(self.rules)}

    async def cmd_clear_script(self, c):
        self.rules.clear()
        return {}

    async def cmd_pending(self, c):
        return {"pending": len(self.rules)}

    async def cmd_requests(self, c):
        return {"requests": self.requests[int(c.get("since", 0)):]}

    async def cmd_wait_requests(self, c):
        count = int(c["count"])
        loop = asyncio.get_running_loop()
        deadline = loop.time() + int(c.get("timeout_ms", 5000)) / 1000.0
        while len(self.requests) < count:
            left = deadline - loop.time()
            if left <= 0:
                break
            try:
                await asyncio.wait_for(self.request_event.wait(), left)
            except asyncio.TimeoutError:
                break
        return {"reached": len(self.requests) >= count, "requests": self.requests}

    async def cmd_held(self, c):
        return {"held": {name: len(kept) for name, kept in self.held.items()}}

    async def cmd_wait_held(self, c):
        name, count = c["hold"], int(c.get("count", 1))
        loop = asyncio.get_running_loop()
        deadline = loop.time() + int(c.get("timeout_ms", 5000)) / 1000.0
        while len(self.held.get(name, [])) < count and loop.time() < deadline:
            await asyncio.sleep(0.005)
        return {"reached": len(self.held.get(name, [])) >= count}

    async def cmd_release(self, c):
        kept = self.held.pop(c["hold"], [])
        for conn, messages, close in kept:
            if not conn.open:
                continue
            for message in messages:
                conn.send(message)
            if close != "none":
                conn.close(close)
        return {"released": len(kept)}

    async def cmd_wait_match(self, c):
        rule = Rule(dict(c["rule"], times=0))
        since = int(c.get("since", 0))
        loop = asyncio.get_running_loop()
        deadline = loop.time() + int(c.get("timeout_ms", 5000)) / 1000.0
        while True:
            for request in self.requests[since:]:
                conn = self.connections.get(request["connection"])
                if conn is not None and rule.matches(conn, request):
                    return {"reached": True, "request": request}
            left = deadline - loop.time()
            if left <= 0:
                return {"reached": False}
            try:
                await asyncio.wait_for(self.request_event.wait(), left)
            except asyncio.TimeoutError:
                pass

    async def cmd_clear_requests(self, c):
        self.requests.clear()
        return {}

    def _targets(self, c):
        which = c.get("connection")
        open_ones = [x for x in self.connections.values() if x.open]
        if which == "all" or (which is None and c.get("cmd") == "close"):
            return open_ones
        if which is None:
            return open_ones[-1:]
        conn = self.connections.get(int(which))
        return [conn] if conn is not None and conn.open else []

    async def cmd_send(self, c):
        replies = c.get("replies", [])
        for r in replies:
            if r.get("type") == "default":
                raise ScriptError("a pushed reply cannot be \"default\"")
            validate_reply(r)
        close = c.get("close", "none")
        targets = self._targets(c)
        if not targets:
            raise ScriptError("no open connection to send to")
        for conn in targets:
            self.run(conn, None, None, replies, close)
        return {"connections": [t.id for t in targets]}

    async def cmd_close(self, c):
        targets = self._targets(c)
        for conn in targets:
            conn.close(c.get("mode", "graceful"))
        return {"connections": [t.id for t in targets]}

    async def cmd_connections(self, c):
        return {"connections": [{"id": x.id, "open": x.open, "requests": x.received, "bound_dn": x.bound_dn,
                                 "tls_error": x.tls_error} for x in self.connections.values()]}

    async def cmd_tree_put(self, c):
        self.tree.put(c["dn"], attribute_list(c.get("attributes", [])))
        return {}

    async def cmd_tree_delete(self, c):
        return {"deleted": self.tree.entries.pop(norm_dn(c["dn"]), None) is not None}

    async def cmd_tree_get(self, c):
        return {"entries": {e.dn: e.to_json() for e in self.tree.entries.values()}}

    async def cmd_tree_clear(self, c):
        self.tree.entries.clear()
        return {}

    async def cmd_engine(self, c):
        return self.engine.command(c, lambda dn, attrs: self.tree.put(dn, attribute_list(attrs)))

    async def cmd_tls(self, c):
        name = c.get("cert")
        if name not in self.contexts:
            raise ScriptError("cert must be one of %s" % ", ".join(sorted(self.contexts)))
        self.context_name = name
        return {}


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


async def serve(args):
    workdir = os.path.abspath(args.workdir or os.path.dirname(os.path.abspath(args.info)))
    if args.cert:
        if not (args.key and args.ca):
            raise SystemExit("fakedir: --cert needs --key and --ca")
        pki = {"ca_file": args.ca, "cert_file": args.cert, "key_file": args.key,
               "other_cert_file": args.other_cert, "other_key_file": args.other_key,
               "other_host": testpki.OTHER_HOST if args.other_cert else None}
    else:
        pki = testpki.make_test_pki(os.path.join(workdir, "tls"))
    contexts = {"localhost": server_context(pki["cert_file"], pki["key_file"])}
    if pki.get("other_cert_file") and pki.get("other_key_file"):
        contexts["otherhost"] = server_context(pki["other_cert_file"], pki["other_key_file"])

    fake = FakeDir(contexts)
    ldap_server = await asyncio.start_server(fake.handle_ldap, "127.0.0.1", 0)
    control_server = await asyncio.start_server(fake.handle_control, "127.0.0.1", 0)
    port = ldap_server.sockets[0].getsockname()[1]
    info = {
        "host": "127.0.0.1",
        "port": port,
        "address": "127.0.0.1:%d" % port,
        "uri": "ldaps://127.0.0.1:%d/" % port,
        "control_port": control_server.sockets[0].getsockname()[1],
        "pid": os.getpid(),
        "ca_file": pki["ca_file"],
        "cert_file": pki["cert_file"],
        "other_host": pki.get("other_host"),
        "other_cert_file": pki.get("other_cert_file"),
        "other_key_file": pki.get("other_key_file"),
    }
    peerlife.write_info(args.info, info)
    await peerlife.until_stopped()
    ldap_server.close()
    control_server.close()
    for conn in fake.connections.values():
        if conn.open:
            conn.close("abort")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("info", help="JSON file to write the ports, pid and certificate paths to")
    parser.add_argument("--workdir", help="where to make the test certificates (default: the info file's folder)")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ca")
    parser.add_argument("--other-cert")
    parser.add_argument("--other-key")
    args = parser.parse_args()
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
