#!/usr/bin/env bash
# Installs everything the project needs on Debian 12 (run as root). Idempotent: re-running
# only installs what is missing and refreshes node_modules where they no longer match the lock files.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/bounded.sh

PACKAGES=(
  # native build
  build-essential cmake ninja-build pkg-config git curl
  qt6-base-dev qt6-declarative-dev qt6-webengine-dev qt6-webchannel-dev qt6-webengine-dev-tools
  qtkeychain-qt6-dev libqt6svg6
  libturbojpeg0-dev libbrotli-dev brotli nlohmann-json3-dev libsodium-dev libicu-dev libarchive-dev
  libx11-dev libxrandr-dev libxext-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # release signing (also makes the updater's test fixtures) and package checks
  minisign lintian dpkg-dev file
  # displays, window manager, keyring and browser for tests and the demo
  xvfb x11-xserver-utils x11-utils xdotool wmctrl openbox dbus dbus-x11 dbus-session-bus-common gnome-keyring libsecret-tools
  chromium imagemagick ffmpeg
  # fixtures and peers for benchmarks
  python3-skimage python-matplotlib-data python3-psutil python3-pil libvips-tools libvips-dev hyperfine
  # a proctor of another WebRTC stack for the live-audio tests
  python3-aiortc python3-websockets
  # node
  nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  bounded "apt-get update" 600 apt-get update -q
  bounded "apt-get install" 1200 apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if ! command -v npm >/dev/null 2>&1; then
  bounded "apt-get install npm" 600 apt-get install -y -q --no-install-recommends npm
fi

# Native add-ons (better-sqlite3) build from source against the installed Node's headers; there are no
# prebuilt downloads on this network.
if [ -f /usr/include/node/node.h ]; then
  export npm_config_nodedir=/usr
fi

# `npm ci` throws node_modules away and installs them again (minutes, and the registry), so it runs only where
# the installed packages may differ from the lock file: the hash of the lock file and of the Node version
# (native add-ons are built against it) is kept in node_modules after an install that succeeded. A clean
# clone has none and always installs; LUMEDRIX_NPM_CI=always installs anyway.
lock_hash() { { cat package-lock.json; node --version; } | sha256sum | cut -d' ' -f1; }
for dir in ui dev-service tests/e2e; do
  if [ -f "$dir/package-lock.json" ]; then
    (
      cd "$dir"
      stamp=node_modules/.lumedrix-lock-hash
      hash=$(lock_hash)
      if [ "${LUMEDRIX_NPM_CI:-}" != always ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$hash" ]; then
        echo "$dir: node_modules match package-lock.json; npm ci skipped"
      else
        bounded "npm ci in $dir" 600 npm ci --no-audit --no-fund
        printf '%s\n' "$hash" >"$stamp"
      fi
    )
  fi
done
