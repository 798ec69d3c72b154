#!/usr/bin/env bash
# Installs everything, builds the test preset and runs every test: native unit and functional tests,
# the UI's checks and tests, the local exam service's tests and the end-to-end tests (the real binary, and
# the UI in Chromium).
# Tests that need a display, a window manager or a keyring start and stop them themselves.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

step() { printf '\n==== %s\n' "$*"; }

step "native build (test preset)"
cmake --preset test
cmake --build --preset test

step "native tests"
ctest --preset test -j "$(nproc)"

# The native build wrote the command table's names; ui/native's contract test compares its own list with them.
step "ui: typecheck, lint, unit tests"
(cd ui && npm run typecheck && npm run lint \
  && LUMEDRIX_COMMAND_NAMES="$PWD/../build/test/command-names.json" npm test)

step "dev-service tests"
(cd dev-service && npm test)

step "end-to-end tests: the real binary, and the UI in Chromium against dev-service"
(cd tests/e2e && npm run typecheck && LUMEDRIX_BINARY="$PWD/../../build/test/lumedrix" \
  LUMEDRIX_UI_DIST="$PWD/../../build/test/ui-dist" npm test)

# CI runs as root on a fresh machine, where installing and removing our own package is safe. Elsewhere the
# script refuses rather than touch a lumedrix package it did not install.
step "the .deb: lintian, apt-get install, the installed program under Xvfb, removal"
if [ "$(id -u)" -eq 0 ] && ! dpkg-query -W -f='${Status}' lumedrix 2>/dev/null | grep -q "install ok installed"; then
  ./scripts/test-deb.sh build/test
else
  echo "skipped: needs root and no lumedrix package installed already (run scripts/test-deb.sh there)"
fi

step "all tests passed"
