#!/usr/bin/env bash
# The network test bed: a host behind a chain of routers, built from network namespaces.
#
#   host 192.168.1.2 -- r1 192.168.1.1 | 10.0.0.2 -- r2 10.0.0.1 | 198.51.100.2
#        -- r3 198.51.100.1 | 203.0.113.1 -- server 203.0.113.10
#
# With P private hops (default 2) the routers are r1..rP (private) and r(P+1), the first
# public hop (198.51.100.1 / 203.0.113.1). Private links between r(i) and r(i+1) use
# 10.0.(i-1).0/30 (r(i) takes .2, r(i+1) takes .1); the last private router reaches the
# public one over 198.51.100.0/30. So from the host, TTL P+1 is the first public hop.
#
# Namespaces are named <prefix>-host, <prefix>-r1 .. <prefix>-r<P+1>, <prefix>-server.
# Run it as root, and only inside a namespace of its own (`unshare -n`): the addresses
# are documentation ranges and nothing here may reach a real network.
#
# Usage:
#   netbed.sh up <prefix> [--private-hops N] [--silent rK[,rM...]|server]
#                         [--bottleneck RATE] [--fifo PACKETS]
#   netbed.sh down <prefix>              remove every namespace of that prefix
#   netbed.sh sweep                      remove test beds whose creating process died
#                                        (prefixes of the form tgnb<pid>x<n>)
#   netbed.sh run <prefix> [up options] -- command...
#                                        build, run the command, tear down on any exit
#   netbed.sh names <prefix>             list the namespaces of that prefix
#
# --silent   routers (or "server") whose own ICMP is dropped by an iptables rule in
#            their namespace: they forward traffic but answer neither echo requests
#            nor expired TTLs.
# --bottleneck  HTB rate (tc syntax, e.g. 8mbit) on r1's link towards the host, with a
#            pfifo of --fifo packets (default 1000) below it: real bufferbloat.
# Every namespace uses cubic for TCP; router links have segmentation offloads off so
# that a queue of N packets holds N wire-sized packets. ICMP rate limits are off in the
# routers, so back-to-back probes are answered.
set -Eeuo pipefail

die() { echo "netbed: $*" >&2; exit 1; }

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

namespaces_of() {
    ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$1-(host|server|r[0-9]+)\$" || true
}

down() {
    local prefix=$1 ns
    for ns in $(namespaces_of "$prefix"); do
        # Processes left in a namespace (test servers) would keep it alive unnamed.
        # The process that asked for the teardown may itself be inside (a test thread
        # that entered the host namespace), so it is spared.
        ip netns pids "$ns" 2>/dev/null | grep -vx -e "$PPID" -e "$$" | xargs -r kill -9 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
}

sweep() {
    local ns prefix pid
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
        [[ $ns =~ ^(tgnb([0-9]+)x[0-9]+)- ]] || continue
        prefix=${BASH_REMATCH[1]}
        pid=${BASH_REMATCH[2]}
        kill -0 "$pid" 2>/dev/null || down "$prefix"
    done
}

# veth pair created straight inside the two namespaces, so concurrent beds never share
# an interface name anywhere.
link() {
    local ns_a=$1 if_a=$2 addr_a=$3 ns_b=$4 if_b=$5 addr_b=$6
    ip link add "$if_a" netns "$ns_a" type veth peer name "$if_b" netns "$ns_b"
    in_ns "$ns_a" ip addr add "$addr_a" dev "$if_a"
    in_ns "$ns_b" ip addr add "$addr_b" dev "$if_b"
    in_ns "$ns_a" ip link set "$if_a" up
    in_ns "$ns_b" ip link set "$if_b" up
}

# The namespace default can only name an algorithm of the machine's allowed list; a route
# metric can name any available one, so every route gets cubic when the default cannot.
use_cubic() {
    local ns=$1 route
    in_ns "$ns" sysctl -qw net.ipv4.tcp_congestion_control=cubic 2>/dev/null && return
    while read -r route; do
        [[ -n $route ]] && in_ns "$ns" ip route replace $route congctl cubic
    done < <(in_ns "$ns" ip route show)
}

offloads_off() {
    local ns=$1 dev=$2
    in_ns "$ns" ethtool -K "$dev" tso off gso off gro off >/dev/null 2>&1 || true
}

prepare_ns() {
    local ns=$1 router=$2
    ip netns add "$ns"
    in_ns "$ns" ip link set lo up
    in_ns "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0
    in_ns "$ns" sysctl -qw net.ipv4.conf.default.rp_filter=0
    if [[ $router == 1 ]]; then
        in_ns "$ns" sysctl -qw net.ipv4.ip_forward=1
        in_ns "$ns" sysctl -qw net.ipv4.icmp_ratelimit=0
        in_ns "$ns" sysctl -qw net.ipv4.icmp_msgs_per_sec=100000
    fi
}

up() {
    local prefix=$1; shift
    local private_hops=2 silent="" bottleneck="" fifo=1000
    while (($#)); do
        case $1 in
            --private-hops) private_hops=$2; shift 2 ;;
            --silent) silent=$2; shift 2 ;;
            --bottleneck) bottleneck=$2; shift 2 ;;
            --fifo) fifo=$2; shift 2 ;;
            *) die "unknown option $1" ;;
        esac
    done
    [[ $private_hops =~ ^[0-9]+$ ]] && ((private_hops >= 1 && private_hops <= 30)) \
        || die "--private-hops must be 1..30"
    [[ -z $(namespaces_of "$prefix") ]] || die "test bed $prefix exists already"

    local host=$prefix-host server=$prefix-server public=$((private_hops + 1)) i ns
    trap 'down "$prefix"' ERR
    prepare_ns "$host" 0
    prepare_ns "$server" 0
    for ((i = 1; i <= public; i++)); do prepare_ns "$prefix-r$i" 1; done

    # host -- r1
    link "$host" eth0 192.168.1.2/24 "$prefix-r1" down0 192.168.1.1/24
    in_ns "$host" ip route add default via 192.168.1.1
    # private chain r1 .. rP
    for ((i = 1; i < private_hops; i++)); do
        link "$prefix-r$i" up0 "10.0.$((i - 1)).2/30" "$prefix-r$((i + 1))" down0 "10.0.$((i - 1)).1/30"
        in_ns "$prefix-r$i" ip route add default via "10.0.$((i - 1)).1"
        in_ns "$prefix-r$((i + 1))" ip route add 192.168.1.0/24 via "10.0.$((i - 1)).2"
    done
    # last private router -- first public hop
    link "$prefix-r$private_hops" up0 198.51.100.2/30 "$prefix-r$public" down0 198.51.100.1/30
    in_ns "$prefix-r$private_hops" ip route add default via 198.51.100.1
    in_ns "$prefix-r$public" ip route add 192.168.1.0/24 via 198.51.100.2
    in_ns "$prefix-r$public" ip route add 10.0.0.0/8 via 198.51.100.2
    # first public hop -- server
    link "$prefix-r$public" up0 203.0.113.1/24 "$server" eth0 203.0.113.10/24
    in_ns "$server" ip route add default via 203.0.113.1

    for ns in $(namespaces_of "$prefix"); do use_cubic "$ns"; done
    for ((i = 1; i <= public; i++)); do
        offloads_off "$prefix-r$i" down0
        offloads_off "$prefix-r$i" up0
    done

    if [[ -n $bottleneck ]]; then
        in_ns "$prefix-r1" tc qdisc add dev down0 root handle 1: htb default 10
        in_ns "$prefix-r1" tc class add dev down0 parent 1: classid 1:10 htb rate "$bottleneck"
        in_ns "$prefix-r1" tc qdisc add dev down0 parent 1:10 handle 10: pfifo limit "$fifo"
    fi

    local name
    for name in ${silent//,/ }; do
        [[ $name == server || $name =~ ^r[0-9]+$ ]] || die "--silent takes rN or server"
        [[ -n $(namespaces_of "$prefix" | grep -x "$prefix-$name") ]] || die "no router $name"
        in_ns "$prefix-$name" iptables -A OUTPUT -p icmp -j DROP
    done
    trap - ERR
}

command=${1:-}
case $command in
    up) (($# >= 2)) || die "usage: up <prefix> [options]"; shift; up "$@" ;;
    down) (($# == 2)) || die "usage: down <prefix>"; down "$2" ;;
    sweep) sweep ;;
    names) (($# == 2)) || die "usage: names <prefix>"; namespaces_of "$2" ;;
    run)
        (($# >= 2)) || die "usage: run <prefix> [options] -- command"
        prefix=$2; shift 2
        options=()
        while (($#)) && [[ $1 != -- ]]; do options+=("$1"); shift; done
        [[ ${1:-} == -- ]] && shift
        trap 'down "$prefix"' EXIT
        trap 'exit 130' INT TERM
        up "$prefix" "${options[@]}"
        "$@"
        ;;
    *) sed -n '2,/^set -Eeuo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
