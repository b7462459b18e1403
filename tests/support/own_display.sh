#!/bin/sh
# Runs a command on an X server of its own (Xvfb, 1600x1000, 24 bits).
# Xvfb picks a free display number itself and reports it once it listens
# (-displayfd), so tests started at the same moment never pick the same number
# or find the display of one that has just ended.
set -eu
dir=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
mkfifo "$dir/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1600x1000x24 3>"$dir/display" 2>"$dir/log" &
server=$!
display=
read -r display <"$dir/display" || true
if [ -z "$display" ]; then
  echo "own_display: Xvfb did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi
DISPLAY=":$display"
export DISPLAY
unset XAUTHORITY WAYLAND_DISPLAY
status=0
"$@" || status=$?
exit "$status"
