#!/usr/bin/env bash
# Installs everything, builds the test preset and runs every test: native unit and functional tests,
# the UI's checks and tests, the local exam service's tests and the end-to-end tests (the real binary, and
# the UI in Chromium).
# Tests that need a display, a window manager or a keyring start and stop them themselves.
#
# Nothing may wedge the run: every step has a time limit (scripts/bounded.sh) that fails it with the step's
# name. The whole run took about 34 min on a 15-core machine, 27 of them end-to-end tests, which mostly wait on
# the exam's own periods (heartbeats, thumbnails, reloads); each limit leaves room for a two-core machine
# (a wedge in any one step fails the run within about an hour, before CI's 90 min),
# and the vitest runs also name a test file that stops making progress (tests/support/vitestStallReporter.mts).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/bounded.sh

bounded "install-deps" 1800 ./scripts/install-deps.sh

step() { printf '\n==== %s\n' "$*"; }

step "native build (test preset)"
bounded "cmake configure" 300 cmake --preset test
bounded "native build" 1800 cmake --build --preset test

step "native tests"
# ctest bounds each test itself; this bounds ctest.
bounded "native tests" 900 ctest --preset test -j "$(nproc)" --timeout 300

# The native build wrote the command table's names; ui/native's contract test compares its own list with them.
step "ui: typecheck, lint, unit tests"
(cd ui && bounded "ui typecheck" 300 npm run typecheck && bounded "ui lint" 300 npm run lint \
  && LUMEDRIX_COMMAND_NAMES="$PWD/../build/test/command-names.json" bounded "ui unit tests" 600 npm test)

step "dev-service tests"
(cd dev-service && bounded "dev-service tests" 300 npm test)

step "end-to-end tests: the real binary, and the UI in Chromium against dev-service"
(cd tests/e2e && bounded "e2e typecheck" 300 npm run typecheck && LUMEDRIX_BINARY="$PWD/../../build/test/lumedrix" \
  LUMEDRIX_UI_DIST="$PWD/../../build/test/ui-dist" bounded "end-to-end tests" 3600 npm test)

# CI runs as root on a fresh machine, where installing and removing our own package is safe. Elsewhere the
# script refuses rather than touch a lumedrix package it did not install.
step "the .deb: lintian, apt-get install, the installed program under Xvfb, removal"
if [ "$(id -u)" -eq 0 ] && ! dpkg-query -W -f='${Status}' lumedrix 2>/dev/null | grep -q "install ok installed"; then
  bounded "the .deb" 600 ./scripts/test-deb.sh build/test
else
  echo "skipped: needs root and no lumedrix package installed already (run scripts/test-deb.sh there)"
fi

step "all tests passed"
