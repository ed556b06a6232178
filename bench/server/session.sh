#!/usr/bin/env bash
# Side-by-side benchmark of GET /Quellis/v1/session on a warm session against the raw directory round
# trip that the answer performs (a base search of the session's entry and the effective-privileges
# request), done directly with our Conn (session_raw_bench). Both talk to the same private slapd on
# 127.0.0.1; the service's side is measured by h2load over HTTP/2 and HTTP/1.1 with 32 concurrent
# clients, the raw side with 32 threads on one connection (the requests of one session share its
# connection). Prints requests per second and p50/p99 latency of each and the ratio service/raw.
# Then the same for an entry read: GET of an entry of about 20 attributes (DN, integer, ACL, binary,
# ...), made in the sandbox through the service, against its base search ("*", "+") on our Conn.
#
# Usage: bench/server/session.sh [build dir]   (default: the newest build/* holding quellis and session_raw_bench)
# Environment: DURATION (seconds measured per run, default 5), WARMUP (default 1), CLIENTS (default 32).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
build=${1:-$(ls -td "$root"/build/*/ 2>/dev/null | while read -r d; do
  [ -x "$d/src/main/quellis" ] && echo "$d" && break; done || true)}
[ -n "$build" ] && cmake --build "$build" --target quellis Tolbrin Wendric session_raw_bench >/dev/null
quellis=$build/src/main/quellis
tolbrin=$build/src/tools/tolbrin/Tolbrin
wendric=$build/src/tools/wendric/Wendric
raw=$build/bench/server/session_raw_bench
for f in "$quellis" "$tolbrin" "$wendric" "$raw"; do
  if [ -z "$build" ] || [ ! -x "$f" ]; then
    echo "not found: $f (build the targets quellis, Tolbrin, Wendric and session_raw_bench)" >&2
    exit 1
  fi
done
require_tools h2load openssl curl taskset
duration=${DURATION:-5}
warmup=${WARMUP:-1}
clients=${CLIENTS:-32}

bench_workdir ours_pid slapd_pid

# Half of the CPUs for the servers (quellis and slapd), half for the load, as in run.sh.
split_cpus

# The directory.
"${pin_server[@]}" /usr/bin/python3 "$root/tests/peers/slapd/start_slapd.py" "$tmp/slapd" >"$tmp/slapd.out" 2>&1 &
slapd_pid=$!
info=$tmp/slapd/slapd.json
for _ in $(seq 600); do [ -s "$info" ] && break; sleep 0.1; done
[ -s "$info" ] || { cat "$tmp/slapd.out" >&2; exit 1; }
field() { /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$info" "$1"; }
user() { /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["users"][0][sys.argv[2]])' "$info" "$1"; }
address=$(field address)
tree=$(field tree_name | tr '[:upper:]' '[:lower:]')
user_dn=$(user dn)
user "password" >"$tmp/user.pw"

# The service's tree: secret store, server key (Tolbrin), service password (Wendric), directory CA.
qroot=$tmp/root
mkdir -p "$qroot/etc/opt/vestrane" "$qroot/var/opt/vestrane/sorbel/secrets/$(id -u)" "$tmp/in" \
  "$qroot/etc/opt/vestrane/Quellis/conf/ssl/private" "$qroot/etc/opt/vestrane/Quellis/conf/ssl/trustedcert"
echo "sorbel:V:/var/opt/vestrane/sorbel/secrets" >"$qroot/etc/opt/vestrane/sorbel64.cfg"
cp "$(field ca_file)" "$qroot/etc/opt/vestrane/Quellis/conf/ssl/trustedcert/ca.pem"
make_cert "$tmp/in/key.pem" "$tmp/in/cert.pem"
openssl pkcs12 -export -in "$tmp/in/cert.pem" -inkey "$tmp/in/key.pem" -passout pass:bench -out "$tmp/in/s.p12"
QUELLIS_ROOT=$qroot "$tolbrin" -i "$tmp/in/s.p12" -p bench -o "$qroot/etc/opt/vestrane/Quellis/conf/ssl/private/cert.pem" >/dev/null
QUELLIS_ROOT=$qroot "$wendric" -a "$(field service_dn)" -w "$(field service_password)" >/dev/null 2>&1

# The service.
port=$(free_port)
origin=https://127.0.0.1:$port
env -i PATH="$PATH" HOME="$HOME" QUELLIS_ROOT="$qroot" LISTENADDR="127.0.0.1:$port" LDAPSERVER="$address" \
  LDAPBINDUSER="$(field service_dn)" ORIGIN="$origin" "${pin_server[@]}" "$quellis" >"$tmp/ours.out" 2>&1 &
ours_pid=$!
for _ in $(seq 300); do
  curl -sk --noproxy '*' -o /dev/null "$origin/" 2>/dev/null && break
  sleep 0.1
done

# A warm session: logged in once, its anti-CSRF token fetched, read once.
body=$(/usr/bin/python3 -c 'import json, sys; print(json.dumps({"dn": sys.argv[1], "password": open(sys.argv[2]).read().strip(), "ldapserver": sys.argv[3]}))' \
  "$user_dn" "$tmp/user.pw" "$address")
status=$(curl -sk --noproxy '*' -c "$tmp/cookies" -o /dev/null -w '%{http_code}' -H "Origin: $origin" \
  -H 'Content-Type: application/json' --data-binary "$body" "$origin/Quellis/v1/session")
[ "$status" = 201 ] || { echo "login failed: $status ($(cat "$tmp/ours.out"))" >&2; exit 1; }
sid=$(awk '$6 == "RSESSIONID" {print $7}' "$tmp/cookies")
token=$(curl -sk --noproxy '*' -H "Cookie: RSESSIONID=$sid" "$origin/Quellis/v1/$tree/getanticsrftoken" | tr -d '"\n')
answer=$(curl -sk --noproxy '*' -H "Cookie: RSESSIONID=$sid" -H "X-CSRF-Token: $token" "$origin/Quellis/v1/session")
case "$answer" in
  *'"treeName":"'"$tree"'"'*) ;;
  *) echo "session read failed: $answer" >&2; exit 1 ;;
esac

# run <path> <h2load protocol args...>: prints "rps p50_ms p99_ms"
run() {
  local path=$1
  shift
  local log="$tmp/h2load.log"
  rm -f "$log"
  local out
  out=$("${pin_client[@]}" h2load -t "$client_threads" -D "$duration" --warm-up-time="$warmup" --log-file="$log" \
    -H "Cookie: RSESSIONID=$sid" -H "X-CSRF-Token: $token" "$@" "$origin$path" 2>&1)
  if ! grep -q ' 0 errored, 0 timeout' <<<"$out" || ! grep -q 'status codes: [0-9]* 2xx, 0 3xx, 0 4xx, 0 5xx' <<<"$out"; then
    echo "h2load reported failures:" >&2
    echo "$out" >&2
  fi
  h2load_summary "$out" "$log"
}

h2=$(run /Quellis/v1/session -c "$clients" -m 1)
h1=$(run /Quellis/v1/session --h1 -c "$clients" -m 1)
raw_out=$("${pin_client[@]}" "$raw" "$address" "$(field ca_file)" "$user_dn" "$tmp/user.pw" "$tree" "$clients" \
  "$duration" "$warmup")
read -r raw_rps raw_p50 raw_p99 raw_failures <<<"$raw_out"
[ "$raw_failures" = 0 ] || echo "raw round trip: $raw_failures failed searches" >&2

echo "GET /Quellis/v1/session on a warm session vs the same directory round trip on our Conn"
echo "(base search of the entry + effective-privileges request), slapd on 127.0.0.1, $clients concurrent clients,"
echo "${duration}s per run after ${warmup}s warm-up; servers on CPUs ${server_cpus:-all}, load on CPUs ${client_cpus:-all}"
printf '%-22s %12s %10s %10s\n' "" "req/s" "p50 ms" "p99 ms"
read -r h2_rps h2_p50 h2_p99 <<<"$h2"
read -r h1_rps h1_p50 h1_p99 <<<"$h1"
printf '%-22s %12.0f %10s %10s\n' "quellis HTTP/2" "$h2_rps" "$h2_p50" "$h2_p99"
printf '%-22s %12.0f %10s %10s\n' "quellis HTTP/1.1" "$h1_rps" "$h1_p50" "$h1_p99"
printf '%-22s %12.0f %10s %10s\n' "raw Conn round trip" "$raw_rps" "$raw_p50" "$raw_p99"
awk -v a="$h2_rps" -v b="$h1_rps" -v r="$raw_rps" 'BEGIN {
  printf "ratio service/raw: HTTP/2 %.2f, HTTP/1.1 %.2f\n", (r > 0 ? a / r : 0), (r > 0 ? b / r : 0) }'

# --- Entry read ---------------------------------------------------------------------------------------
# The entry: made once through the service (users write below ou=sandbox), 21 attributes of its own
# beside the operational ones the read also returns.
people=$(field people_dn)
entry_dn="uid=bench,$(field sandbox_dn)"
entry_path=/Quellis/v1/$tree/$(/usr/bin/python3 -c 'import sys; print("/".join(reversed(sys.argv[1].split(","))))' "$entry_dn")
entry_body=$(/usr/bin/python3 - "$entry_dn" "$people" <<'PY'
import base64, json, sys
dn, people = sys.argv[1], sys.argv[2]
print(json.dumps({"dn": dn, "attributes": {
    "objectClass": ["inetOrgPerson", "qtTestObject", "extensibleObject"],
    "uid": ["bench"], "cn": ["Bench Entry"], "sn": ["Entry"], "givenName": ["Bench"],
    "mail": ["bench@example.org"], "telephoneNumber": ["+1 555 0199"], "title": ["Benchmark"],
    "description": ["An entry of about twenty attributes"], "l": ["Nowhere"], "st": ["Somewhere"],
    "postalCode": ["00000"], "qtManager": "uid=baker," + people,
    "qtMembers": ["uid=clark," + people, "uid=davis," + people, "uid=evans," + people],
    "qtLevel": 42, "qtEnabled": "TRUE", "qtNickname": ["benchy", "b"], "qtKeywords": ["alpha", "beta", "gamma"],
    "qtBlob": [base64.b64encode(bytes(range(256))).decode(), base64.b64encode(b"plain").decode()],
    "qtTypedName": [{"level": 2, "interval": 60, "entryDN": "uid=baker," + people}],
    "ACL": [{"privileges": {"read": True, "compare": True}, "scope": "entry", "trusteeDN": "[Root]",
             "attribute": "Member"},
            {"privileges": {"read": True}, "scope": "subtree", "trusteeDN": "uid=clark," + people,
             "attribute": "[All Attributes Rights]"}],
}}))
PY
)
status=$(curl -sk --noproxy '*' -o "$tmp/add.out" -w '%{http_code}' -H "Cookie: RSESSIONID=$sid" -H "X-CSRF-Token: $token" \
  -H "Origin: $origin" -H 'Content-Type: application/json' --data-binary "$entry_body" \
  "$origin/Quellis/v1/$tree/$(/usr/bin/python3 -c 'import sys; print("/".join(reversed(sys.argv[1].split(","))))' "$(field sandbox_dn)")")
[ "$status" = 201 ] || { echo "entry creation failed: $status $(cat "$tmp/add.out")" >&2; exit 1; }
read_back=$(curl -sk --noproxy '*' -H "Cookie: RSESSIONID=$sid" -H "X-CSRF-Token: $token" "$origin$entry_path")
attributes=$(/usr/bin/python3 -c 'import json, sys; a = json.loads(sys.argv[1])["attributes"]; assert a["qtLevel"] == 42 and len(a["ACL"]) == 2; print(len(a))' "$read_back") ||
  { echo "entry read failed: $read_back" >&2; exit 1; }

eh2=$(run "$entry_path" -c "$clients" -m 1)
eh1=$(run "$entry_path" --h1 -c "$clients" -m 1)
eraw_out=$("${pin_client[@]}" "$raw" "$address" "$(field ca_file)" "$user_dn" "$tmp/user.pw" "$tree" "$clients" \
  "$duration" "$warmup" "$entry_dn")
read -r eraw_rps eraw_p50 eraw_p99 eraw_failures <<<"$eraw_out"
[ "$eraw_failures" = 0 ] || echo "raw entry read: $eraw_failures failed searches" >&2

echo
echo "GET of an entry ($attributes attributes in the answer) on a warm session vs its base search (\"*\", \"+\") on our Conn"
printf '%-22s %12s %10s %10s\n' "" "req/s" "p50 ms" "p99 ms"
read -r eh2_rps eh2_p50 eh2_p99 <<<"$eh2"
read -r eh1_rps eh1_p50 eh1_p99 <<<"$eh1"
printf '%-22s %12.0f %10s %10s\n' "quellis HTTP/2" "$eh2_rps" "$eh2_p50" "$eh2_p99"
printf '%-22s %12.0f %10s %10s\n' "quellis HTTP/1.1" "$eh1_rps" "$eh1_p50" "$eh1_p99"
printf '%-22s %12.0f %10s %10s\n' "raw Conn base search" "$eraw_rps" "$eraw_p50" "$eraw_p99"
awk -v a="$eh2_rps" -v b="$eh1_rps" -v r="$eraw_rps" -v pa="$eh2_p50" -v pb="$eh1_p50" -v pr="$eraw_p50" 'BEGIN {
  printf "ratio service/raw: req/s HTTP/2 %.2f, HTTP/1.1 %.2f; p50 HTTP/2 %.2f, HTTP/1.1 %.2f (goal: p50 at most 1.3)\n",
    (r > 0 ? a / r : 0), (r > 0 ? b / r : 0), (pr > 0 ? pa / pr : 0), (pr > 0 ? pb / pr : 0) }'
