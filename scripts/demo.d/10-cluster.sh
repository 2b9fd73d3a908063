#!/usr/bin/env bash
# A simulated 4-node cluster: its state, the node views, rsh and rcp.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/demo.d/lib.bash
bin="$PWD/build/bin"
dir="$(mktemp -d /var/tmp/qel-demo-cluster.XXXXXX)"
trap '"$bin/qelsim" down --dir "$dir" >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT

exec 2>&1
run() { echo "\$ $*"; "$@"; }

run "$bin/qelsim" up --dir "$dir"
run "$bin/qelsim" show --dir "$dir" nodes
echo "--- node 2 has its own host name, processes and /dev/qel"
run "$bin/qelsim" exec --dir "$dir" --node 2 -- sh -c 'hostname; ls /proc | grep -c "^[0-9]"; ls -l /dev/qel'
echo "--- rsh from node 0 to node 3, and to node 5, which is not in the cluster"
run "$bin/qelsim" exec --dir "$dir" --node 0 -- rsh node3 hostname
run "$bin/qelsim" exec --dir "$dir" --node 0 -- rsh node5 true || shown_failure $?
echo "--- node 1 set unreachable"
run "$bin/qelsim" set --dir "$dir" node.1.reachable=0
run "$bin/qelsim" exec --dir "$dir" --node 0 -- rsh node1 true || shown_failure $?
run "$bin/qelsim" set --dir "$dir" node.1.reachable=1 node.1.colour=blue || shown_failure $?
echo "--- rcp from node 0's /tmp to node 1's /altroot"
run "$bin/qelsim" exec --dir "$dir" --node 0 -- sh -c 'echo inventory > /tmp/present_vluns'
run "$bin/qelsim" exec --dir "$dir" --node 0 -- rcp node0:/tmp/present_vluns node1:/altroot/present_vluns
run "$bin/qelsim" exec --dir "$dir" --node 1 -- cat /altroot/present_vluns
echo "--- /etc/noupdate on node 1 only"
run "$bin/qelsim" exec --dir "$dir" --node 1 -- touch /etc/noupdate
run "$bin/qelsim" exec --dir "$dir" --node 1 -- ls /etc/noupdate
run "$bin/qelsim" exec --dir "$dir" --node 0 -- ls /etc/noupdate || shown_failure $?
run "$bin/qelsim" down --dir "$dir"
