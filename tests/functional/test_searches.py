"""The search styles of the entry resource over real HTTPS on slapd (and on the fake directory server
where slapd cannot show it): forward paging, the sorted search, size-limit paging, the streamed search
and the virtual-list-view search."""
import json
import urllib.parse

import pytest

from login_env import LoginEnv

PEOPLE = "o=org/ou=people"
GUIDS = "o=org/ou=guids"
FAKE_TREE = "fakedir-tree"
# The people but uid=adams, in the order slapd keeps them.
NOT_ADAMS = "(&(objectClass=person)(!(uid=adams)))"
NOT_ADAMS_UIDS = ["baker", "clark", "davis", "evans", "foster"]


class Client:
    """One logged-in session: its cookie and anti-CSRF token on every request."""

    def __init__(self, env, tree, sid):
        self.env, self.tree, self.sid = env, tree, sid
        self.token = env.csrf(sid, tree=tree)

    def call(self, method, path, body=None, http="--http2"):
        args = ["-X", method]
        if body is not None:
            data = body if isinstance(body, str) else json.dumps(body)
            args += ["-H", "Content-Type: application/json", "--data-binary", data]
        return self.env.request(path, *args, sid=self.sid, token=self.token, http=http)

    def post(self, rest, body, http="--http2"):
        return self.call("POST", "/Quellis/v1/%s/%s" % (self.tree, rest), body, http=http)

    def get(self, path):
        return self.call("GET", path)


def decoded(reply):
    return json.loads(reply.body)


def uids(items):
    return [urllib.parse.unquote(item["dn"]).rsplit("uid=", 1)[1] for item in items]


def guids(items):
    return [item["attributes"]["GUID"] for item in items]


def unlink(link):
    """A page link as the client sends it back: percent-decoded."""
    return urllib.parse.unquote(link)


@pytest.fixture(scope="module")
def env():
    with LoginEnv(console=False, slapd_options={"searches": True}) as e:
        e.fakedir_tree(FAKE_TREE.upper())
        yield e


@pytest.fixture(scope="module")
def adams(env):
    return Client(env, env.tree, env.login(env.user_dn, env.user_password))


@pytest.fixture(scope="module")
def baker(env):
    user = env.slapd.info["users"][1]
    return Client(env, env.tree, env.login(user["dn"], user["password"]))


@pytest.fixture(scope="module")
def fake(env):
    return Client(env, FAKE_TREE, env.login("uid=boss,o=org", "any", server=env.fake["address"]))


# --- dispatch ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("method,rest,body,status,answer", [
    # POST on a path ending in "/search": the size-limit search, which refuses an empty body
    ("POST", "o=org/search", "", 400, b'{"code":0,"message":""}\n'),
    # GET on any path holding "/search": a later page, whose path must hold exactly five "/"
    ("GET", "o=org/search/abc", None, 404, b""),
    ("GET", "search/abc", None, 400, b""),
    # POST on a path ending in "/sss": the sorted search, which answers an empty body the same way
    ("POST", "o=org/ou=people/sss", "", 400, b'{"code":0,"message":""}\n'),
])
def test_dispatch_reaches_the_search_styles(env, adams, method, rest, body, status, answer):
    r = adams.call(method, "/Quellis/v1/%s/%s" % (env.tree, rest), body)
    assert (r.status, r.body) == (status, answer)
    assert r.header("Content-Type") == "application/json"


# --- forward paging ----------------------------------------------------------------------------------


def test_forward_paging_walks_every_page(env, adams, baker):
    r = adams.post("o=org/forwardSearch", {"filter": "(&(objectClass=person)(uid=*))", "pageSize": 2, "attributes": ["uid"]})
    assert r.status == 200, r.body
    first = decoded(r)
    assert list(first) == ["page", "items"] and list(first["page"]) == ["count", "size", "current", "next"]
    assert first["page"]["count"] == 0 and first["page"]["size"] == 2 and first["page"]["current"] == 1
    prefix = "/Quellis/v1/%s/forwardSearch/" % env.tree
    assert first["page"]["next"].startswith(prefix)
    key = first["page"]["next"][len(prefix):]
    assert len(key) == 88 and key.endswith("==")

    seen = uids(first["items"])
    r = baker.get(first["page"]["next"])
    assert (r.status, decoded(r)) == (401, "Token not matching")
    page, current = first, 1
    while page["page"]["next"]:
        r = adams.get(first["page"]["next"])
        assert r.status == 200, r.body
        page = decoded(r)
        current += 1
        assert page["page"]["current"] == current
        if page["page"]["next"]:
            assert page["page"]["next"] == "https://127.0.0.1:%d%s%s" % (env.port, prefix, key)
        seen += uids(page["items"])
    assert sorted(seen) == sorted(u["uid"] for u in env.slapd.info["users"])


@pytest.mark.parametrize("body,status,answer", [
    ({"filter": "(uid=adams)", "pageSize": 10}, 200, None),
    ({"filter": "(uid=nobody)", "pageSize": 2}, 200, {"page": {"count": 1, "size": 0, "current": 1, "next": ""},
                                                      "items": None}),
    ({"filter": "(uid=adams)", "pageSize": 0}, 400, "Page size should be a positive number"),
    ({"filter": "(uid=adams)", "pageSize": 2147483647}, 200, None),
    ({"filter": "(uid=adams)", "pageSize": -1}, 400, b""),
    ({"filter": "(uid=adams)", "pageSize": "2"}, 400, b""),
    ("", 400, b""),
    ({"pageSize": 2}, 404, {"code": 201, "message": "ldap: filter does not start with an '('"}),
])
def test_forward_first_page_answers(adams, body, status, answer):
    r = adams.post(PEOPLE + "/forwardSearch", body)
    assert r.status == status, r.body
    if isinstance(answer, bytes):
        assert r.body == answer
    elif answer is None:
        page = decoded(r)
        assert page["page"] == {"count": 1, "size": 1, "current": 1, "next": ""}
        assert uids(page["items"]) == ["adams"]
    elif isinstance(answer, dict) and "code" in answer:
        assert decoded(r)["code"] == answer["code"], r.body
    else:
        assert decoded(r) == answer


def test_forward_later_page_refusals(env, adams):
    base = "/Quellis/v1/%s/" % env.tree
    r = adams.get(base + "forwardSearch/" + "A" * 86 + "==")
    assert (r.status, decoded(r)) == (404, "Id not found")
    r = adams.get(base + "o=org/forwardSearch/" + "A" * 86 + "==")
    assert (r.status, r.body) == (404, b"")


# --- sorted search -----------------------------------------------------------------------------------


def test_sorted_search(adams):
    r = adams.post(GUIDS + "/sss", {"filter": "(GUID=*)", "Sort": {"order": "descending", "attributes": ["GUID"]}})
    assert r.status == 200, r.body
    items = decoded(r)
    assert isinstance(items, list) and len(items) == 25
    assert guids(items) == sorted(guids(items), reverse=True)
    r = adams.post(GUIDS + "/sss", {"filter": "(cn=none)", "Sort": {"order": "ascending", "attributes": ["GUID"]}})
    assert (r.status, r.body) == (200, b"null\n")


@pytest.mark.parametrize("body,status,answer", [
    ({"filter": "(GUID=*)", "Sort": {"order": "Ascending", "attributes": ["GUID"]}}, 400, b""),
    ({"filter": "(GUID=*)"}, 400, b""),
    ("", 400, b'{"code":0,"message":""}\n'),
])
def test_sorted_search_refusals(adams, body, status, answer):
    r = adams.post(GUIDS + "/sss", body)
    assert (r.status, r.body) == (status, answer)


def test_sorted_search_on_an_attribute_without_ordering(adams):
    r = adams.post(PEOPLE + "/sss", {"filter": "(uid=*)", "Sort": {"order": "ascending", "attributes": ["sn"]}})
    assert r.status == 404 and decoded(r)["code"] == 18, r.body


# --- size-limit paging -------------------------------------------------------------------------------


def test_size_limit_pages_of_five_matches(env, adams, baker):
    r = adams.post(PEOPLE + "/search", {"filter": NOT_ADAMS, "page_size": 2})
    assert r.status == 200, r.body
    first = decoded(r)
    link = first["page"]["next"]
    assert link.startswith("/Quellis%2Fv1%2F" + env.tree + "%2Fsearch%2F") and link.endswith("&current=2")
    key = link.split("%2Fsearch%2F")[1].split("&")[0]
    assert len(key) == 88
    assert first["page"] == {"total_pages": 9223372036854775807, "page_size": 2, "current": 1, "previous": "",
                             "next": link}
    assert uids(first["items"]) == NOT_ADAMS_UIDS[:2]

    page = "/Quellis/v1/%s/search/%s&current=" % (env.tree, key)
    second = decoded(adams.get(unlink(link)))
    assert uids(second["items"]) == NOT_ADAMS_UIDS[2:4]
    assert unlink(second["page"]["previous"]) == page + "1" and unlink(second["page"]["next"]) == page + "3"
    third = decoded(adams.get(page + "3"))
    assert uids(third["items"]) == NOT_ADAMS_UIDS[4:] and third["page"]["next"] == ""
    assert unlink(third["page"]["previous"]) == page + "2"
    for n, status, answer in (("4", 404, "Id not found"), ("0", 404, "Id not found"), ("x", 400, None),
                              ("+2", 200, None)):
        r = adams.get(page + n)
        assert r.status == status, (n, r.body)
        if answer:
            assert decoded(r) == answer
    assert uids(decoded(adams.get(page + "+2"))["items"]) == NOT_ADAMS_UIDS[2:4]
    assert adams.get(page[:-len("&current=")]).status == 400
    r = baker.get(page + "2")
    assert (r.status, decoded(r)) == (401, "Token not matching")
    r = adams.get("/Quellis/v1/%s/o=org/search/%s&current=2" % (env.tree, key))
    assert (r.status, r.body) == (404, b"")


def test_size_limit_pages_of_four_matches(env, adams):
    r = adams.post(PEOPLE + "/search", {"filter": "(&%s(!(uid=foster)))" % NOT_ADAMS, "page_size": 2})
    link = decoded(r)["page"]["next"]
    second = decoded(adams.get(unlink(link)))
    assert uids(second["items"]) == NOT_ADAMS_UIDS[2:4] and second["page"]["next"]
    r = adams.get(unlink(second["page"]["next"]))
    assert (r.status, decoded(r)) == (404, "Id not found")


@pytest.mark.parametrize("body,status,answer", [
    ({"filter": "(uid=nobody)", "page_size": 2}, 200,
     {"page": {"total_pages": 1, "page_size": 0, "current": 1, "previous": "", "next": ""}, "items": []}),
    ({"filter": "(uid=adams)", "page_size": 2, "pageSize": 0}, 400, "Page size should be a positive integer number"),
    ({"filter": "(uid=adams)", "page_size": 2, "pageSize": 0.5}, 400, "Page size should be a positive integer number"),
    ({"filter": "(uid=adams)", "page_size": 2, "pageSize": "10"}, 400, b""),
    ({"filter": "(uid=adams)", "page_size": 2.5}, 400, {"code": 0, "message": ""}),
    ({"filter": "(cn=//zz)", "page_size": 2}, 400, {"code": 0, "message": ""}),
    ({"filter": "(uid=//61dams)", "page_size": 2}, 200, None),
])
def test_size_limit_first_page_answers(adams, body, status, answer):
    r = adams.post(PEOPLE + "/search", body)
    assert r.status == status, r.body
    if isinstance(answer, bytes):
        assert r.body == answer
    elif answer is None:
        page = decoded(r)
        assert uids(page["items"]) == ["adams"] and page["page"]["next"] == ""
    else:
        assert decoded(r) == answer


# --- streamed search ---------------------------------------------------------------------------------


@pytest.mark.parametrize("http", ["--http2", "--http1.1"])
def test_streamed_search_writes_the_document_piece_by_piece(env, adams, http):
    # From o=org: the referral entry there gives a continuation reference, which adds nothing.
    r = adams.post("o=org/search", {"filter": "(|(uid=baker)(uid=clark))", "attributes": ["uid"]}, http=http)
    assert r.status == 200, r.body
    items = [json.dumps({"dn": "/" + urllib.parse.quote("Quellis/v1/%s/o=org/ou=people/uid=%s" % (env.tree, u),
                                                         safe="-_.~$&+:=@"),
                         "attributes": {"uid": [u]}}, separators=(",", ":")) for u in ("baker", "clark")]
    expected = ("{\n\"items\":[" + items[0] + "\n," + items[1] + "\n],\n\"page\":"
                '{"total_pages":1,"page_size":2,"current":1,"previous":"","next":""}\n}')
    assert r.body.decode() == expected
    r = adams.post("o=org/search", {"filter": "(uid=nobody)", "page_size": 0}, http=http)
    assert (r.status, r.body) == (200, b"")


# --- view search -------------------------------------------------------------------------------------


def test_view_search_first_page_and_the_size_limit_page_after_it(env, adams):
    r = adams.post(GUIDS + "/search/vlvSearch", {"filter": "(GUID=*)", "page_size": 10})
    assert r.status == 200, r.body
    first = decoded(r)
    assert guids(first["items"]) == ["guid-%02d" % i for i in range(10)]
    assert first["page"]["total_pages"] == 3 and first["page"]["page_size"] == 10
    second = decoded(adams.get(unlink(first["page"]["next"])))
    assert second["page"]["current"] == 2 and len(second["items"]) == 10
    # Later pages come unsorted, in the server's own order: items 11 to 20 of it.
    natural = ["guid-%02d" % ((7 * i) % 25) for i in range(25)]
    assert guids(second["items"]) == natural[10:20]


@pytest.mark.parametrize("body,total,size,items", [
    ({"filter": "(|(cn=item00)(cn=item01)(cn=item02)(cn=item03)(cn=item04)(cn=item05)(cn=item06))",
      "page_size": 10}, 1, 7, 7),
    ({"filter": "(cn=none)", "page_size": 10}, 0, 0, None),
])
def test_view_search_small_results(adams, body, total, size, items):
    r = adams.post(GUIDS + "/search/vlvSearch", body)
    assert r.status == 200, r.body
    page = decoded(r)
    assert (page["page"]["total_pages"], page["page"]["page_size"], page["page"]["next"]) == (total, size, "")
    assert (len(page["items"]) if page["items"] is not None else None) == items


def test_view_search_refusals(env, adams):
    r = adams.post(GUIDS + "/vlvSearch", {"filter": "(GUID=*)", "page_size": 10})
    assert (r.status, r.body) == (400, b"")
    r = adams.post(GUIDS + "/search/vlvSearch", {"page_size": 10, "Sort": {"attributes": ["sn"], "order": "Descending"}})
    assert (r.status, r.body) == (400, b"")
    r = adams.get("/Quellis/v1/%s/o=org/vlvSearch" % env.tree)
    assert (r.status, r.body) == (400, b"")
    r = adams.get("/Quellis/v1/%s/o=org/ou=x/vlvSearch" % env.tree)
    assert (r.status, r.body) == (404, b"")


# --- on the fake directory server --------------------------------------------------------------------


def entry_reply(dn, **extra):
    return dict({"type": "entry", "dn": dn, "attributes": {"cn": [dn.split(",")[0][3:]]}}, **extra)


def paging_control(estimate, cookie):
    def tlv(tag, content):
        return bytes([tag, len(content)]) + content
    value = tlv(0x30, tlv(0x02, bytes([estimate])) + tlv(0x04, cookie))
    return {"type": "1.2.840.113556.1.4.319", "value_hex": value.hex()}


def test_fake_forward_search_from_the_top_counts_pages_from_the_estimate(env, fake):
    env.fake.clear_requests()
    env.fake.script({"op": "search", "dn": "", "replies": [
        entry_reply("cn=a,o=org"), {"code": 0, "controls": [paging_control(95, b"next")]}]})
    r = fake.post("forwardSearch", {"filter": "(cn=*)", "pageSize": 10})
    assert r.status == 200, r.body
    assert decoded(r)["page"]["count"] == 10
    (search,) = [q for q in env.fake.requests() if q["op"] == "search" and q["filter"] == "(cn=*)"]
    assert search["base"] == "" and search["scope"] == 2


@pytest.mark.parametrize("rest,body", [
    ("forwardSearch", {"filter": "(cn=*)", "pageSize": 4294967295}),
    ("forwardSearch", {"filter": "(cn=*)", "pageSize": 2147483648}),
    ("o=org/search/vlvSearch", {"filter": "(cn=*)", "page_size": 2147483648}),
    ("o=org/search/vlvSearch", {"filter": "(cn=*)", "page_size": 9223372036854775807}),
])
def test_fake_page_sizes_the_controls_cannot_carry_are_refused_before_any_search(env, fake, rest, body):
    env.fake.clear_requests()
    r = fake.post(rest, body)
    assert (r.status, decoded(r)) == (400, "Page size should be at most 2147483647")
    assert [q for q in env.fake.requests() if q["op"] == "search"] == []


def session_connection(env):
    (conn,) = [c for c in env.fake.connections() if c["open"] and c["bound_dn"] == "uid=boss,o=org"]
    return conn


def stream(env, client, rest, body):
    """Starts a streamed search over HTTP/1.1; gives the connection and the answer, unread."""
    import http.client
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", env.port, context=ctx, timeout=20)
    conn.request("POST", "/Quellis/v1/%s/%s" % (client.tree, rest), body=json.dumps(body), headers={
        "Content-Type": "application/json", "Cookie": "RSESSIONID=" + client.sid, "X-CSRF-Token": client.token,
        "Origin": env.origin})
    return conn, conn.getresponse()


def read_lines(answer, count):
    data = b""
    while data.count(b"\n") < count:
        piece = answer.read1(65536)
        assert piece, data
        data += piece
    return data


def test_fake_streamed_entries_reach_the_client_before_the_search_ends(env, fake):
    held = session_connection(env)["requests"] + 2  # the search, then one more request
    env.fake.script({"op": "search", "dn": "o=org", "replies": [
        entry_reply("cn=a,o=org"), entry_reply("cn=b,o=org", hold_until=held), {"code": 0, "hold_until": held}]})
    conn, answer = stream(env, fake, "o=org/search", {"filter": "(cn=*)", "attributes": ["cn"]})
    try:
        assert answer.status == 200
        first = read_lines(answer, 2)  # "{" and the first item, while the server still holds the rest
        assert first.startswith(b'{\n"items":[{"dn":"/Quellis%2Fv1%2Ffakedir-tree%2Fo=org%2Fcn=a"')
        assert fake.call("GET", "/Quellis/v1/%s/o=org" % FAKE_TREE).status == 200  # releases the rest
        rest = answer.read()
    finally:
        conn.close()
    assert (first + rest).endswith(b'"page":{"total_pages":1,"page_size":2,"current":1,"previous":"","next":""}\n}')


def test_fake_stream_failing_after_two_entries(env, fake):
    env.fake.script({"op": "search", "dn": "o=org", "replies": [
        entry_reply("cn=a,o=org"), entry_reply("cn=b,o=org"), {"code": 51, "message": "busy"}]})
    r = fake.post("o=org/search", {"filter": "(cn=*)", "attributes": ["cn"]})
    assert r.status == 200
    document, error = r.body.rsplit(b"}{", 1)
    assert document.endswith(b'"next":""}\n') and json.loads(b"{" + error) == {"code": 51, "message": "busy"}


def test_fake_client_leaving_mid_stream_leaves_the_session_working(env, fake):
    held = session_connection(env)["requests"] + 2
    later = [entry_reply("cn=e%03d,o=org" % i, hold_until=held) for i in range(200)]
    env.fake.script({"op": "search", "dn": "o=org", "replies": [entry_reply("cn=a,o=org")] + later + [
        {"code": 0, "hold_until": held}]})
    conn, answer = stream(env, fake, "o=org/search", {"filter": "(cn=*)", "attributes": ["cn"]})
    read_lines(answer, 2)
    conn.close()
    for _ in range(2):
        assert fake.call("GET", "/Quellis/v1/%s/o=org" % FAKE_TREE).status == 200


def replica_list(names):
    body = b"".join(bytes([0x04, len(n)]) + n.encode() for n in names)
    return (b"\x30\x84" + len(body).to_bytes(4, "big") + body).hex()


def test_fake_partition_roots_of_a_server(env, fake):
    for dn in ("t=" + FAKE_TREE, "o=p1", "o=p2", "o=p3", "o=p4"):
        env.fake.tree_put(dn, {"objectClass": ["top", "partition"], "cn": [dn.split("=")[1]]})
    listing = {"op": "extended", "oid": "2.16.840.1.113719.1.27.100.19",
               "replies": [{"type": "extended", "value_hex": replica_list(["", "o=p1", "o=p2", "o=p3", "o=p4"])}]}
    env.fake.clear_requests()
    env.fake.script(listing)
    r = fake.post("search", {"page_size": 3, "searchPartitionFlag": True, "serverDN": "o=org/cn=server1"})
    assert r.status == 200, r.body
    page = decoded(r)
    assert [urllib.parse.unquote(i["dn"]) for i in page["items"]] == [
        "/Quellis/v1/%s/%s" % (FAKE_TREE, dn) for dn in ("t=" + FAKE_TREE, "o=p1", "o=p2")]
    assert page["page"]["next"]
    (ext,) = [q for q in env.fake.requests() if q["op"] == "extended"]
    assert bytes.fromhex(ext["value_hex"]) == b"\x04\x10cn=server1,o=org"
    bases = [q["base"] for q in env.fake.requests() if q["op"] == "search"]
    assert [b.lower() for b in bases] == ["t=" + FAKE_TREE, "o=p1", "o=p2", "o=p3"]

    env.fake.script(listing, {"op": "search", "dn": "o=p2", "replies": [{"code": 50, "message": "no"}]})
    r = fake.post("search", {"page_size": 3, "searchPartitionFlag": True, "serverDN": "o=org/cn=server1"})
    assert r.status == 403 and decoded(r)["code"] == 50, r.body
