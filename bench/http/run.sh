#!/usr/bin/env bash
# Side-by-side HTTPS benchmark: the http module's server (http_bench_server, answering the router's
# 404 "404 page not found\n") against nginx serving the same bytes with the same certificate, TLS 1.2
# only and the same four suites, both measured by h2load over HTTP/2 and HTTP/1.1 in one run, on
# 127.0.0.1. Prints requests per second, p50/p99 latency and the server's CPU time per request for
# both, and the ratio ours/nginx of requests per second. Absolute figures on a shared machine are
# noisy; the rounds alternate between the servers so that the ratio is fair.
#
# Usage: bench/http/run.sh [path/to/http_bench_server]   (default: the newest one under build/)
# Environment: ROUNDS (default 3), DURATION (seconds measured per round, server and protocol; default
# 2), WARMUP_MS (h2load's warm-up before each measurement, default 300). The defaults take about 35 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
if [ -z "${1:-}" ] && [ -f "$root/build/release/CMakeCache.txt" ]; then
  cmake --build "$root/build/release" --target http_bench_server >/dev/null
fi
server_bin=${1:-$(ls -t "$root"/build/*/bench/http/http_bench_server 2>/dev/null | head -1 || true)}
if [ -z "$server_bin" ] || [ ! -x "$server_bin" ]; then
  echo "http_bench_server not found: build the target http_bench_server first" >&2
  exit 1
fi
require_tools h2load nginx openssl
rounds=${ROUNDS:-3}
duration=${DURATION:-2}
warmup_ms=${WARMUP_MS:-300}

bench_workdir ours_pid nginx_pid

# Half of the CPUs for the servers, half for h2load, so that both servers meet the same load.
split_cpus

make_cert "$tmp/key.pem" "$tmp/cert.pem"

# Ours.
"${pin_server[@]}" "$server_bin" --cert "$tmp/cert.pem" --key "$tmp/key.pem" --listen 127.0.0.1:0 \
  --io-threads "$server_threads" >"$tmp/ours.out" 2>&1 &
ours_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$tmp/ours.out" && break; sleep 0.05; done
ours_port=$(awk '/^listening/ {print $2}' "$tmp/ours.out")
[ -n "$ours_port" ] || { echo "our server did not start: $(cat "$tmp/ours.out")" >&2; exit 1; }

# nginx, private: its own configuration, pid file, logs and temp paths.
nginx_port=$(free_port)
write_nginx_conf "$tmp" "$nginx_port" "$server_threads" "$tmp/cert.pem" "$tmp/key.pem"
"${pin_server[@]}" nginx -p "$tmp/nginx" -c "$tmp/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sk -o /dev/null "https://127.0.0.1:$nginx_port/" 2>/dev/null && break
  sleep 0.05
done

# Both answer the same bytes.
ours_body=$(curl -sk "https://127.0.0.1:$ours_port/anything")
nginx_body=$(curl -sk "https://127.0.0.1:$nginx_port/anything")
if [ "$ours_body" != "$nginx_body" ]; then
  echo "the servers answer differently: '$ours_body' vs '$nginx_body'" >&2
  exit 1
fi

# CPU time (clock ticks) used so far by the given processes, all their threads included.
cpu_ticks() {
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}
nginx_pids() { echo "$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"; }

# measure <who> <proto> <port> <h2load args...>: one round; appends the per-request durations to
# $tmp/<who>-<proto>.lat and "requests seconds cputicks" to $tmp/<who>-<proto>.sum
measure() {
  local who=$1 proto=$2 port=$3
  shift 3
  local pids
  if [ "$who" = ours ]; then pids=$ours_pid; else pids=$(nginx_pids); fi
  local log="$tmp/h2load.log"
  rm -f "$log"
  local t0 t1 out client
  # The CPU time is counted from the end of the warm-up, like h2load's own figures.
  "${pin_client[@]}" h2load -t "$client_threads" -D "$duration" --warm-up-time="${warmup_ms}ms" \
    --log-file="$log" "$@" "https://127.0.0.1:$port/" >"$tmp/h2load.out" 2>&1 &
  client=$!
  sleep "$(awk -v ms="$warmup_ms" 'BEGIN { print ms / 1000 }')"
  t0=$(cpu_ticks $pids)
  if ! wait "$client"; then
    echo "h2load failed against $who ($proto): $(cat "$tmp/h2load.out")" >&2
    exit 1
  fi
  t1=$(cpu_ticks $pids)
  out=$(cat "$tmp/h2load.out")
  if ! grep -q ' 0 errored, 0 timeout' <<<"$out"; then
    echo "h2load reported errors against $who ($proto):" >&2
    grep -E '^requests:|^finished' <<<"$out" >&2
  fi
  # The log holds the requests of the measured period only.
  cut -f3 "$log" >>"$tmp/$who-$proto.lat"
  echo "$(wc -l <"$log") $duration $((t1 - t0))" >>"$tmp/$who-$proto.sum"
}

# summary <who> <proto>: "rps cpu_us_per_request p50_ms p99_ms"
summary() {
  local who=$1 proto=$2 tck
  tck=$(getconf CLK_TCK)
  awk -v tck="$tck" '{ n += $1; s += $2; c += $3 } END { printf "%.0f %.6f ", n / s, (n > 0 ? c / tck * 1e6 / n : 0) }' \
    "$tmp/$who-$proto.sum"
  percentiles_ms <"$tmp/$who-$proto.lat"
}

h2_args=(-c 16 -m 32)
h1_args=(--h1 -c 64 -m 1)
# Rounds alternate between the two servers, so that a change in the machine's other load falls on
# both alike.
for round in $(seq "$rounds"); do
  for proto in h2 h1; do
    if [ "$proto" = h2 ]; then args=("${h2_args[@]}"); else args=("${h1_args[@]}"); fi
    measure ours "$proto" "$ours_port" "${args[@]}"
    measure nginx "$proto" "$nginx_port" "${args[@]}"
  done
done

echo "HTTPS side by side: TLS 1.2, ECDHE-RSA-AES128-GCM-SHA256; $rounds rounds of ${duration}s per server and protocol"
echo "(after ${warmup_ms}ms warm-up each); servers on CPUs ${server_cpus:-all} ($server_threads I/O threads or nginx workers),"
echo "h2load on CPUs ${client_cpus:-all} ($client_threads threads); h2: ${h2_args[*]}   http/1.1: ${h1_args[*]}"
printf '%-9s %-6s %10s %9s %9s %14s\n' protocol server "req/s" "p50 ms" "p99 ms" "CPU us/req"
for proto in h2 h1; do
  for who in ours nginx; do
    read -r rps cpu p50 p99 <<<"$(summary "$who" "$proto")"
    printf '%-9s %-6s %10s %9s %9s %14.1f\n' "$proto" "$who" "$rps" "$p50" "$p99" "$cpu"
    if [ "$who" = ours ]; then ours_rps=$rps; else nginx_rps=$rps; fi
  done
  awk -v a="$ours_rps" -v b="$nginx_rps" -v p="$proto" \
    'BEGIN { r = (b > 0) ? a / b : 0; printf "%-9s ratio ours/nginx (req/s): %.2f (target >= 0.60) %s\n", p, r, (r >= 0.6 ? "ok" : "BELOW TARGET") }'
done
