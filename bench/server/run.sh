#!/usr/bin/env bash
# Side-by-side HTTPS benchmark of the quellis program itself: its router's 404 ("404 page not found\n",
# the cheapest answer the service gives) against nginx serving the same bytes with the same
# certificate, TLS 1.2 only and the same four suites, both measured by h2load over HTTP/2 and
# HTTP/1.1 in one run, on 127.0.0.1. The service runs from a private QUELLIS_ROOT whose secret store
# holds the key (stored with Tolbrin), with its default settings (application log at level error, so
# no per-request record). Prints requests per second and p50/p99 latency for both and the ratio.
#
# Usage: bench/server/run.sh [build dir]   (default: the newest build/* holding src/main/quellis)
# Environment: DURATION (seconds measured per run, default 5), WARMUP (default 1), TARGET_PATH
# (default /bench/not-found).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$(ls -td "$root"/build/*/ 2>/dev/null | while read -r d; do [ -x "$d/src/main/quellis" ] && echo "$d" && break; done || true)}
quellis=$build/src/main/quellis
tolbrin=$build/src/tools/tolbrin/Tolbrin
if [ -z "$build" ] || [ ! -x "$quellis" ] || [ ! -x "$tolbrin" ]; then
  echo "quellis or Tolbrin not found: build the targets quellis and Tolbrin first" >&2
  exit 1
fi
for tool in h2load nginx openssl curl taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
duration=${DURATION:-5}
warmup=${WARMUP:-1}
target_path=${TARGET_PATH:-/bench/not-found}

tmp=$(mktemp -d)
ours_pid=
nginx_pid=
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Half of the CPUs for the servers, half for h2load, so that both servers meet the same load.
cpus=$(nproc)
if [ "$cpus" -ge 4 ]; then
  half=$((cpus / 2))
  server_cpus="$half-$((cpus - 1))"
  client_cpus="0-$((half - 1))"
  server_threads=$((cpus - half))
  client_threads=$half
  pin_server=(taskset -c "$server_cpus")
  pin_client=(taskset -c "$client_cpus")
else
  server_threads=$cpus
  client_threads=1
  pin_server=()
  pin_client=()
fi

# The service's tree: the secret store, and the key stored by Tolbrin with the chain in the default
# certificate file.
qroot=$tmp/root
mkdir -p "$qroot/etc/opt/vestrane" "$qroot/var/opt/vestrane/sorbel/secrets/$(id -u)" "$tmp/in"
echo "sorbel:V:/var/opt/vestrane/sorbel/secrets" >"$qroot/etc/opt/vestrane/sorbel64.cfg"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$tmp/in/key.pem" -out "$tmp/in/cert.pem" 2>/dev/null
openssl pkcs12 -export -in "$tmp/in/cert.pem" -inkey "$tmp/in/key.pem" -passout pass:bench -out "$tmp/in/s.p12"
cert_file=$qroot/etc/opt/vestrane/Quellis/conf/ssl/private/cert.pem
mkdir -p "$(dirname "$cert_file")"
QUELLIS_ROOT=$qroot "$tolbrin" -i "$tmp/in/s.p12" -p bench -o "$cert_file" >/dev/null

# Ours.
ours_port=$(free_port)
env -i PATH="$PATH" HOME="$HOME" QUELLIS_ROOT="$qroot" LISTENADDR="127.0.0.1:$ours_port" \
  "${pin_server[@]}" "$quellis" >"$tmp/ours.out" 2>&1 &
ours_pid=$!
for _ in $(seq 200); do
  curl -sk --noproxy '*' -o /dev/null "https://127.0.0.1:$ours_port/" 2>/dev/null && break
  sleep 0.05
done

# nginx, private: its own configuration, pid file, logs and temp paths.
nginx_port=$(free_port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx.conf" <<CONF
worker_processes $server_threads;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    ssl_certificate $tmp/in/cert.pem;
    ssl_certificate_key $tmp/in/key.pem;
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
"${pin_server[@]}" nginx -p "$tmp/nginx" -c "$tmp/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sk --noproxy '*' -o /dev/null "https://127.0.0.1:$nginx_port/" 2>/dev/null && break
  sleep 0.05
done

# Both answer the same bytes.
ours_body=$(curl -sk --noproxy '*' "https://127.0.0.1:$ours_port$target_path")
nginx_body=$(curl -sk --noproxy '*' "https://127.0.0.1:$nginx_port$target_path")
if [ "$ours_body" != "$nginx_body" ]; then
  echo "the servers answer differently: '$ours_body' vs '$nginx_body' ($(cat "$tmp/ours.out"))" >&2
  exit 1
fi

# run <port> <h2load protocol args...>: prints "rps p50_ms p99_ms"
run() {
  local port=$1
  shift
  local log="$tmp/h2load.log"
  rm -f "$log"
  local out
  out=$("${pin_client[@]}" h2load -t "$client_threads" -D "$duration" --warm-up-time="$warmup" \
    --log-file="$log" "$@" "https://127.0.0.1:$port$target_path" 2>&1)
  local rps
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  if ! grep -q ' 0 errored, 0 timeout' <<<"$out"; then
    echo "h2load reported failures:" >&2
    echo "$out" >&2
  fi
  cut -f3 "$log" | sort -n >"$log.sorted"
  awk -v rps="$rps" '{ v[NR] = $1 } END {
      p50 = v[int(NR * 0.50) > 0 ? int(NR * 0.50) : 1];
      p99 = v[int(NR * 0.99) > 0 ? int(NR * 0.99) : 1];
      printf "%s %.3f %.3f\n", rps, p50 / 1000, p99 / 1000 }' "$log.sorted"
}

declare -A result
h2_args=(-c 16 -m 32)
h1_args=(--h1 -c 64 -m 1)
for proto in h2 h1; do
  if [ "$proto" = h2 ]; then args=("${h2_args[@]}"); else args=("${h1_args[@]}"); fi
  result[ours-$proto]=$(run "$ours_port" "${args[@]}")
  result[nginx-$proto]=$(run "$nginx_port" "${args[@]}")
done

echo "quellis router 404 vs nginx, GET $target_path: TLS 1.2, ECDHE-RSA-AES128-GCM-SHA256,"
echo "${duration}s per run after ${warmup}s warm-up, servers on CPUs ${server_cpus:-all}, h2load on CPUs ${client_cpus:-all} ($client_threads threads)"
echo "h2: ${h2_args[*]}   http/1.1: ${h1_args[*]}"
printf '%-9s %-7s %12s %10s %10s\n' protocol server "req/s" "p50 ms" "p99 ms"
for proto in h2 h1; do
  for who in ours nginx; do
    read -r rps p50 p99 <<<"${result[$who-$proto]}"
    printf '%-9s %-7s %12.0f %10s %10s\n' "$proto" "$([ $who = ours ] && echo quellis || echo nginx)" "$rps" "$p50" "$p99"
  done
  read -r ours_rps _ <<<"${result[ours-$proto]}"
  read -r nginx_rps _ <<<"${result[nginx-$proto]}"
  awk -v a="$ours_rps" -v b="$nginx_rps" -v p="$proto" \
    'BEGIN { r = (b > 0) ? a / b : 0; printf "%-9s ratio quellis/nginx: %.2f (target >= 0.60) %s\n", p, r, (r >= 0.6 ? "ok" : "BELOW TARGET") }'
done
