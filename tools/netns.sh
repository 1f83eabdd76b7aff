#!/usr/bin/env bash
# Sets up (or tears down) a pair of network namespaces joined by a veth link,
# the same shape the SSDP and event tests build for themselves:
#
#   [ns <name>-local] <name>l 10.231.<n>.1/24 ---- 10.231.<n>.2/24 <name>p [ns <name>-peer]
#
# Both sides get loopback up and a route for 224.0.0.0/4 on the veth, so SSDP
# multicast flows between them. Run peers with
#   ip netns exec <name>-peer gmediarender -I <name>p ...
# Usage: tools/netns.sh up|down [name] [n]      (needs root)
set -euo pipefail

action=${1:-}
name=${2:-pvdev}
n=${3:-200}
local_ns="$name-local"
peer_ns="$name-peer"
local_if="${name}l"
peer_if="${name}p"

case "$action" in
  up)
    ip netns add "$local_ns"
    ip netns add "$peer_ns"
    # No IPv6 duplicate address detection: UPnP stacks that bind their
    # link-local address would fail for the first seconds.
    for ns in "$local_ns" "$peer_ns"; do
      ip netns exec "$ns" sh -c 'for f in all default; do echo 0 > /proc/sys/net/ipv6/conf/$f/accept_dad; done' 2>/dev/null || true
    done
    ip link add "$local_if" netns "$local_ns" type veth peer name "$peer_if" netns "$peer_ns"
    for ns in "$local_ns" "$peer_ns"; do ip -n "$ns" link set lo up; done
    ip -n "$local_ns" addr add "10.231.$n.1/24" dev "$local_if"
    ip -n "$peer_ns" addr add "10.231.$n.2/24" dev "$peer_if"
    ip -n "$local_ns" link set "$local_if" up
    ip -n "$peer_ns" link set "$peer_if" up
    ip -n "$local_ns" route add 224.0.0.0/4 dev "$local_if"
    ip -n "$peer_ns" route add 224.0.0.0/4 dev "$peer_if"
    echo "local: ns $local_ns if $local_if 10.231.$n.1"
    echo "peer:  ns $peer_ns if $peer_if 10.231.$n.2"
    ;;
  down)
    ip netns del "$local_ns" 2>/dev/null || true
    ip netns del "$peer_ns" 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 up|down [name] [n]" >&2
    exit 2
    ;;
esac
