#!/usr/bin/env bash
# Installs everything, builds the client, starts the local exam service with demo data and runs the
# client against it. Without a display it runs under Xvfb and saves a screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ -z "${LUMEDRIX_DEMO_SESSION:-}" ]; then
  ./scripts/install-deps.sh
fi

# Without a desktop session there is no Secret Service: run the demo in a session bus of its own with an
# unlocked keyring, so the sign-in survives a restart of the client as it would on a student's desktop.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -z "${LUMEDRIX_DEMO_SESSION:-}" ]; then
  exec env LUMEDRIX_DEMO_SESSION=1 dbus-run-session -- "$0" "$@"
fi
if [ -n "${LUMEDRIX_DEMO_SESSION:-}" ]; then
  printf 'lumedrix-demo' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
fi

cmake --preset dev
cmake --build --preset dev

# The face and gaze models come from the shared test models (the phone model from an npm package, see the
# README); a detector without its model reports itself unavailable and the rest runs.
models=$(cd "$root/.." && pwd)/shared/models
for model in blaze_face_short_range.tflite face_landmarker.task; do
  if [ ! -f "$models/$model" ]; then
    echo "Vision model $model is missing: put it in $models and run this again; until then its detector is unavailable."
  fi
done

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

port=8787
if [ -f dev-service/package.json ]; then
  data=${LUMEDRIX_DEMO_DATA:-$root/build/demo-service-data}
  mkdir -p "$data"
  npm --prefix dev-service start -- --port "$port" --data "$data" --demo &
  pids+=($!)
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
    sleep 0.2
  done
fi

# A harmless process that one demo exam lists as blocked, so the environment check has something to find.
blocker_dir=$(mktemp -d)
cp /bin/sleep "$blocker_dir/lumedrix-demo-blocker"
"$blocker_dir/lumedrix-demo-blocker" infinity &
pids+=($!)
echo "Started a demo blocked process: lumedrix-demo-blocker (pid $!)"

# Chromium's sandbox cannot run as root; the demo machine's root user is not a student.
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

if [ -z "${DISPLAY:-}" ]; then
  display=:77
  Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp &
  pids+=($!)
  sleep 1
  export DISPLAY=$display
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  "$root/build/dev/lumedrix" &
  client=$!
  pids+=($client)
  sleep 10
  shot=$root/build/demo-screenshot.png
  import -window root "$shot"
  echo "No display: the client runs under Xvfb on $display. Screenshot saved to $shot"
  echo "Press Ctrl-C to stop."
  wait "$client"
else
  "$root/build/dev/lumedrix"
fi
