#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building and testing:
# the Debian packages in scripts/packages.txt, Node.js (checked, not
# installed: Debian 12's own is too old; the README says where to get it) and
# the npm packages of web/, extension/ and tests/browser/ from their lock
# files.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
while read -r pkg; do
  [ -z "$pkg" ] && continue
  case "$pkg" in \#*) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done < scripts/packages.txt

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  else
    echo "setup: not running as root: installing with sudo (it may ask for your password)"
    sudo apt-get update
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  fi
fi

# The locked front-end tools (Vite, jsdom) run on Node.js 20.19 or newer of the
# 20 line, 22.12 or newer of the 22 line, or 24 and later; other versions pass
# `npm ci` and then fail in the build.
node_wanted="Node.js 20.19 or newer is required (20.19+, 22.12+ or 24+; see the README for Debian 12)"
if ! command -v node >/dev/null 2>&1; then
  echo "setup: $node_wanted; node was not found on PATH" >&2
  exit 1
fi
if ! node -e '
  const [major, minor] = process.versions.node.split(".").map(Number);
  const ok = (major === 20 && minor >= 19) || (major === 22 && minor >= 12) || major >= 24;
  process.exit(ok ? 0 : 1);'; then
  echo "setup: $node_wanted; found $(node --version)" >&2
  exit 1
fi

for dir in web extension tests/browser; do
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund)
    fi
  fi
done
