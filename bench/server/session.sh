#!/usr/bin/env bash
# Side-by-side benchmark of GET /Quellis/v1/session on a warm session against the raw directory round
# trip that the answer performs (a base search of the session's entry and the effective-privileges
# request), done directly with our Conn (session_raw_bench). Both talk to the same private slapd on
# 127.0.0.1; the service's side is measured by h2load over HTTP/2 and HTTP/1.1 with 32 concurrent
# clients, the raw side with 32 threads on one connection (the requests of one session share its
# connection). Prints requests per second and p50/p99 latency of each and the ratio service/raw.
#
# Usage: bench/server/session.sh [build dir]   (default: the newest build/* holding quellis and session_raw_bench)
# Environment: DURATION (seconds measured per run, default 5), WARMUP (default 1), CLIENTS (default 32).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
build=${1:-$(ls -td "$root"/build/*/ 2>/dev/null | while read -r d; do
  [ -x "$d/src/main/quellis" ] && [ -x "$d/bench/server/session_raw_bench" ] && echo "$d" && break; done || true)}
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

# run <h2load protocol args...>: prints "rps p50_ms p99_ms"
run() {
  local log="$tmp/h2load.log"
  rm -f "$log"
  local out
  out=$("${pin_client[@]}" h2load -t "$client_threads" -D "$duration" --warm-up-time="$warmup" --log-file="$log" \
    -H "Cookie: RSESSIONID=$sid" -H "X-CSRF-Token: $token" "$@" "$origin/Quellis/v1/session" 2>&1)
  if ! grep -q ' 0 errored, 0 timeout' <<<"$out" || ! grep -q 'status codes: [0-9]* 2xx, 0 3xx, 0 4xx, 0 5xx' <<<"$out"; then
    echo "h2load reported failures:" >&2
    echo "$out" >&2
  fi
  h2load_summary "$out" "$log"
}

h2=$(run -c "$clients" -m 1)
h1=$(run --h1 -c "$clients" -m 1)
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
