#!/usr/bin/env bash
# Side-by-side benchmark of the schema listings: GET /Quellis/v1/<tree>/schema/attributes and
# .../objectClasses on a warm session, against slapd and against the fake directory server, both
# serving a subschema entry with about 2,000 generated attribute types (and 200 generated object
# classes), beside the one search each listing performs, done directly on our Conn
# (schema_rest_raw_bench). One request at a time on each side, so the figures are latencies. Prints
# p50/p99 of each side, the ratio service/raw, and the parse cost per request (the values turned into
# the answer's JSON, measured apart in the raw program).
#
# Usage: bench/schema/rest.sh [build dir]   (default: build/release)
# Environment: DURATION (seconds measured per run, default 5), TYPES (generated attribute types, 2000).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
build=${1:-$root/build/release}
bench_binaries bench/schema/schema_rest_raw_bench
require_tools h2load openssl curl ldapmodify
duration=${DURATION:-5}
types=${TYPES:-2000}

bench_workdir ours_pid slapd_pid fake_pid

# The generated schema: slapd reads it as a schema file, the fake gets the same descriptions.
/usr/bin/python3 - "$types" "$tmp/generated.schema" "$tmp/generated.json" <<'PY'
import json, sys
n, schema_file, json_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
types = ["( 1.3.6.1.4.1.32473.9.1.%d NAME ( 'benchAttr%d' 'benchAlias%d' ) DESC 'generated type %d' "
         "EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{256} "
         "%s)" % (i, i, i, i, "SINGLE-VALUE " if i % 3 == 0 else "") for i in range(n)]
classes = ["( 1.3.6.1.4.1.32473.9.2.%d NAME 'benchClass%d' SUP top AUXILIARY MAY ( %s ) )"
           % (i, i, " $ ".join("benchAttr%d" % (i * 10 + k) for k in range(10) if i * 10 + k < n)) for i in range(200)]
with open(schema_file, "w") as f:
    for t in types:
        f.write("attributetype " + t + "\n")
    for c in classes:
        f.write("objectclass " + c + "\n")
with open(json_file, "w") as f:
    json.dump({"attributeTypes": types, "objectClasses": classes}, f)
PY

# slapd with the generated schema.
start_slapd --extra-schema "$tmp/generated.schema"
slapd_user users

# The fake directory server with the same descriptions (and the slapd tree's syntaxes are not needed:
# the listings read only attributeTypes and objectClasses).
mkdir -p "$tmp/fake"
/usr/bin/python3 "$root/tests/peers/fakedir/fakedir.py" "$tmp/fake/fakedir.json" >"$tmp/fake.out" 2>&1 &
fake_pid=$!
for _ in $(seq 600); do [ -s "$tmp/fake/fakedir.json" ] && break; sleep 0.1; done
[ -s "$tmp/fake/fakedir.json" ] || { cat "$tmp/fake.out" >&2; exit 1; }
fake_address=127.0.0.1:$(field "$tmp/fake/fakedir.json" port)
fake_tree=bench-fake
/usr/bin/python3 - "$tmp/fake/fakedir.json" "$fake_tree" <<'PY'
import json, socket, sys
info, tree = json.load(open(sys.argv[1])), sys.argv[2]
with socket.create_connection(("127.0.0.1", info["control_port"])) as s:
    f = s.makefile("rw")
    for dn, attrs in (("", {"objectClass": ["top"], "directoryTreeName": [tree.upper()]}),
                      ("cn=schema", {"objectClass": ["top", "subschema"],
                                     "ldapSyntaxes": ["( 1.3.6.1.4.1.1466.115.121.1.15 X-SKARN_SYNTAX '3' )"]})):
        f.write(json.dumps({"cmd": "tree_put", "dn": dn, "attributes": attrs}) + "\n")
        f.flush()
        assert json.loads(f.readline())["ok"], "tree_put failed"
PY
# The descriptions go in by one LDAP modify (too large for one line of the control protocol).
/usr/bin/python3 - "$tmp/generated.json" >"$tmp/generated.ldif" <<'PY'
import json, sys
generated = json.load(open(sys.argv[1]))
print("dn: cn=schema\nchangetype: modify")
for name in ("attributeTypes", "objectClasses"):
    print("add: " + name)
    for v in generated[name]:
        print("%s: %s" % (name, v))
    print("-")
PY
LDAPTLS_CACERT=$(field "$tmp/fake/fakedir.json" ca_file) LDAPTLS_REQCERT=demand \
  ldapmodify -x -H "ldaps://$fake_address" -D uid=bench,o=org -w any -f "$tmp/generated.ldif" >/dev/null

# The service's tree: secret store, server key (Tolbrin), service password (Wendric), both CAs.
quellis_root
cp "$(field "$tmp/fake/fakedir.json" ca_file)" "$qroot/etc/opt/vestrane/Quellis/conf/ssl/trustedcert/fake-ca.pem"

start_quellis

# login <dn> <password file> <server> <tree>: sets sid and token of a warm session.
login() {
  local body status
  body=$(/usr/bin/python3 -c 'import json, sys; print(json.dumps({"dn": sys.argv[1], "password": open(sys.argv[2]).read().strip(), "ldapserver": sys.argv[3]}))' \
    "$1" "$2" "$3")
  rm -f "$tmp/cookies"
  status=$(curl -sk --noproxy '*' -c "$tmp/cookies" -o "$tmp/login.out" -w '%{http_code}' -H "Origin: $origin" \
    -H 'Content-Type: application/json' --data-binary "$body" "$origin/Quellis/v1/session")
  [ "$status" = 201 ] || { echo "login failed: $status $(cat "$tmp/login.out") ($(cat "$tmp/ours.out"))" >&2; exit 1; }
  sid=$(awk '$6 == "RSESSIONID" {print $7}' "$tmp/cookies")
  token=$(curl -sk --noproxy '*' -H "Cookie: RSESSIONID=$sid" "$origin/Quellis/v1/$4/getanticsrftoken" | tr -d '"\n')
}

# run <path>: prints "rps p50_ms p99_ms" of one client sending one request at a time over HTTP/1.1.
run() {
  local log="$tmp/h2load.log" out
  rm -f "$log"
  out=$(h2load --h1 -c 1 -m 1 -D "$duration" --warm-up-time=1 --log-file="$log" \
    -H "Cookie: RSESSIONID=$sid" -H "X-CSRF-Token: $token" "$origin$1" 2>&1)
  if ! grep -q ' 0 errored, 0 timeout' <<<"$out" || ! grep -q 'status codes: [0-9]* 2xx, 0 3xx, 0 4xx, 0 5xx' <<<"$out"; then
    echo "h2load reported failures:" >&2
    echo "$out" >&2
  fi
  h2load_summary "$out" "$log"
}

echo "Schema listings on a warm session vs the listing's search on our Conn; $types generated attribute types"
echo "and 200 generated object classes beside each server's own; one request at a time, ${duration}s per run."
echo "Parse: the values turned into the answer's JSON, per request (p50, measured in the raw program)."
printf '%-8s %-14s %8s %10s %10s %10s %10s %8s %10s %8s\n' server listing values "svc p50" "svc p99" "raw p50" \
  "raw p99" "p50 x" "parse ms" "parse %"
for server in slapd fake; do
  if [ "$server" = slapd ]; then
    login "$user_dn" "$tmp/user.pw" "$address" "$tree"
    srv=$address dn=$user_dn pw=$tmp/user.pw t=$tree ca=$(field "$info" ca_file)
  else
    echo any >"$tmp/fake.pw"
    login "uid=bench,o=org" "$tmp/fake.pw" "$fake_address" "$fake_tree"
    srv=$fake_address dn=uid=bench,o=org pw=$tmp/fake.pw t=$fake_tree ca=$(field "$tmp/fake/fakedir.json" ca_file)
  fi
  for listing in attributes objectClasses; do
    read -r _ s50 s99 <<<"$(run "/Quellis/v1/$t/schema/$listing")"
    read -r _ r50 r99 parse values failures _ <<<"$("$raw" "$srv" "$ca" "$dn" "$pw" "$listing" "$duration")"
    [ "$failures" = 0 ] || echo "raw $server $listing: $failures failed searches" >&2
    awk -v srv="$server" -v l="$listing" -v n="$values" -v s50="$s50" -v s99="$s99" -v r50="$r50" -v r99="$r99" \
      -v p="$parse" 'BEGIN { printf "%-8s %-14s %8d %10.2f %10.2f %10.2f %10.2f %8.2f %10.2f %7.0f%%\n",
        srv, l, n, s50, s99, r50, r99, (r50 > 0 ? s50 / r50 : 0), p, (s50 > 0 ? 100 * p / s50 : 0) }'
  done
done
