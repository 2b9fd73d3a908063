# Sourced by the demo steps.

# `COMMAND || shown_failure $?`: a step that is meant to fail shows its exit
# status and the demo goes on. A program that could not be started at all
# (125 from qelsim exec, 126 or 127 from the shell) ends the demo instead.
shown_failure() {
  local rc=$1
  if [ "$rc" -ge 125 ] && [ "$rc" -le 127 ]; then
    echo "demo: $(basename "$0" .sh): a program could not be started (exit status $rc)" >&2
    exit 1
  fi
  echo "(exit status $rc${2:+: $2})"
}
