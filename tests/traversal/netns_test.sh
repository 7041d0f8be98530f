#!/usr/bin/env bash
# Two homes behind NAT gateways on one simulated Internet, with STUN servers there:
#
#   wan  198.19.0.254 (coturn on 3478 and 19302), bridge to both gateways
#   gwA  wan 198.19.0.1, LAN 198.18.20.1/24: nft masquerade and miniupnpd (NAT-PMP, UPnP)
#        host A 198.18.20.2 (the test runs here), decoy 198.18.20.3 answering SSDP searches
#   gwB  wan 198.19.0.2, LAN 10.0.0.1/8: nft masquerade, unsolicited traffic dropped
#        host B 10.1.2.3/8 (a thread of the test enters it)
#
# Under scripts/with-postgres.sh --netns the wan also holds the database's link, so both homes
# reach it through their gateways. In host A the public STUN servers' names stand for the wan's
# coturn, for a program that knows them only by name.
#
# Usage: netns_test.sh <command> [arguments...], run in host A. Names carry this shell's PID;
# everything goes on exit.
set -u
n=$$
W=kvtW$n GA=kvtGA$n GB=kvtGB$n A=kvtA$n B=kvtB$n L=kvtL$n
D=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for ns in $A $B $L $GA $GB $W; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$D" "/etc/netns/$A"
}
trap cleanup EXIT

for tool in ip nft turnserver miniupnpd upnpc python3; do
  command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
for ns in $W $GA $GB $A $B $L; do
  ip netns add "$ns" || { echo "cannot create namespace $ns (root needed)" >&2; exit 1; }
  ip -n "$ns" link set lo up
done

# veth <ns1> <name1> <ns2> <name2>
veth() {
  local t1=kt$n$RANDOM t2=ku$n$RANDOM
  ip link add "${t1:0:15}" type veth peer name "${t2:0:15}" || exit 1
  ip link set "${t1:0:15}" netns "$1" && ip -n "$1" link set "${t1:0:15}" name "$2"
  ip link set "${t2:0:15}" netns "$3" && ip -n "$3" link set "${t2:0:15}" name "$4"
  ip -n "$1" link set "$2" up; ip -n "$3" link set "$4" up
}
set -e
ip -n $W link add br0 type bridge; ip -n $W link set br0 up
ip -n $W addr add 198.19.0.254/24 dev br0
veth $GA wan $W toga; ip -n $W link set toga master br0
veth $GB wan $W togb; ip -n $W link set togb master br0
ip -n $GA addr add 198.19.0.1/24 dev wan
ip -n $GB addr add 198.19.0.2/24 dev wan

ip -n $GA link add brlan type bridge; ip -n $GA link set brlan up
ip -n $GA addr add 198.18.20.1/24 dev brlan
veth $A eth0 $GA porta; ip -n $GA link set porta master brlan
veth $L eth0 $GA portl; ip -n $GA link set portl master brlan
ip -n $A addr add 198.18.20.2/24 dev eth0; ip -n $A route add default via 198.18.20.1
ip -n $L addr add 198.18.20.3/24 dev eth0; ip -n $L route add default via 198.18.20.1

veth $B eth0 $GB lan
ip -n $GB addr add 10.0.0.1/8 dev lan
ip -n $B addr add 10.1.2.3/8 dev eth0; ip -n $B route add default via 10.0.0.1
for g in $GA $GB; do
  ip netns exec $g sysctl -qw net.ipv4.ip_forward=1
  ip -n $g route add default via 198.19.0.254
done
if [ -n "${KV_PG_NET_LINK:-}" ]; then
  . "$(dirname "$0")/../support/pg_netns.sh"
  kv_pg_attach $W
fi
mkdir -p "/etc/netns/$A"
printf '198.19.0.254 stun.cloudflare.com stun.l.google.com\n127.0.0.1 localhost\n' >"/etc/netns/$A/hosts"

ip netns exec $GA nft -f - <<NFT
table inet miniupnpd {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; oifname "wan" masquerade; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
NFT
# B's NAT either keeps a socket's port for every destination (stable) or is symmetric: each
# destination gets a random port, towards the STUN servers from one pool and towards anything
# else from another far from it. A computer answering a symmetric NAT punches a few hundred ports
# around the ones STUN saw, which finds the port of a NAT that counts up; here the guess must
# miss every time, or the case would pass or fail by the draw of a port. Flows of the stable
# time keep their old mapping in conntrack: the symmetric NAT drops them.
cat > $D/gb-stable.nft <<NFT
table ip nat
delete table ip nat
table ip nat {
  chain postrouting { type nat hook postrouting priority 100; policy accept; oifname "wan" masquerade; }
}
NFT
cat > $D/gb-random.nft <<NFT
table ip nat
delete table ip nat
table ip nat {
  chain forward { type filter hook forward priority 0; policy accept; ct state new ct mark set 1; ct mark != 1 drop; }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    oifname "wan" ip daddr 198.19.0.254 udp dport { 3478, 19302 } masquerade to :10000-39999 fully-random;
    oifname "wan" meta l4proto udp masquerade to :41000-49000 fully-random;
    oifname "wan" masquerade fully-random;
  }
}
NFT
ip netns exec $GB nft -f $D/gb-stable.nft
# A home router drops what nobody asked for; a stray punch datagram must not claim B's port.
ip netns exec $GB nft -f - <<NFT
table inet filter {
  chain input { type filter hook input priority 0; policy accept; iifname "wan" ct state new drop; }
}
NFT
set +e

for port in 3478 19302; do
  ip netns exec $W turnserver -n --listening-ip=198.19.0.254 --listening-port=$port --stun-only \
    --no-cli --no-tls --no-dtls --log-file=stdout --simple-log --pidfile=$D/turn$port.pid \
    >$D/turn$port.log 2>&1 &
  pids+=($!)
done

cat > $D/miniupnpd.conf <<CONF
ext_ifname=wan
ext_ip=100.128.0.1
listening_ip=brlan
http_port=5000
enable_natpmp=yes
enable_upnp=yes
secure_mode=yes
system_uptime=yes
uuid=3a1f0c2e-5b7d-4e8f-9a0b-1c2d3e4f5a6b
upnp_table_name=miniupnpd
upnp_nat_table_name=miniupnpd
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 198.18.20.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
ip netns exec $GA miniupnpd -f $D/miniupnpd.conf -d >$D/miniupnpd.log 2>&1 &
miniupnpd=$!
pids+=($miniupnpd)

cat > $D/decoy.py <<'PY'
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton("198.18.20.3")))
while True:
    data, peer = s.recvfrom(4096)
    if data.startswith(b"M-SEARCH"):
        s.sendto(b"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                 b"LOCATION: http://198.18.20.3:8080/rootDesc.xml\r\n\r\n", peer)
        with open(sys.argv[1], "a") as log:
            log.write("answered\n")
PY
ip netns exec $L python3 $D/decoy.py $D/decoy.log &
pids+=($!)

# The daemons are up once they answer.
for i in $(seq 50); do
  ip netns exec $A natpmpc -g 198.18.20.1 >/dev/null 2>&1 && break
  sleep 0.2
done
sleep 0.5

KV_NS_W=$W KV_NS_B=$B KV_NS_GA=$GA KV_NS_GB=$GB KV_STUN=198.19.0.254 KV_GW_A_WAN=198.19.0.1 KV_GW_A_LAN=198.18.20.1 \
KV_GW_B_WAN=198.19.0.2 KV_STABLE=$D/gb-stable.nft KV_RANDOM_FULLY=$D/gb-random.nft \
KV_MINIUPNPD_PID=$miniupnpd KV_RESPONDER_LOG=$D/decoy.log \
  ip netns exec $A "$@"
status=$?
if [ $status -ne 0 ]; then
  echo "--- miniupnpd"; tail -20 $D/miniupnpd.log
  echo "--- coturn"; tail -5 $D/turn3478.log
fi
exit $status
