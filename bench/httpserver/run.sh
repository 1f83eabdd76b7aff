#!/usr/bin/env bash
# Measures the embedded HTTP server against nginx and lighttpd serving the same
# folder on loopback, with wrk, in one run, and prints the figures and the
# ratios to nginx:
#   1. a 1 KiB file, "Connection: close", 64 connections: requests/s and p99
#      (nginx with as many workers as our server has threads);
#   2. a 100 MB file streamed whole, 16 connections: MB/s;
#   3. random 1 MiB ranges of it, 16 connections: MB/s;
#   4. 2000 idle connections to our server: its memory and descriptors, and
#      the time of a normal GET meanwhile.
# Usage: bench/httpserver/run.sh [build folder]   (DURATION=seconds per run, default 10;
# ROUNDS=number of rounds, default 3). The three servers take turns within each
# measure and round, and each figure is the median over the rounds, so that a
# load of other work on the machine falls on all three alike.
# Installs nginx-light, lighttpd and wrk when they are missing. Not part of CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
duration=${DURATION:-10}
rounds=${ROUNDS:-3}

missing=()
for package in nginx-light lighttpd wrk python3 curl; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPELLOVANI_MODULES="platform/core;platform/dispatch;platform/types;platform/net;httpserver;bench" >/dev/null
cmake --build "$build" --target bench_httpserver -j4 >/dev/null

work=$(mktemp -d /tmp/pellovani-bench-XXXXXX)
chmod 755 "$work"
www=$work/www
mkdir -p "$www"
head -c 1024 /dev/urandom >"$www/1k.bin"
head -c 100000000 /dev/urandom >"$www/100m.bin"
cat >"$work/ranges.lua" <<'EOF'
-- A random 1 MiB range of the 100 MB file per request.
math.randomseed(os.time())
request = function()
  local first = math.random(0, 94) * 1048576
  return wrk.format("GET", nil, {["Range"] = "bytes=" .. first .. "-" .. (first + 1048575)})
end
EOF

# Our server serves on the global pool: max(4, cores) threads.
cores=$(nproc)
threads=$((cores > 4 ? cores : 4))
ours_port=18480
nginx_port=18481
lighttpd_port=18482

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/httpserver/bench_httpserver" "$www" "$ours_port" >"$work/ours.log" 2>&1 &
ours_pid=$!
pids+=("$ours_pid")

cat >"$work/nginx.conf" <<EOF
user root;
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$nginx_port backlog=4096; root $www; }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=("$!")

cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$www"
server.bind = "127.0.0.1"
server.port = $lighttpd_port
server.pid-file = "$work/lighttpd.pid"
server.errorlog = "$work/lighttpd-error.log"
server.max-fds = 16384
server.max-connections = 8192
server.max-keep-alive-requests = 1000000
mimetype.assign = (".bin" => "application/octet-stream")
EOF
lighttpd -D -f "$work/lighttpd.conf" &
pids+=("$!")

for port in $ours_port $nginx_port $lighttpd_port; do
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/1k.bin" && break
    sleep 0.1
  done
done

# wrk's "Requests/sec", "Transfer/sec" in MB/s, and the 99th percentile in ms.
measure() {
  local output
  output=$(wrk "$@" 2>&1)
  local rate transfer p99
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$output")
  transfer=$(awk '/Transfer\/sec/ {print $2}' <<<"$output")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$output")
  python3 - "$rate" "$transfer" "${p99:-0}" <<'EOF'
import re, sys
def megabytes(text):
    m = re.match(r"([\d.]+)([KMG]?B)", text)
    if not m:
        return 0.0
    return float(m.group(1)) * {"B": 1e-6, "KB": 1.024e-3, "MB": 1.048576, "GB": 1073.741824}[m.group(2)]
def milliseconds(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    if not m:
        return 0.0
    return float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1000.0}[m.group(2)]
print(f"{float(sys.argv[1] or 0):.0f} {megabytes(sys.argv[2]):.0f} {milliseconds(sys.argv[3]):.2f}")
EOF
}

median() { python3 -c "import statistics, sys; print(f'{statistics.median(float(v) for v in sys.argv[1:]):g}')" "$@"; }

declare -A samples
servers=(ours nginx lighttpd)
for ((round = 0; round < rounds; ++round)); do
  for server in "${servers[@]}"; do
    port_var=${server}_port
    url="http://127.0.0.1:${!port_var}"
    read -r rate _ p99 < <(measure -t4 -c64 -d"${duration}s" --latency -H "Connection: close" "$url/1k.bin")
    samples[$server,small_rate]+=" $rate"
    samples[$server,small_p99]+=" $p99"
  done
  for server in "${servers[@]}"; do
    port_var=${server}_port
    url="http://127.0.0.1:${!port_var}"
    read -r _ transfer _ < <(measure -t4 -c16 -d"${duration}s" "$url/100m.bin")
    samples[$server,whole]+=" $transfer"
  done
  for server in "${servers[@]}"; do
    port_var=${server}_port
    url="http://127.0.0.1:${!port_var}"
    read -r _ transfer _ < <(measure -t4 -c16 -d"${duration}s" -s "$work/ranges.lua" "$url/100m.bin")
    samples[$server,ranges]+=" $transfer"
  done
done
declare -A result
for key in "${!samples[@]}"; do
  # shellcheck disable=SC2086
  result[$key]=$(median ${samples[$key]})
done

# 2000 idle connections to our server, then one normal GET.
idle=$(python3 - "$ours_port" "$ours_pid" <<'EOF'
import os, socket, subprocess, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
def rss_kib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0
def descriptors():
    return len(os.listdir(f"/proc/{pid}/fd"))
before_rss, before_fds = rss_kib(), descriptors()
sockets = []
for _ in range(2000):
    s = socket.create_connection(("127.0.0.1", port))
    sockets.append(s)
time.sleep(1.0)
idle_rss, idle_fds = rss_kib(), descriptors()
started = time.monotonic()
get = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                      f"http://127.0.0.1:{port}/1k.bin"], capture_output=True, text=True)
elapsed_ms = (time.monotonic() - started) * 1000
for s in sockets:
    s.close()
print(f"{before_rss} {before_fds} {idle_rss} {idle_fds} {get.stdout} {elapsed_ms:.1f}")
EOF
)
read -r before_rss before_fds idle_rss idle_fds get_status get_ms <<<"$idle"

if ! kill -0 "$ours_pid" 2>/dev/null; then
  wait "$ours_pid" || echo "our server ended during the run (status $?)"
fi

ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'{a / b:.2f}' if b else '-')" "$1" "$2"; }

echo
echo "Embedded HTTP server against nginx ($threads workers) and lighttpd, loopback, ${duration}s per run, median of $rounds rounds"
printf '%-38s %12s %12s %12s %14s\n' "measure" "ours" "nginx" "lighttpd" "ours/nginx"
printf '%-38s %12s %12s %12s %14s\n' "1 KiB, Connection: close, 64 conn: req/s" \
  "${result[ours,small_rate]}" "${result[nginx,small_rate]}" "${result[lighttpd,small_rate]}" \
  "$(ratio "${result[ours,small_rate]}" "${result[nginx,small_rate]}")"
printf '%-38s %12s %12s %12s %14s\n' "  p99 latency (ms)" \
  "${result[ours,small_p99]}" "${result[nginx,small_p99]}" "${result[lighttpd,small_p99]}" \
  "$(ratio "${result[ours,small_p99]}" "${result[nginx,small_p99]}")"
printf '%-38s %12s %12s %12s %14s\n' "100 MB whole, 16 conn: MB/s" \
  "${result[ours,whole]}" "${result[nginx,whole]}" "${result[lighttpd,whole]}" \
  "$(ratio "${result[ours,whole]}" "${result[nginx,whole]}")"
printf '%-38s %12s %12s %12s %14s\n' "random 1 MiB ranges, 16 conn: MB/s" \
  "${result[ours,ranges]}" "${result[nginx,ranges]}" "${result[lighttpd,ranges]}" \
  "$(ratio "${result[ours,ranges]}" "${result[nginx,ranges]}")"
echo
echo "2000 idle connections to our server:"
echo "  memory: ${before_rss} KiB before, ${idle_rss} KiB with them open ($(( (idle_rss - before_rss) * 1024 / 2000 )) bytes each)"
echo "  descriptors: ${before_fds} before, ${idle_fds} with them open"
echo "  a normal GET meanwhile: HTTP ${get_status} in ${get_ms} ms"
