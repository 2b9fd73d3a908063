#!/usr/bin/env bash
# Exception counters of node 1 with faultmeter, and a management shell
# command started through tclrun.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="$PWD/build/bin"
dir="$(mktemp -d /var/tmp/qel-demo-fm.XXXXXX)"
trap '"$bin/qelsim" down --dir "$dir" >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT

run() { echo "\$ $*"; "$@"; }

"$bin/qelsim" up --dir "$dir" --nodes 0x3 --fixture scripts/demo.d/30-faultmeter-tclrun.json
echo "--- faultmeter on node 1"
run "$bin/qelsim" exec --dir "$dir" --node 1 -- "$bin/faultmeter" s
run "$bin/qelsim" exec --dir "$dir" --node 1 -- "$bin/faultmeter" m 0
echo "--- two instances per line"
run "$bin/qelsim" exec --dir "$dir" --node 1 -- "$bin/faultmeter" m 0 2
echo "--- a counter goes up, then module 0 is cleared"
run "$bin/qelsim" set --dir "$dir" faultmeter.node.1.quorum.q.lost_votes=+7
run "$bin/qelsim" exec --dir "$dir" --node 1 -- "$bin/faultmeter" m 1
run "$bin/qelsim" exec --dir "$dir" --node 1 -- "$bin/faultmeter" c 0
run "$bin/qelsim" show --dir "$dir" faultmeter 1
echo "--- the kernel refuses a request"
run "$bin/qelsim" set --dir "$dir" faultmeter.node.1.status.FAULTMETER_GET_MOD=-1
run "$bin/qelsim" exec --dir "$dir" --node 1 -- "$bin/faultmeter" m 2 || echo "(exit status $?)"

echo "--- tclrun started as showargs runs /opt/qel/bin/showargs.tbc"
run "$bin/qelsim" exec --dir "$dir" --node 1 -- bash -c "exec -a showargs '$bin/tclrun' volume1 exit=3" || echo "(exit status $?)"
