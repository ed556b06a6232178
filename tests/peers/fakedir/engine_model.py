"""Engine model of the fake directory server: the identity-synchronization engine's extended requests
and the effective-privileges request, answered from tables that a test fills over the control port.

A request value is decoded into fields (the flat elements the client sends: texts, integers and sets
of texts). What a request gets:
- 2.16.840.1.113719.1.14.100.129 (server-specific values), fields object, server, timeout, type, count,
  names: a scripted failure for the object or for one of the names, else the table's values of
  (object, server, name). A request for one name declared a stream attribute is answered as the engine
  answers a stream read (the text "<name>=<value>"); any other as name and value pairs, one pair per
  value, in the order of the names asked for.
- 2.16.840.1.113719.1.27.100.103 (effective privileges), fields trustee, dn, names: the rights of the
  table's (trustee, dn) per name (0 for a name without a row).
- Driver lifecycle requests (state, start option, resynchronisation, cache, chunks, statistics, event
  delete, entry id, version; fields texts and numbers in request order, "object" the first text): a
  scripted failure for the object (optionally only for one OID) or, for an event delete, for the event
  id as a name; else the tables below.
Every other extended request is left to the fake's default answer. An engine latency (microseconds)
delays every answer the model gives.

Control command {"cmd": "engine", "action": ...}:
  "values"  object, server, attribute, values (list of texts), stream (bool): a table row
  "fail"    object or name, code, message, times (0: for ever), oid (only that request), after (that
            many matching requests pass first): a scripted failure
  "rights"  trustee, dn, rights ({name: rights number}): the rights of a trustee on an entry
  "latency" us: the delay of every answer
  "state"   driver, server, states (list): the states that successive state queries report, the last
            one for ever
  "start_option" driver, server, option: what .126 reports; .127 sets it
  "text"    handle, text (or hex), fill and count (count copies of the one-byte text fill follow),
            fail_chunk (k: the k-th chunk request of the handle fails): a prepared text that chunk
            requests (.124) read from, piece after piece
  "cache"   driver, handle, size: the reply of a cache read (.150)
  "stats"   driver, handle, size: the reply of a statistics request (.119)
  "entry_id" driver, id: the reply of .152 (the driver as sent)
  "version" number (32-bit) or code: the reply of .11 and .125
  "resync"  mode ("now", "late", "fail", "never"): how .164 is answered
  "password_state" driver, server, flags (the octet) or hex (the whole reply value): the reply of .45
            (server "") and .128
  "object_password" driver, numbers (list): the reply of .37, one 8-octet integer element per number
  "policy_drivers" count, policy, using, references (default 4): puts drivers cn=B<i>,cn=Set,o=system
            (i from 0), each with that many "Velkor-Policies" values; every (count / using)-th driver's
            first value names the policy (set 14), the others name policies of their own. Drivers of an
            earlier call keep their place and are overwritten, so a larger count grows the tree.
  "clear"   empties every table
  "driver_tree" puts DRIVER_TREE and SCHEMA_ENTRY into the fake's in-memory tree
"""

# A driver set with two drivers and a server, in this order (searches return them so).
DRIVER_TREE = [
    ("o=system", [("objectClass", ["top", "organization"]), ("o", ["system"])]),
    ("cn=Set,o=system", [("objectClass", ["top", "Velkor-DriverSet"]), ("cn", ["Set"]),
                         ("Velkor-ServerList", ["cn=srv,o=system"])]),
    ("cn=Drv,cn=Set,o=system", [("objectClass", ["top", "Velkor-Driver"]), ("cn", ["Drv"])]),
    ("cn=Drv2,cn=Set,o=system", [("objectClass", ["top", "Velkor-Driver"]), ("cn", ["Drv2"])]),
    ("cn=srv,o=system", [("objectClass", ["top", "corvelServer"]), ("cn", ["srv"])]),
]

# The subschema entry: enough for the value codec's syntax table and the engine's attribute caches.
# Syntax numbers: 8 integer, 21 stream, 3 case-ignore string.
SCHEMA_ENTRY = ("cn=schema", [
    ("objectClass", ["top", "subschema"]),
    ("cn", ["schema"]),
    ("ldapSyntaxes", [
        "( 2.16.840.1.113719.1.1.5.1.8 X-SKARN_SYNTAX '8' )",
        "( 2.16.840.1.113719.1.1.5.1.21 X-SKARN_SYNTAX '21' )",
        "( 1.3.6.1.4.1.1466.115.121.1.15 X-SKARN_SYNTAX '3' )",
    ]),
    ("attributeTypes", [
        "( 2.16.840.1.113719.1.14.4.1.1 NAME 'Velkor-State' SYNTAX 2.16.840.1.113719.1.1.5.1.8 SINGLE-VALUE )",
        "( 2.16.840.1.113719.1.14.4.1.2 NAME 'Velkor-ShimConfigInfo' SYNTAX 2.16.840.1.113719.1.1.5.1.21 "
        "SINGLE-VALUE )",
        "( 2.16.840.1.113719.1.14.4.1.3 NAME 'Velkor-ShimSecret' SYNTAX 2.16.840.1.113719.1.1.5.1.21 "
        "SINGLE-VALUE X-SKARN_HIDDEN '1' )",
        "( 2.16.840.1.113719.1.14.4.1.4 NAME 'Velkor-Values' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
        "( 2.16.840.1.113719.1.14.4.1.5 NAME 'Velkor-Hidden' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
        "X-SKARN_HIDDEN '1' )",
        "( 2.16.840.1.113719.1.14.4.1.6 NAME 'Velkor-Shown' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
        "X-SKARN_HIDDEN '0' )",
        "( 2.16.840.1.113719.1.14.4.1.7 NAME 'velkorNativeSecret' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
        "X-SKARN_NAME 'Velkor:Native Secret' X-SKARN_HIDDEN '1' )",
    ]),
])

SERVER_SPECIFIC_OID = "2.16.840.1.113719.1.14.100.129"
ENGINE = "2.16.840.1.113719.1.14.100."
STATE_OID, START_OID, STOP_OID, RESTART_OID = ENGINE + "167", ENGINE + "168", ENGINE + "169", ENGINE + "170"
READ_OPTION_OID, SET_OPTION_OID, RESYNC_OID = ENGINE + "126", ENGINE + "127", ENGINE + "164"
CACHE_OID, CHUNK_OID, STATS_OID, DEL_EVENT_OID = ENGINE + "150", ENGINE + "124", ENGINE + "119", ENGINE + "151"
ENTRY_ID_OID, VERSION_OID, SERVER_VERSION_OID = ENGINE + "152", ENGINE + "11", ENGINE + "125"
LIFECYCLE_OIDS = {STATE_OID, START_OID, STOP_OID, RESTART_OID, READ_OPTION_OID, SET_OPTION_OID, RESYNC_OID,
                  CACHE_OID, CHUNK_OID, STATS_OID, DEL_EVENT_OID, ENTRY_ID_OID, VERSION_OID, SERVER_VERSION_OID}
EFFECTIVE_PRIVILEGES_OID = "2.16.840.1.113719.1.27.100.103"
# Named passwords: set, remove, remove all, list.
SET_NAMED_OID, REMOVE_NAMED_OID = ENGINE + "143", ENGINE + "144"
CLEAR_NAMED_OID, LIST_NAMED_OID = ENGINE + "145", ENGINE + "146"
NAMED_OIDS = {SET_NAMED_OID, REMOVE_NAMED_OID, CLEAR_NAMED_OID, LIST_NAMED_OID}
# A driver's own passwords (set and clear, driver-wide and per server), their state, the object password
# check.
DRIVER_PASSWORD_OIDS = {ENGINE + str(n) for n in (67, 69, 71, 73, 103, 105, 107, 109) + tuple(range(135, 143))}
PASSWORD_STATE_OIDS = {ENGINE + "45", ENGINE + "128"}
CHECK_OBJECT_PASSWORD_OID = ENGINE + "37"
PASSWORD_OIDS = DRIVER_PASSWORD_OIDS | PASSWORD_STATE_OIDS | {CHECK_OBJECT_PASSWORD_OID}


def _length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def _tlv(tag, content):
    return bytes([tag]) + _length(len(content)) + content


def _engine_value(content):
    """A response value as the engine writes it: a SEQUENCE with a four-octet length."""
    return b"\x30\x84" + len(content).to_bytes(4, "big") + content


def _elements(data):
    """The (tag, content) elements of a flat run of BER elements."""
    out, pos = [], 0
    while pos + 2 <= len(data):
        tag, first = data[pos], data[pos + 1]
        pos += 2
        if first & 0x80:
            count = first & 0x7F
            length = int.from_bytes(data[pos:pos + count], "big")
            pos += count
        else:
            length = first
        out.append((tag, data[pos:pos + length]))
        pos += length
    return out


def decode_fields(oid, value):
    """The fields of an engine or privileges request value; None for another request."""
    elements = _elements(value)
    texts = [c.decode("utf-8", "replace") for t, c in elements if t == 0x04]
    numbers = [int.from_bytes(c, "big", signed=True) for t, c in elements if t == 0x02]
    sets = [[c.decode("utf-8", "replace") for _, c in _elements(s)] for t, s in elements if t in (0x30, 0x31)]
    if oid == SERVER_SPECIFIC_OID:
        names = sets[0] if sets else []
        fields = {"object": texts[0] if texts else "", "server": texts[1] if len(texts) > 1 else "",
                  "names": names}
        for key, n in zip(("timeout", "type", "count"), numbers):
            fields[key] = n
        return fields
    if oid == RESYNC_OID:
        # The time and its flag travel as big-endian numbers in octet strings.
        raw = [c for t, c in elements if t == 0x04]
        texts, numbers = texts[:2], [int.from_bytes(c, "big", signed=True) for c in raw[2:]]
    if oid in LIFECYCLE_OIDS:
        names = [texts[1]] if oid == DEL_EVENT_OID and len(texts) > 1 else []
        return {"object": texts[0] if texts else "", "texts": texts, "numbers": numbers, "names": names}
    if oid in NAMED_OIDS:
        # Empty fields are left out, except a set's description: the typed server is the last text.
        obj = texts[0] if texts else ""
        server = texts[-1] if len(texts) > 1 else ""
        key = texts[1] if oid in (SET_NAMED_OID, REMOVE_NAMED_OID) and len(texts) > 2 else ""
        desc = texts[2] if oid == SET_NAMED_OID and len(texts) > 3 else ""
        password = texts[3] if oid == SET_NAMED_OID and len(texts) > 4 else None
        return {"object": obj, "server": server, "key": key, "desc": desc, "password": password,
                "names": [key] if key else []}
    if oid in PASSWORD_OIDS:
        # The check names the driver third (server, object, driver); the others first.
        obj = (texts[2] if len(texts) > 2 else "") if oid == CHECK_OBJECT_PASSWORD_OID else (texts[0] if texts else "")
        return {"object": obj, "texts": texts, "numbers": numbers, "names": []}
    if oid == EFFECTIVE_PRIVILEGES_OID:
        return {"trustee": texts[0] if texts else "", "dn": texts[1] if len(texts) > 1 else "",
                "names": sets[0] if sets else []}
    return None


class EngineModel:
    def __init__(self):
        self.clear()

    def clear(self):
        self.values = {}    # (object, server, attribute) -> (values, stream)
        self.failures = []  # {"object" or "name", "code", "message", "times", "used"}
        self.rights = {}    # (trustee lower case, dn lower case) -> {name: rights}
        self.latency_us = 0
        self.states = {}         # (driver, server) -> [states]; the last one stays
        self.start_options = {}  # (driver, server) -> option
        self.texts = {}          # handle -> {"data", "pos", "chunks", "fail_chunk"}
        self.caches = {}         # driver -> (handle, size)
        self.stats = {}          # driver -> (handle, size)
        self.entry_ids = {}      # driver -> id
        self.version = None      # {"number"} or {"code"}
        self.resync = "now"
        self.named = {}          # (object, server) -> [[key, description, password]] in engine order
        self.password_states = {}    # (driver, server) -> reply value (bytes)
        self.object_passwords = {}   # driver -> [numbers]

    def command(self, c, put_entry=None):
        action = c.get("action")
        if action == "driver_tree":
            for dn, attrs in DRIVER_TREE + [SCHEMA_ENTRY]:
                put_entry(dn, [[name, values] for name, values in attrs])
        elif action == "values":
            self.values[(c["object"], c.get("server", ""), c["attribute"])] = (
                list(c.get("values", [])), bool(c.get("stream", False)))
        elif action == "fail":
            self.failures.append({"object": c.get("object"), "name": c.get("name"), "oid": c.get("oid"),
                                  "after": int(c.get("after", 0)), "code": int(c.get("code", 80)),
                                  "message": c.get("message", ""), "times": int(c.get("times", 0)), "used": 0})
        elif action == "rights":
            self.rights[(c["trustee"].lower(), c["dn"].lower())] = dict(c.get("rights", {}))
        elif action == "latency":
            self.latency_us = int(c.get("us", 0))
        elif action == "state":
            self.states[(c["driver"], c.get("server", ""))] = [int(x) for x in c["states"]]
        elif action == "start_option":
            self.start_options[(c["driver"], c.get("server", ""))] = int(c["option"])
        elif action == "text":
            data = bytes.fromhex(c["hex"]) if "hex" in c else c.get("text", "").encode("latin-1")
            data += c.get("fill", " ").encode("latin-1")[:1] * int(c.get("count", 0))
            self.texts[int(c["handle"])] = {"data": data, "pos": 0, "chunks": 0,
                                            "fail_chunk": int(c.get("fail_chunk", 0))}
        elif action == "cache":
            self.caches[c["driver"]] = (int(c["handle"]), int(c["size"]))
        elif action == "stats":
            self.stats[c["driver"]] = (int(c["handle"]), int(c["size"]))
        elif action == "entry_id":
            self.entry_ids[c["driver"]] = int(c["id"])
        elif action == "version":
            self.version = {k: int(c[k]) for k in ("number", "code") if k in c}
        elif action == "resync":
            self.resync = c.get("mode", "now")
        elif action == "named_passwords":
            self.named[(c["object"], c.get("server", ""))] = [list(x) + [""] * (3 - len(x)) for x in c["list"]]
        elif action == "password_state":
            value = bytes.fromhex(c["hex"]) if "hex" in c else _engine_value(_tlv(0x04, bytes([int(c["flags"])])))
            self.password_states[(c["driver"], c.get("server", ""))] = value
        elif action == "object_password":
            self.object_passwords[c["driver"]] = [int(n) for n in c["numbers"]]
        elif action == "policy_drivers":
            self._policy_drivers(c, put_entry)
        elif action == "clear":
            self.clear()
        else:
            raise ValueError("unknown engine action %r" % action)
        return {}

    def answer(self, request):
        """The reply dicts of a request the model answers, or None."""
        oid = request.get("oid")
        fields = decode_fields(oid, bytes.fromhex(request.get("value_hex", "")))
        if fields is None:
            return None
        request["engine"] = fields  # recorded with the request, so tests read the fields back
        if oid in LIFECYCLE_OIDS:
            replies = self._lifecycle(oid, fields)
            if self.latency_us:
                for r in replies:
                    r["delay_ms"] = r.get("delay_ms", 0) + self.latency_us / 1000.0
            return replies
        if oid in NAMED_OIDS:
            reply = self._named(oid, fields)
        elif oid in PASSWORD_OIDS:
            reply = self._passwords(oid, fields)
        elif oid == SERVER_SPECIFIC_OID:
            reply = self._server_specific(fields)
        else:
            reply = self._privileges(fields)
        if self.latency_us:
            reply["delay_ms"] = self.latency_us / 1000.0
        return [reply]

    def _failure(self, fields, oid=None):
        for f in self.failures:
            if f["times"] and f["used"] >= f["times"]:
                continue
            if f.get("oid") and f["oid"] != oid:
                continue
            if (f["object"] is not None and f["object"] == fields["object"]) or \
                    (f["name"] is not None and f["name"] in fields["names"]):
                if f.get("after", 0) > 0:
                    f["after"] -= 1
                    continue
                f["used"] += 1
                return {"type": "extended", "code": f["code"], "message": f["message"]}
        return None

    def _server_specific(self, fields):
        failed = self._failure(fields)
        if failed:
            return failed
        names, obj, server = fields["names"], fields["object"], fields["server"]
        if len(names) == 1:
            row = self.values.get((obj, server, names[0]))
            if row and row[1]:
                text = (names[0] + "=" + (row[0][0] if row[0] else "")).encode()
                return {"type": "extended", "code": 0, "value_hex": text.hex()}
        content = b""
        for name in names:
            row = self.values.get((obj, server, name))
            for v in (row[0] if row else []):
                content += _tlv(0x04, name.encode()) + _tlv(0x04, v.encode())
        return {"type": "extended", "code": 0, "value_hex": _engine_value(content).hex()}

    def _privileges(self, fields):
        table = self.rights.get((fields["trustee"].lower(), fields["dn"].lower()), {})
        value = b"\x5a" * 14 + bytes([len(fields["names"])]) + b"\x5a" * 6
        for name in fields["names"]:
            value += b"\x00" * 8 + bytes([int(table.get(name, 0)) & 0xFF])
        return {"type": "extended", "code": 0, "value_hex": value.hex()}

    # --- named passwords ----------------------------------------------------------------------------

    def _named(self, oid, fields):
        failed = self._failure(fields, oid)
        if failed:
            return failed
        key = (fields["object"], fields["server"])
        stored = self.named.setdefault(key, [])
        if oid == SET_NAMED_OID:
            for row in stored:
                if row[0] == fields["key"]:
                    row[1], row[2] = fields["desc"], fields["password"] or ""
                    break
            else:
                stored.append([fields["key"], fields["desc"], fields["password"] or ""])
            return self._ok()
        if oid == REMOVE_NAMED_OID:
            if not any(row[0] == fields["key"] for row in stored):
                return {"type": "extended", "code": 80, "message": "named password not found (-602)"}
            self.named[key] = [row for row in stored if row[0] != fields["key"]]
            return self._ok()
        if oid == CLEAR_NAMED_OID:
            self.named[key] = []
            return self._ok()
        entries = b"".join(_tlv(0x30, _tlv(0x04, k.encode()) + _tlv(0x04, d.encode())) for k, d, _ in stored)
        return self._ok(entries) if stored else self._ok()

    # --- bulk drivers for the policy-usage benchmark ------------------------------------------------------

    @staticmethod
    def _policy_drivers(c, put_entry):
        count, using = int(c["count"]), max(1, int(c.get("using", 1)))
        policy, references = c["policy"], int(c.get("references", 4))
        every = max(1, count // using)
        for i in range(count):
            values = ["cn=P%d-%d,o=system#%d#0" % (i, k, k) for k in range(references)]
            if i % every == 0:
                values[0] = policy + "#1#14"
            put_entry("cn=B%d,cn=Set,o=system" % i, [["objectClass", ["top", "Velkor-Driver"]],
                                                    ["cn", ["B%d" % i]], ["Velkor-Policies", values]])

    # --- a driver's own passwords -----------------------------------------------------------------------

    def _passwords(self, oid, fields):
        failed = self._failure(fields, oid)
        if failed:
            return failed
        texts = fields["texts"]
        if oid in PASSWORD_STATE_OIDS:
            value = self.password_states.get((fields["object"], texts[1] if len(texts) > 1 else ""))
            reply = {"type": "extended", "code": 0}
            if value is not None:
                reply["value_hex"] = value.hex()
            return reply
        if oid == CHECK_OBJECT_PASSWORD_OID:
            numbers = self.object_passwords.get(fields["object"], [])
            return self._ok(b"".join(_tlv(0x02, n.to_bytes(8, "big", signed=True)) for n in numbers))
        return self._ok()

    # --- driver lifecycle -------------------------------------------------------------------------------

    @staticmethod
    def _ok(content=None):
        reply = {"type": "extended", "code": 0}
        if content is not None:
            reply["value_hex"] = _engine_value(content).hex()
        return reply

    @staticmethod
    def _integer(n):
        return _tlv(0x02, n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big", signed=True))

    def _lifecycle(self, oid, fields):
        texts, numbers = fields["texts"], fields["numbers"]
        failed = self._failure(fields, oid)
        if oid == RESYNC_OID:
            if self.resync == "never":
                return []
            reply = failed or self._ok()
            if self.resync == "late":
                reply["delay_ms"] = 300
            if self.resync == "fail":
                reply = {"type": "extended", "code": 80, "message": "resync failed"}
            return [reply]
        if failed:
            return [failed]
        key = (texts[0] if texts else "", texts[1] if len(texts) > 1 else "")
        if oid == STATE_OID:
            states = self.states.get(key, [0])
            state = states.pop(0) if len(states) > 1 else states[0]
            return [self._ok(_tlv(0x04, bytes([state])))]
        if oid == READ_OPTION_OID:
            return [self._ok(_tlv(0x04, bytes([self.start_options.get(key, 0)])))]
        if oid == SET_OPTION_OID:
            if numbers:
                self.start_options[key] = numbers[0]
            return [self._ok()]
        if oid in (CACHE_OID, STATS_OID):
            handle, size = (self.caches if oid == CACHE_OID else self.stats).get(key[0], (0, 0))
            if handle in self.texts:
                self.texts[handle]["pos"] = 0
            content = self._integer(handle) + self._integer(size)
            if oid == CACHE_OID:
                content += self._integer(0)
            return [self._ok(content)]
        if oid == CHUNK_OID:
            handle, amount = (numbers + [0, 0])[:2]
            text = self.texts.get(handle)
            if text is None:
                return [self._ok(_tlv(0x04, b""))]
            text["chunks"] += 1
            if text["fail_chunk"] and text["chunks"] == text["fail_chunk"]:
                return [{"type": "extended", "code": 80, "message": "chunk failed"}]
            piece = text["data"][text["pos"]:text["pos"] + amount]
            text["pos"] += len(piece)
            return [self._ok(_tlv(0x04, piece))]
        if oid == ENTRY_ID_OID:
            return [self._ok(_tlv(0x04, str(self.entry_ids.get(key[0], 0)).encode()))]
        if oid in (VERSION_OID, SERVER_VERSION_OID):
            version = self.version or {}
            if "code" in version:
                return [{"type": "extended", "code": version["code"], "message": "unknown request"}]
            return [self._ok(_tlv(0x02, version.get("number", 0).to_bytes(4, "big")))]
        return [self._ok()]
