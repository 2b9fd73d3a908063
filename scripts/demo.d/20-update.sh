#!/usr/bin/env bash
# update on a simulated node: build a sample package, install it on node 0
# without the system manager, and show the screen output and the update log.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/demo.d/lib.bash
bin="$PWD/build/bin"
dir="$(mktemp -d /var/tmp/qel-demo-update.XXXXXX)"
trap '"$bin/qelsim" down --dir "$dir" >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT

exec 2>&1
run() { echo "\$ $*"; "$@"; }
on0() { "$bin/qelsim" exec --dir "$dir" --node 0 -- "$@"; }

run "$bin/qelsim" up --dir "$dir" --nodes 0x3 >/dev/null
echo "--- a sample package in node 0's /tmp"
run on0 "$bin/make-package" --version 3.1.3.300 --small-files 20 /tmp/qel-3.1.3.300.tar
run on0 sh -c 'tar -tf /tmp/qel-3.1.3.300.tar | head -6'
echo "--- the install (its script is the package's own)"
run on0 "$bin/update" --nosysmgr --file /tmp/qel-3.1.3.300.tar || shown_failure $?
run on0 cat /altroot/opt/qel/VERSION
echo "--- a package whose script fails"
run on0 "$bin/make-package" --exit 17 /tmp/bad.tar >/dev/null
run on0 "$bin/update" --nosysmgr --file /tmp/bad.tar || shown_failure $?
echo "--- revert: the default update script runs the revert preparation"
run on0 "$bin/update" --nosysmgr --revert || shown_failure $?
echo "--- the update log of node 0"
run on0 cat /var/log/qel/update_wrapper
run "$bin/qelsim" down --dir "$dir" >/dev/null
