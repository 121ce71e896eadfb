#!/usr/bin/env bash
# Runs every test: Clang's thread-safety analysis over src/, the browser tests
# when they exist, the platform's own client against the fake platform, then
# the C++ suites through CTest. A failing part does not stop the later ones;
# the run fails when any part failed.
set -euo pipefail
build="${1:-build}"
cd "$(dirname "$0")/.."
status=0
bash scripts/check-thread-safety.sh "$build" || status=$?
if [ -d tests/browser ] && [ -f tests/browser/package.json ]; then
  bash tests/browser/run.sh "$build" || status=$?
fi
bash tests/referee/run.sh "$build" || status=$?
# CTest's summary closes the output.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 || status=$?
exit $status
