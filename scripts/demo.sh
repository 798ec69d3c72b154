#!/usr/bin/env bash
# Installs what is missing, builds the client (dev preset), starts the local exam service with demo data and
# runs the client against it, with a camera of its own: a video made from the demo student's registered photo,
# through the engine's fake capture device, so that identity passes and the exam screen runs its monitoring.
# Without a display it runs under an Xvfb display of its own and saves a screenshot.
# Closing the window (or Ctrl-C) ends the demo and everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# The dev build's compiled-in exam service.
port=8787

if [ -z "${LUMEDRIX_DEMO_SESSION:-}" ]; then
  ./scripts/install-deps.sh
fi

# Without a desktop session there is no Secret Service: run the demo in a session bus of its own with an
# unlocked keyring, so the sign-in survives a restart of the client as it would on a student's desktop.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -z "${LUMEDRIX_DEMO_SESSION:-}" ]; then
  exec env LUMEDRIX_DEMO_SESSION=1 dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d)
pids=()
service_group=
cleanup() {
  trap - EXIT INT TERM
  # dev-service is npm, tsx and node: the whole group goes, or its node would stay listening on the port.
  if [ -n "$service_group" ]; then
    kill -TERM -- "-$service_group" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 -- "-$service_group" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$service_group" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # At most 5 s for them to go; what is left then is killed, so the wait below ends.
  for _ in $(seq 1 50); do
    alive=
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ -z "$alive" ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "demo: $*" >&2
  exit 1
}

if [ -n "${LUMEDRIX_DEMO_SESSION:-}" ]; then
  # A runtime folder of its own: without one the keyring would find (and unlock) another session's daemon
  # through a shared fallback folder, and the client would keep its sign-in there.
  export XDG_RUNTIME_DIR=$work/runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  if ! printf 'lumedrix-demo' | timeout 20 gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
    echo "demo: the keyring did not start; the client will ask for the sign-in again after a restart." >&2
  fi
fi

# Only the client: the native tests and benchmarks are the test command's.
echo "Building the client (dev preset)..."
if ! cmake --preset dev >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  fail "configuring the dev build failed (its output is above)."
fi
cmake --build --preset dev --target lumedrix

# The face and gaze models come from the shared test models (the phone model from an npm package, see the
# README); a detector without its model reports itself unavailable and the rest runs.
models=$(cd "$root/.." && pwd)/shared/models
for model in blaze_face_short_range.tflite face_landmarker.task; do
  if [ ! -f "$models/$model" ]; then
    echo "Vision model $model is missing: put it in $models and run this again; until then its detector is unavailable."
  fi
done

# The client knows only this port: with another service on it the demo would sign in there.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  fail "port $port is already in use (another exam service, or an earlier demo still running). Stop it and run the demo again."
fi

data=${LUMEDRIX_DEMO_DATA:-$root/build/demo-service-data}
mkdir -p "$data"
# A process group of its own, so that the cleanup ends npm and every child it started.
setsid npm --prefix dev-service start -- --port "$port" --data "$data" --demo >"$work/service.log" 2>&1 &
service_group=$!
healthy=
for _ in $(seq 1 150); do
  # It answers before the demo data is in; it prints them once they are.
  if grep -q '^Demo data' "$work/service.log" && curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1; then
    healthy=1
    break
  fi
  kill -0 "$service_group" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$healthy" ]; then
  cat "$work/service.log" >&2
  fail "the local exam service did not start on port $port (its output is above)."
fi
echo "Local exam service on port $port (process group $service_group)"
# Its output (the demo accounts and exams, then its log) goes on to the terminal.
tail -n +1 -f "$work/service.log" &
pids+=($!)

# The demo camera: the demo student's registered photo, as the service holds it, made into a short video that
# the engine's fake capture device plays in a loop. Dev builds keep the engine's flags; a release build drops them.
camera_flags=()
camera=$work/demo-camera.y4m
make_camera() {
  local login student_id
  login=$(curl -fsS -H 'Content-Type: application/json' \
    -d '{"email":"student@lumedrix.test","password":"lumedrix-student"}' "http://127.0.0.1:$port/auth/login") \
    || { echo "the demo student could not sign in"; return 1; }
  student_id=$(printf '%s' "$login" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{try{process.stdout.write(String(JSON.parse(s).user.id))}catch{}})')
  [ -n "$student_id" ] || { echo "the sign-in answer named no student"; return 1; }
  curl -fsS -o "$work/registered-photo" "http://127.0.0.1:$port/auth/headshot/$student_id" \
    || { echo "the demo student has no registered photo"; return 1; }
  ffmpeg -nostdin -loglevel error -y -loop 1 -i "$work/registered-photo" \
    -vf 'scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2:black,format=yuv420p' \
    -r 10 -frames:v 10 "$camera" || { echo "ffmpeg could not make the video"; return 1; }
}
if why=$(make_camera 2>&1); then
  camera_flags=(--use-fake-device-for-media-stream --use-fake-ui-for-media-stream "--use-file-for-fake-video-capture=$camera")
  echo "Demo camera: the registered photo of student@lumedrix.test ($camera)"
else
  echo "No demo camera ($(printf '%s' "$why" | tail -n 3 | tr '\n' ' ')): the identity check will say that no camera was found."
fi
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} ${camera_flags[*]}"

# A harmless process that one demo exam lists as blocked, so the environment check has something to find.
cp /bin/sleep "$work/lumedrix-demo-blocker"
"$work/lumedrix-demo-blocker" infinity &
pids+=($!)
echo "Started a demo blocked process: lumedrix-demo-blocker (pid $!)"

# Chromium's sandbox cannot run as root; the demo machine's root user is not a student.
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

if [ -n "${DISPLAY:-}" ]; then
  "$root/build/dev/lumedrix"
  exit 0
fi

# No display: Xvfb picks a free one and tells which through a file descriptor.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
xvfb=$!
display=
for _ in $(seq 1 100); do
  display=$(tr -dc 0-9 <"$work/display")
  [ -n "$display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$display" ]; then
  cat "$work/xvfb.log" >&2
  fail "the virtual display (Xvfb) did not start (its output is above). Run the demo from a desktop session instead."
fi
export DISPLAY=:$display
echo "No display: the client runs under Xvfb on $DISPLAY"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
"$root/build/dev/lumedrix" &
client=$!
pids+=($client)
(
  sleep 10
  shot=$root/build/demo-screenshot.png
  import -window root "$shot" 2>/dev/null && echo "Screenshot saved to $shot"
) &
pids+=($!)
echo "Press Ctrl-C to stop."
wait "$client" || true
