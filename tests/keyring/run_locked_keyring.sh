#!/bin/sh
# Runs a test program on a private session bus (start it under
# dbus-run-session) with gnome-keyring's secrets component, its login keyring
# opened with a throw-away password, and a prompter that takes every prompt
# and never answers it.
#
#   run_locked_keyring.sh <gnome-keyring-daemon> <stuck_prompter> <test program> [arguments...]
set -u
daemon=$1 prompter=$2
shift 2
work=$(mktemp -d)
trap 'kill "$prompter_pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -m 700 "$work/run"
export HOME="$work" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
export VANTREL_LOCKED_KEYRING_PROMPTS="$work/prompts.log"
: > "$VANTREL_LOCKED_KEYRING_PROMPTS"
mkfifo "$work/ready"
"$prompter" "$VANTREL_LOCKED_KEYRING_PROMPTS" > "$work/ready" &
prompter_pid=$!
# The prompter says "ready" once it owns its name (or exits on failure).
read -r state < "$work/ready" || state=
[ "$state" = ready ] || { echo "the stuck prompter did not start" >&2; exit 1; }
printf pw | "$daemon" --unlock --components=secrets > /dev/null || exit 1
"$@"
