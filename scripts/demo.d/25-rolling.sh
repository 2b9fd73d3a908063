#!/usr/bin/env bash
# The whole road of a rolling upgrade on a simulated 4-node cluster with the
# system manager up: update --file on node 0 with a package whose script calls
# back into update, and what the run left behind: the log, the events, the
# update history, the expedition mask and the inventory on the expedition
# nodes, the events as evtail on node 1 followed them; then the inventory on
# its own (update --dumpvluns).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/demo.d/lib.bash
bin="$PWD/build/bin"
dir="$(mktemp -d /var/tmp/qel-demo-rolling.XXXXXX)"
trap '"$bin/qelsim" down --dir "$dir" >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT

exec 2>&1
# The package script finds update on its PATH.
export PATH="$bin:$PATH"
qelsim() { echo "\$ qelsim $1 ${*:2}"; "$bin/qelsim" "$1" --dir "$dir" "${@:2}"; }
on() { local n=$1; shift; echo "node$n# $*"; "$bin/qelsim" exec --dir "$dir" --node "$n" -- "$@"; }

qelsim up --nodes 0xF --fixture scripts/demo.d/25-rolling.json
qelsim show sysmgr

echo "--- a sample package whose script calls update --lib"
on 0 make-package --version 3.1.3.300 --script sim/packages/rolling-update /tmp/qel-3.1.3.300.tar
echo "--- the pre-flight check: what would stop the install, with nothing changed"
on 0 update --check --file /tmp/qel-3.1.3.300.tar --rolling 0x5 || shown_failure $?
echo "--- evtail follows every node's events from node 1 while the install runs"
"$bin/qelsim" exec --dir "$dir" --node 1 -- sh -c 'echo $$ >/tmp/evtail.pid && exec evtail' >"$dir/evtail.out" 2>&1 &
evtail_pid=$!
echo "--- the install: cluster checks, then the package's script"
on 0 update --file /tmp/qel-3.1.3.300.tar --rolling 0x5 || shown_failure $?
# evtail has caught up once its consumer has taken every event the nodes keep.
for _ in $(seq 100); do
  "$bin/qelsim" show --dir "$dir" events | awk '/^node [0-9]+: [0-9]+ event/ { n += $3 } END { print n + 0 }' >"$dir/posted"
  "$bin/qelsim" show --dir "$dir" consumers | awk '$2 == 0 { n += $4 } END { print n + 0 }' >"$dir/taken"
  cmp -s "$dir/posted" "$dir/taken" && break
  sleep 0.1
done
echo "--- the live event stream evtail printed (stopped with SIGINT)"
"$bin/qelsim" exec --dir "$dir" --node 1 -- sh -c 'kill -INT "$(cat /tmp/evtail.pid)"'
wait "$evtail_pid" || shown_failure $? "evtail"
cat "$dir/evtail.out"

echo "--- node 0's update log"
on 0 cat -s /var/log/qel/update_wrapper
echo "--- the events posted on node 0"
qelsim show events 0
echo "--- the update history"
qelsim show repo update_history
echo "--- the expedition mask and the system manager's calls"
qelsim show expedition
qelsim show calls | grep -E "received|MC_NODESHUTDOWN" || true
echo "--- the inventory on the expedition nodes"
on 0 ls -l /tmp/present_vluns /altroot/present_vluns || true
on 2 ls -l /altroot/present_vluns || true
on 0 cat /altroot/present_vluns || true

echo "--- the inventory on its own, written on node 2 for nodes 0 and 2"
on 2 update --dumpvluns 0x5
on 2 ls -l /tmp/present_vluns
on 1 ls /altroot/present_vluns || shown_failure $? "node 1 is not in the group"
qelsim down >/dev/null
