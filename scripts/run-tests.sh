#!/usr/bin/env bash
# Runs every test: the C++ suites through CTest, then the browser tests when they exist.
set -euo pipefail
build="${1:-build}"
cd "$(dirname "$0")/.."
status=0
if [ -d tests/browser ] && [ -f tests/browser/package.json ]; then
  bash tests/browser/run.sh "$build" || status=$?
fi
# CTest's summary closes the output.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 || status=$?
exit $status
