#!/usr/bin/env bash
# Browser tests of the console, run against the real kivo executable:
#   bash tests/browser/run.sh <build dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
exe="$build/src/app/kivo"

if [ ! -x "$exe" ]; then
  echo "browser tests skipped: the executable $exe is not built yet"
  exit 0
fi

# Debian's chromium, the CJK fonts for the screenshots, node and npm.
KIVO_WITH_BROWSER=1 bash "$root/scripts/install-deps.sh"

cd "$here"
bash "$root/scripts/npm-ci.sh" "$here"
mkdir -p artifacts
KIVO_EXECUTABLE="$exe" node --test --test-concurrency=1 ./*.test.mjs
