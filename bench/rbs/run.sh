#!/usr/bin/env bash
# Side-by-side benchmark of the RBS collection resources against slapd: creating a collection of 10
# modules x 10 tasks and 10 roles (each task in two roles, scope "[root]", rights assigned and
# inherited) with POST .../rbs/createRBSCollection, then uninstalling all its modules with POST
# .../rbs/editRBSCollection, beside the same adds and modifies, searches and deletes sent directly on
# our Conn (rbs_raw_bench) for a second collection. One request at a time; prints the median times of
# each side and the ratios service/raw.
#
# Usage: bench/rbs/run.sh [build dir]   (default: build/release)
# Environment: ROUNDS (collections created and uninstalled per side, default 10).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
build=${1:-$root/build/release}
bench_binaries bench/rbs/rbs_raw_bench
require_tools openssl curl
rounds=${ROUNDS:-10}

bench_workdir ours_pid slapd_pid

start_slapd --dbnosync
slapd_user rbs_users rbsadmin

quellis_root

start_quellis

# The service side: one HTTPS connection kept open, one request at a time; round <i> creates and
# uninstalls the collection SvcColl<i>.
cat >"$tmp/svc.py" <<'PY'
import json, sys, time
from benchenv import signed_in
port, origin, dn, pwfile, server, tree, index = sys.argv[1:8]
call, session = signed_in(port, origin, dn, pwfile, server, tree)
roles = 10
modules = [{"id": "Mod%d" % m, "version": "1.0", "required-version": "1.6.0", "task": [
    {"id": "Mod%d.Task%d" % (m, t), "version": "1.0", "required-version": "1.6.0",
     "role-assignment": ["Role%d" % ((m + t) % roles), "Role%d" % ((m + t + 1) % roles)],
     "rights-assignment": [{"attribute-name": "[Entry Rights]", "privilege": ["browse", "create"]}]}
    for t in range(10)]} for m in range(10)]
role_list = [{"id": "Role%d" % r, "version": "1.0", "required-version": "1.6.0", "module-name": "Mod0"}
             for r in range(roles)]
for i in [int(index)]:
    dn = "o=org/ou=rbs/cn=SvcColl%d" % i
    start = time.perf_counter()
    status, body, _ = call("POST", "/Quellis/v1/%s/rbs/createRBSCollection" % tree,
                           {"dn": dn, "scope": "[root]", "assignrights": True, "inheritable": True,
                            "install": {"module": modules, "role": role_list}}, session)
    created = time.perf_counter()
    assert status == 201, (status, body)
    status, body, _ = call("POST", "/Quellis/v1/%s/rbs/editRBSCollection" % tree,
                           {"dn": dn, "uninstall": [m["id"] for m in modules]}, session)
    done = time.perf_counter()
    assert status == 200 and json.loads(body)["success"], (status, body)
    print("%.2f %.2f" % ((created - start) * 1000, (done - created) * 1000))
PY
# The sides take turns, so both meet the same growth of the values every round adds to the user's entry
# and the tree root.
: >"$tmp/svc.txt"
: >"$tmp/raw.txt"
for i in $(seq "$rounds"); do
  PYTHONPATH="$root/bench/common" /usr/bin/python3 "$tmp/svc.py" "$port" "$origin" "$user_dn" "$tmp/user.pw" "$address" "$tree" "$i" >>"$tmp/svc.txt"
  "$raw" "$address" "$(field "$info" ca_file)" "$user_dn" "$tmp/user.pw" "$tree" "RawColl$i-" 1 >>"$tmp/raw.txt"
done

sc=$(cut -d' ' -f1 "$tmp/svc.txt" | median) su=$(cut -d' ' -f2 "$tmp/svc.txt" | median)
rc=$(cut -d' ' -f1 "$tmp/raw.txt" | median) ru=$(cut -d' ' -f2 "$tmp/raw.txt" | median)
echo "RBS collection of 10 modules x 10 tasks, 10 roles, each task in two roles, scope [root]; $rounds rounds,"
echo "one request at a time; median milliseconds of the service (HTTPS) and of the same LDAP requests on our Conn."
printf '%-10s %10s %10s %8s\n' step service raw ratio
awk -v s="$sc" -v r="$rc" 'BEGIN { printf "%-10s %10.1f %10.1f %8.2f\n", "create", s, r, s / r }'
awk -v s="$su" -v r="$ru" 'BEGIN { printf "%-10s %10.1f %10.1f %8.2f\n", "uninstall", s, r, s / r }'
