#!/usr/bin/env bash
# Exception counters of node 1 with faultmeter, and a management shell
# command started through tclrun.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/demo.d/lib.bash
bin="$PWD/build/bin"
dir="$(mktemp -d /var/tmp/qel-demo-fm.XXXXXX)"
trap '"$bin/qelsim" down --dir "$dir" >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT

qelsim() { echo "\$ qelsim $1 ${*:2}"; "$bin/qelsim" "$1" --dir "$dir" "${@:2}"; }
fm() { echo "node1# faultmeter $*"; "$bin/qelsim" exec --dir "$dir" --node 1 -- "$bin/faultmeter" "$@"; }

"$bin/qelsim" up --dir "$dir" --nodes 0x3 --fixture scripts/demo.d/30-faultmeter-tclrun.json
echo "--- module summary and module 0 on node 1"
fm s
fm m 0
echo "--- two instances per line"
fm m 0 2
echo "--- a counter goes up; module 0 is cleared"
qelsim set faultmeter.node.1.quorum.q.lost_votes=+7
fm m 1
fm c 0
qelsim show faultmeter 1
echo "--- the kernel refuses a request"
qelsim set faultmeter.node.1.status.FAULTMETER_GET_MOD=-1
fm m 2 || shown_failure $?

echo "--- tclrun started as showargs runs /opt/qel/bin/showargs.tbc"
echo "node1# showargs volume1 exit=3"
"$bin/qelsim" exec --dir "$dir" --node 1 -- bash -c "exec -a showargs '$bin/tclrun' volume1 exit=3" \
  || shown_failure $?
