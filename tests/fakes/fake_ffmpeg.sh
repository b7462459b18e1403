#!/bin/sh
# Stands in for ffmpeg in tests of the runner's mechanics (time-out, worker
# slots, chatty error output, the no-audio text). A test copies this script
# into a folder of its own and writes the behaviour into the file "mode"
# beside it; every run appends its arguments, one per line, to "args".
dir=$(dirname "$0")
mode=$(cat "$dir/mode" 2>/dev/null || echo ok)
for a in "$@"; do printf '%s\n' "$a"; done >> "$dir/args"
case "$mode" in
  ok) exit 0 ;;
  fail) echo "Invalid data found when processing input" >&2; exit 1 ;;
  noaudio) echo "Stream map '0:a:0' matches no streams." >&2; exit 1 ;;
  nostream) echo "Output file #0 does not contain any stream" >&2; exit 1 ;;
  chatty)
    # Far more than any pipe holds: the runner must keep reading.
    i=0
    while [ $i -lt 2000 ]; do
      echo "frame=$i fps=0.0 q=-1.0 size=N/A time=00:00:00.00 bitrate=N/A speed=N/A ......................" >&2
      i=$((i + 1))
    done
    exit 0 ;;
  sleep)
    # A grandchild that would outlive a kill of the script alone.
    sleep 30 &
    echo $! > "$dir/grandchild"
    wait ;;
  slow) sleep 1; exit 0 ;;
  frames-then-fail)
    # Writes two frames after the output pattern, then fails.
    for last; do :; done
    for n in 0 5000; do
      out=$(printf '%s' "$last" | sed "s/%d/$n/; s/%%/%/g")
      printf 'jpeg' > "$out"
    done
    exit 1 ;;
  *) exit 2 ;;
esac
