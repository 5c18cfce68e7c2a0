#!/usr/bin/env bash
# Runs the end-to-end tests against a built executable, under a private X
# display and D-Bus session bus: every suite, or the named ones.
#   tests/e2e/run.sh BUILD_DIR [SUITE.test.mjs ...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR [SUITE.test.mjs ...]}" && pwd)"
shift
# The executable under test: the build's own unless TANDEMIX_APP names an
# installed copy.
export TANDEMIX_APP="${TANDEMIX_APP:-$build/quillmar-tandemix-e2e}"
export TANDEMIX_E2E_ARTIFACTS="$build/e2e"
# Another program's window to drag files from (attachments.test.mjs).
export TANDEMIX_DRAG_SOURCE="$build/tests/gui/tandemix-drag-source"
[ -x "$TANDEMIX_APP" ] || { echo "e2e: $TANDEMIX_APP is missing; build it as scripts/test does (TANDEMIX_BUILD_GTK=ON, TANDEMIX_E2E_APP_UPDATE_PUBKEY)" >&2; exit 1; }
[ -d "$here/node_modules" ] || (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
mkdir -p "$TANDEMIX_E2E_ARTIFACTS"
cd "$here"
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(./*.test.mjs)
exec xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- \
  node --test --test-concurrency=1 --test-reporter=spec "${suites[@]}"
