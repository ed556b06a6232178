#!/usr/bin/env bash
# Side-by-side benchmark of the custom-task export against slapd: 1,000 custom tasks of 20 form fields
# each exported in one request (POST .../rac/exportCustomTasks), beside the search that export sends
# (1,000 entryDN terms) done directly on our Conn (rbs_export_raw_bench). One request at a time; prints
# the median times, their ratio service/raw, and the service's peak RSS.
#
# Usage: bench/rbs/export_run.sh [build dir]   (default: build/release)
# Environment: ROUNDS (exports per side, default 10), TASKS (default 1000).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
build=${1:-$root/build/release}
bench_binaries bench/rbs/rbs_export_raw_bench
require_tools openssl curl
rounds=${ROUNDS:-10}
tasks=${TASKS:-1000}

bench_workdir ours_pid slapd_pid

# --bulk lifts the size limit (one export finds more entries than slapd's default 500).
start_slapd --dbnosync --bulk 1
ca=$(field "$info" ca_file)
slapd_user rbs_users rbsadmin

quellis_root

collection="cn=ExportColl,ou=rbs,o=org"
"$raw" setup "$address" "$ca" "$user_dn" "$tmp/user.pw" "$collection" "$tasks"

start_quellis

# The service side: one HTTPS connection kept open, one export at a time.
cat >"$tmp/svc.py" <<'PY'
import json, sys, time
from benchenv import signed_in
port, origin, dn, pwfile, server, tree, collection, tasks, rounds = sys.argv[1:10]
call, session = signed_in(port, origin, dn, pwfile, server, tree)
path = "/".join(reversed(collection.split(",")))
body = {"dns": ["%s/cn=custom/cn=Form%d" % (path, i) for i in range(int(tasks))]}
for _ in range(int(rounds)):
    start = time.perf_counter()
    status, answer, _ = call("POST", "/Quellis/v1/%s/rac/exportCustomTasks" % tree, body, session)
    ms = (time.perf_counter() - start) * 1000
    assert status == 200, (status, answer[:200])
    items = json.loads(answer)
    assert len(items) == int(tasks) and len(items[0]["formAttributes"]) == 20, len(items)
    print("%.2f %d" % (ms, len(answer)))
PY
# The sides take turns, round by round.
: >"$tmp/svc.txt"
: >"$tmp/raw.txt"
for _ in $(seq "$rounds"); do
  PYTHONPATH="$root/bench/common" /usr/bin/python3 "$tmp/svc.py" "$port" "$origin" "$user_dn" "$tmp/user.pw" "$address" "$tree" "$collection" \
    "$tasks" 1 >>"$tmp/svc.txt"
  "$raw" search "$address" "$ca" "$user_dn" "$tmp/user.pw" "$collection" "$tasks" 1 >>"$tmp/raw.txt"
done
rss_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$ours_pid/status")

s=$(cut -d' ' -f1 "$tmp/svc.txt" | median) r=$(median <"$tmp/raw.txt")
bytes=$(head -1 "$tmp/svc.txt" | cut -d' ' -f2)
echo "Export of $tasks custom tasks of 20 form fields in one request ($bytes bytes of answer); $rounds rounds,"
echo "one request at a time; median milliseconds of the service (HTTPS) and of its search on our Conn."
printf '%-10s %10s %10s %8s\n' step service raw ratio
awk -v s="$s" -v r="$r" 'BEGIN { printf "%-10s %10.1f %10.1f %8.2f\n", "export", s, r, s / r }'
echo "service peak RSS: $((rss_kib / 1024)) MiB"
