#!/usr/bin/env bash
# Starts a harmless process named "lumedrix-demo-blocker" (a copy of sleep), which the demo's
# "Chemistry Lab Safety Check" exam lists in its blockedApps. Prints its pid; stop it with
# `kill <pid>`, or let the environment check's "close apps" end it.
#   usage: demo-blocker.sh [SECONDS]   (default 3600)
set -euo pipefail
dir="$(mktemp -d "${TMPDIR:-/tmp}/lumedrix-demo.XXXXXX")"
cp /bin/sleep "$dir/lumedrix-demo-blocker"
"$dir/lumedrix-demo-blocker" "${1:-3600}" >/dev/null 2>&1 &
pid=$!
# The copy is no longer needed once running; the process keeps its image.
(sleep 1; rm -rf "$dir") >/dev/null 2>&1 &
echo "$pid"
