#!/usr/bin/env bash
# The platform's official Node client against the fake platform program, the
# service's own platform requests and frames against the client's, and the
# tests' own payloads and frames read by the client:
#   bash tests/referee/run.sh <build dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
fake="$build/tests/fake_lark_platform"
operation="$build/tests/kivo_platform_operation"
payloads="$build/tests/kivo_platform_payloads"
kivo="$build/src/app/kivo"

for program in "$fake" "$operation" "$payloads" "$kivo"; do
  if [ ! -x "$program" ]; then
    echo "referee tests failed: $program is not built" >&2
    exit 1
  fi
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  KIVO_WITH_BROWSER=1 bash "$root/scripts/install-deps.sh"
fi

cd "$here"
bash "$root/scripts/npm-ci.sh" "$here"
KIVO_FAKE_LARK_PLATFORM="$fake" KIVO_PLATFORM_OPERATION="$operation" KIVO_PLATFORM_PAYLOADS="$payloads" KIVO_EXECUTABLE="$kivo" node --test --test-concurrency=1 ./*.test.mjs
