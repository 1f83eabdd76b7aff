#!/usr/bin/env bash
# Wake-ups of the idle application: the voluntary context switches of all its
# threads (/proc/PID/task/*/status) over a window, per second, with each
# thread's name, after it has settled. The application runs with Qt's offscreen
# platform inside a network namespace pair of its own (tools/netns.sh), so its
# SSDP search stays there. Given a second build of the application (an older
# one, say), that is measured the same way in the same run and the ratio is
# printed.
#   bench/idle/idle_wakeups.sh [APP] [PEER_APP]     (root; SECONDS_IDLE=30, SETTLE=10)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
app=${1:-$root/build/app/ui/pellovani}
peer=${2:-}
window=${SECONDS_IDLE:-30}
settle=${SETTLE:-10}
name=pvidle$$
ns=$((200 + $$ % 50))

tools/netns.sh up "$name" "$ns" >/dev/null
work=$(mktemp -d)
cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  tools/netns.sh down "$name" "$ns" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

switches() {  # total voluntary switches of all threads of $1
  local total=0 value
  for status in /proc/"$1"/task/*/status; do
    value=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$status" 2>/dev/null || echo 0)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

per_thread() {  # "name switches" for each thread of $1
  for task in /proc/"$1"/task/*; do
    printf '%s %s\n' "$(cat "$task/comm" 2>/dev/null)" \
      "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null)"
  done
}

measure() {  # prints wake-ups per second of the application $1
  local binary=$1 folder="$work/$(basename "$(dirname "$1")")-$RANDOM"
  mkdir -p "$folder"
  env -i PATH="$PATH" TMPDIR="$folder" HOME="$folder" XDG_RUNTIME_DIR="$folder" QT_QPA_PLATFORM=offscreen \
    PELLOVANI_SETTINGS_FILE="$folder/settings.json" \
    ip netns exec "$name-local" "$binary" >"$folder/out" 2>&1 &
  pid=$!
  sleep "$settle"
  per_thread "$pid" | sort >"$folder/before"
  local first last
  first=$(switches "$pid")
  sleep "$window"
  last=$(switches "$pid")
  per_thread "$pid" | sort >"$folder/after"
  echo "  threads: $(ls /proc/"$pid"/task | wc -l):" \
    "$(awk '{n[$1]++} END {for (t in n) printf "%s x%d, ", t, n[t]}' "$folder/after")" >&2
  # Per thread name: wake-ups over the window.
  join -a2 <(awk '{a[$1]+=$2} END {for (n in a) print n, a[n]}' "$folder/before" | sort) \
           <(awk '{a[$1]+=$2} END {for (n in a) print n, a[n]}' "$folder/after" | sort) |
    awk -v w="$window" 'NF==3 {d=$3-$2} NF==2 {d=$2} d>0 {printf "    %-16s %7.2f/s\n", $1, d/w}' >&2
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  awk -v a="$first" -v b="$last" -v w="$window" 'BEGIN {printf "%.2f\n", (b-a)/w}'
}

echo "ours: $app" >&2
ours=$(measure "$app")
echo "ours: $ours wake-ups/s over ${window} s"
if [ -n "$peer" ]; then
  echo "peer: $peer" >&2
  theirs=$(measure "$peer")
  echo "peer: $theirs wake-ups/s over ${window} s"
  awk -v a="$ours" -v b="$theirs" 'BEGIN {if (b > 0) printf "ratio ours/peer: %.3f\n", a/b}'
fi
