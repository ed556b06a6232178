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
. "$root/bench/lib.sh"
build=${1:-$(ls -td "$root"/build/*/ 2>/dev/null | while read -r d; do [ -x "$d/src/main/quellis" ] && echo "$d" && break; done || true)}
quellis=$build/src/main/quellis
tolbrin=$build/src/tools/tolbrin/Tolbrin
if [ -z "$build" ] || [ ! -x "$quellis" ] || [ ! -x "$tolbrin" ]; then
  echo "quellis or Tolbrin not found: build the targets quellis and Tolbrin first" >&2
  exit 1
fi
require_tools h2load nginx openssl curl taskset
duration=${DURATION:-5}
warmup=${WARMUP:-1}
target_path=${TARGET_PATH:-/bench/not-found}

bench_workdir ours_pid nginx_pid

# Half of the CPUs for the servers, half for h2load, so that both servers meet the same load.
split_cpus

# The service's tree: the secret store, and the key stored by Tolbrin with the chain in the default
# certificate file.
qroot=$tmp/root
mkdir -p "$qroot/etc/opt/vestrane" "$qroot/var/opt/vestrane/sorbel/secrets/$(id -u)" "$tmp/in"
echo "sorbel:V:/var/opt/vestrane/sorbel/secrets" >"$qroot/etc/opt/vestrane/sorbel64.cfg"
make_cert "$tmp/in/key.pem" "$tmp/in/cert.pem"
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
write_nginx_conf "$tmp" "$nginx_port" "$server_threads" "$tmp/in/cert.pem" "$tmp/in/key.pem"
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
  if ! grep -q ' 0 errored, 0 timeout' <<<"$out"; then
    echo "h2load reported failures:" >&2
    echo "$out" >&2
  fi
  h2load_summary "$out" "$log"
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
  # The goals: HTTP/1.1 at least 0.8 of nginx, HTTP/2 at least 0.6.
  target=$([ "$proto" = h1 ] && echo 0.80 || echo 0.60)
  awk -v a="$ours_rps" -v b="$nginx_rps" -v p="$proto" -v t="$target" \
    'BEGIN { r = (b > 0) ? a / b : 0; printf "%-9s ratio quellis/nginx: %.2f (target >= %.2f) %s\n", p, r, t, (r >= t ? "ok" : "BELOW TARGET") }'
done
