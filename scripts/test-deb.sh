#!/usr/bin/env bash
# Checks the .deb the way a machine gets it: builds it from the test build with cpack, runs lintian (no
# errors allowed), installs it with apt-get, starts the installed /usr/bin/lumedrix under its own Xvfb and
# waits for its page, then removes the package again. Needs root; refuses to run when a lumedrix package is
# installed already, so it never replaces or removes a copy it did not install.
# Usage: scripts/test-deb.sh [BUILD_DIR]   (default: build/test)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/bounded.sh
build=$(realpath "${1:-build/test}")

if [ "$(id -u)" -ne 0 ]; then
  echo "test-deb: needs root (apt-get install)" >&2
  exit 2
fi
if dpkg-query -W -f='${Status}' lumedrix 2>/dev/null | grep -q "install ok installed"; then
  echo "test-deb: a lumedrix package is installed already; not touching it" >&2
  exit 2
fi

work=$(mktemp -d /tmp/lumedrix-deb-XXXXXX)
installed=0
xvfb_pid=""
client_pid=""
# Ends a process we started: SIGTERM, and SIGKILL if it is still there 10 s later.
end() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  [ -n "$client_pid" ] && end "$client_pid"
  [ -n "$xvfb_pid" ] && end "$xvfb_pid"
  if ((installed)); then
    DEBIAN_FRONTEND=noninteractive bounded "apt-get remove lumedrix" 300 apt-get remove -y -q lumedrix >/dev/null \
      || echo "test-deb: could not remove lumedrix" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

bounded "cpack" 300 cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
deb=$(echo "$work"/lumedrix_*.deb)
echo "test-deb: built $(basename "$deb")"

# Warnings are printed; errors fail.
bounded "lintian" 300 lintian --fail-on error --allow-root "$deb"

DEBIAN_FRONTEND=noninteractive bounded "apt-get install the .deb" 300 apt-get install -y -q --no-install-recommends "$deb" >/dev/null
installed=1
dpkg -L lumedrix | grep -qx /usr/share/applications/com.lumedrix.desktop.desktop
grep -qx 'MimeType=x-scheme-handler/corvelleapp;' /usr/share/applications/com.lumedrix.desktop.desktop
test -f /usr/share/icons/hicolor/128x128/apps/com.lumedrix.desktop.png

# Xvfb picks its own display number and writes it to the pipe.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 15 -u "$display_fd" display_number
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
home="$work/home"
mkdir -p "$home"
env -i PATH=/usr/bin:/bin HOME="$home" DISPLAY=":$display_number" XDG_DATA_HOME="$home/data" \
  XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" QTWEBENGINE_DISABLE_SANDBOX=1 \
  QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$port" /usr/bin/lumedrix >"$work/client.log" 2>&1 &
client_pid=$!

# The installed program shows its page: the DevTools list names app://lumedrix/index.html with its title.
for _ in $(seq 1 300); do
  if curl -sf --max-time 5 "http://127.0.0.1:$port/json/list" 2>/dev/null | grep -q '"url": "app://lumedrix/'; then
    if curl -sf --max-time 5 "http://127.0.0.1:$port/json/list" | grep -q '"title": "Lumedrix"'; then
      echo "test-deb: /usr/bin/lumedrix from the package shows its page"
      exit 0
    fi
  fi
  if ! kill -0 "$client_pid" 2>/dev/null; then
    echo "test-deb: the installed lumedrix ended early:" >&2
    cat "$work/client.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "test-deb: the installed lumedrix showed no page within 30 s" >&2
cat "$work/client.log" >&2
exit 1
