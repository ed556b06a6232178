# Shell functions shared by the HTTPS benchmarks (bench/http/run.sh, bench/server/*.sh) and the
# side-by-side ones against slapd (bench/rbs/*.sh, bench/schema/rest.sh); sourced, not run.

# require_tools <tool...>: exits when one of the tools is not installed.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
  done
}

# stop_pid <pid or empty>: ends a background process this script started and reaps it.
stop_pid() {
  [ -n "$1" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true
}

# bench_workdir <pid variable...>: makes the private work folder $tmp, empties the named pid
# variables, and on exit stops the processes they then hold and removes $tmp.
bench_workdir() {
  tmp=$(mktemp -d)
  chmod 700 "$tmp"
  bench_pid_vars=("$@")
  local v
  for v in "$@"; do printf -v "$v" '%s' ''; done
  trap 'for v in "${bench_pid_vars[@]}"; do stop_pid "${!v}"; done; rm -rf "$tmp"' EXIT
}

# A TCP port on 127.0.0.1 that is free now.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# split_cpus: half of the CPUs this shell may run on for the servers, half for the load, so that the
# servers compared meet the same load; the upper half for the servers, as benchenv.py's split_cpus. A
# script started under `taskset -c 4-7` so pins within CPUs 4-7. Sets server_cpus, client_cpus (unset
# below 4 CPUs), server_threads, client_threads and the command prefixes pin_server and pin_client
# (arrays, empty below 4 CPUs).
split_cpus() {
  local allowed cpus=() range half
  allowed=$(awk '$1 == "Cpus_allowed_list:" {print $2}' /proc/self/status)
  for range in ${allowed//,/ }; do
    if [[ $range == *-* ]]; then
      cpus+=($(seq "${range%-*}" "${range#*-}"))
    else
      cpus+=("$range")
    fi
  done
  if [ "${#cpus[@]}" -ge 4 ]; then
    half=$((${#cpus[@]} / 2))
    server_cpus=$(IFS=,; echo "${cpus[*]:half}")
    client_cpus=$(IFS=,; echo "${cpus[*]:0:half}")
    server_threads=$((${#cpus[@]} - half))
    client_threads=$half
    pin_server=(taskset -c "$server_cpus")
    pin_client=(taskset -c "$client_cpus")
  else
    server_threads=${#cpus[@]}
    client_threads=1
    pin_server=()
    pin_client=()
  fi
}

# make_cert <key file> <cert file>: a throw-away self-signed RSA certificate for localhost and 127.0.0.1.
make_cert() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$1" -out "$2" 2>/dev/null
}

# write_nginx_conf <dir> <port> <workers> <cert file> <key file>: a private nginx (configuration
# <dir>/nginx.conf, pid file, logs and temp paths under <dir>) answering every request like our router's
# 404, "404 page not found\n", over TLS 1.2 with the same four suites as ours, HTTP/2 and HTTP/1.1.
# Run it with: nginx -p <dir>/nginx -c <dir>/nginx.conf
write_nginx_conf() {
  local dir=$1 port=$2 workers=$3 cert=$4 key=$5
  mkdir -p "$dir/nginx"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.2;
    ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384;
    ssl_prefer_server_ciphers on;
    ssl_ecdh_curve P-256:P-384:P-521;
    location / {
      default_type "text/plain; charset=utf-8";
      add_header X-Content-Type-Options nosniff always;
      return 404 "404 page not found\n";
    }
  }
}
CONF
}

# percentiles_ms: reads request durations in microseconds, one a line (h2load's --log-file third
# column), and prints "p50_ms p99_ms".
percentiles_ms() {
  sort -n | awk '{ v[NR] = $1 } END {
      i50 = int(NR * 0.50); if (i50 < 1) i50 = 1;
      i99 = int(NR * 0.99); if (i99 < 1) i99 = 1;
      printf "%.3f %.3f\n", v[i50] / 1000, v[i99] / 1000 }'
}

# h2load_summary <h2load output> <log file>: prints "rps p50_ms p99_ms" of one h2load run.
h2load_summary() {
  local rps
  rps=$(awk '/^finished in/ {print $4}' <<<"$1")
  echo "$rps $(cut -f3 "$2" | percentiles_ms)"
}

# bench_binaries <raw program under the build folder>: sets quellis, tolbrin, wendric and raw from $build,
# and exits when one of them is not built.
bench_binaries() {
  cmake --build "$build" --target quellis Tolbrin Wendric "${1##*/}" >/dev/null
  quellis=$build/src/main/quellis
  tolbrin=$build/src/tools/tolbrin/Tolbrin
  wendric=$build/src/tools/wendric/Wendric
  raw=$build/$1
  local f
  for f in "$quellis" "$tolbrin" "$wendric" "$raw"; do
    [ -x "$f" ] || { echo "not found: $f (build quellis, Tolbrin, Wendric and ${raw##*/})" >&2; exit 1; }
  done
  # Memory figures differ by allocator: every run says which one the service it measures uses.
  echo "service: $quellis (allocator: $(allocator_of "$quellis"))"
}

# allocator_of <program>: "jemalloc" when the program links it, else "glibc".
allocator_of() {
  if readelf -d "$1" 2>/dev/null | grep -q libjemalloc; then echo jemalloc; else echo glibc; fi
}

# field <json file> <key>: one top-level value of a JSON file.
field() { /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }

# start_slapd <start_slapd.py options...>: slapd with the test tree under $tmp/slapd (its pid in
# slapd_pid); waits for its description, then sets info (that file), address and tree (lower case).
start_slapd() {
  /usr/bin/python3 "$root/tests/peers/slapd/start_slapd.py" "$tmp/slapd" "$@" >"$tmp/slapd.out" 2>&1 &
  slapd_pid=$!
  info=$tmp/slapd/slapd.json
  local i
  for i in $(seq 600); do [ -s "$info" ] && break; sleep 0.1; done
  [ -s "$info" ] || { cat "$tmp/slapd.out" >&2; exit 1; }
  address=$(field "$info" address)
  tree=$(field "$info" tree_name | tr '[:upper:]' '[:lower:]')
}

# slapd_user <list> [cn]: the user of slapd's list ("users", "rbs_users") with that cn, else its first;
# sets user_dn and writes the password to $tmp/user.pw.
slapd_user() {
  local pick='import json, sys
users = json.load(open(sys.argv[1]))[sys.argv[2]]
user = [u for u in users if u["cn"] == sys.argv[4]][0] if len(sys.argv) > 4 else users[0]
print(user[sys.argv[3]])'
  user_dn=$(/usr/bin/python3 -c "$pick" "$info" "$1" dn ${2:+"$2"})
  /usr/bin/python3 -c "$pick" "$info" "$1" password ${2:+"$2"} >"$tmp/user.pw"
}

# quellis_root: the service's tree under $tmp/root (qroot): secret store, a throw-away server key
# (Tolbrin), the password of slapd's service account (Wendric), and slapd's CA as trusted. Other CAs
# go beside it in $qroot/etc/opt/vestrane/Quellis/conf/ssl/trustedcert.
quellis_root() {
  qroot=$tmp/root
  mkdir -p "$qroot/etc/opt/vestrane" "$qroot/var/opt/vestrane/sorbel/secrets/$(id -u)" "$tmp/in" \
    "$qroot/etc/opt/vestrane/Quellis/conf/ssl/private" "$qroot/etc/opt/vestrane/Quellis/conf/ssl/trustedcert"
  echo "sorbel:V:/var/opt/vestrane/sorbel/secrets" >"$qroot/etc/opt/vestrane/sorbel64.cfg"
  cp "$(field "$info" ca_file)" "$qroot/etc/opt/vestrane/Quellis/conf/ssl/trustedcert/slapd-ca.pem"
  make_cert "$tmp/in/key.pem" "$tmp/in/cert.pem"
  openssl pkcs12 -export -in "$tmp/in/cert.pem" -inkey "$tmp/in/key.pem" -passout pass:bench -out "$tmp/in/s.p12"
  QUELLIS_ROOT=$qroot "$tolbrin" -i "$tmp/in/s.p12" -p bench -o "$qroot/etc/opt/vestrane/Quellis/conf/ssl/private/cert.pem" >/dev/null
  QUELLIS_ROOT=$qroot "$wendric" -a "$(field "$info" service_dn)" -w "$(field "$info" service_password)" >/dev/null 2>&1
}

# start_quellis: the service on a free port of 127.0.0.1 (port, origin; its pid in ours_pid, its output
# in $tmp/ours.out) in front of slapd as its service account; waits until it answers.
start_quellis() {
  port=$(free_port)
  origin=https://127.0.0.1:$port
  env -i PATH="$PATH" HOME="$HOME" QUELLIS_ROOT="$qroot" LISTENADDR="127.0.0.1:$port" LDAPSERVER="$address" \
    LDAPBINDUSER="$(field "$info" service_dn)" ORIGIN="$origin" "$quellis" >"$tmp/ours.out" 2>&1 &
  ours_pid=$!
  local i
  for i in $(seq 300); do
    curl -sk --noproxy '*' -o /dev/null "$origin/" 2>/dev/null && break
    sleep 0.1
  done
}

# median: the median of the numbers read, one a line (the mean of the middle two for an even count).
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
