#!/usr/bin/env bash
# Puts every pinned npm tarball the builds and the test suites use into one
# folder, for a machine that cannot reach the npm registry:
#   bash scripts/npm-tarballs.sh <folder>
# then, there: make run KIVO_NPM_CACHE=<folder> (or make test ...).
# Run it where the registry can be reached (npm's own settings, such as
# npm_config_registry or a proxy, are honoured); it needs node and npm.
set -euo pipefail
if [ "$#" -ne 1 ]; then
  echo "usage: bash scripts/npm-tarballs.sh <folder>" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$1"
dest="$(cd "$1" && pwd)"
# The console's terminal emulator, compiled into the executable: the packages
# the build pins.
specs=()
while IFS= read -r spec; do specs+=("$spec"); done < <(
  sed -n 's/^ *NAME \(@[^ ]*\)$/\1/p' "$root/src/httpapi/CMakeLists.txt")
# Everything the test suites' lock files name.
while IFS= read -r spec; do specs+=("$spec"); done < <(
  node -e '
    const seen = new Set();
    for (const lock of process.argv.slice(1)) {
      for (const [where, p] of Object.entries(require(lock).packages)) {
        if (where && p.version) seen.add(where.replace(/^.*node_modules\//, "") + "@" + p.version);
      }
    }
    console.log([...seen].sort().join("\n"));
  ' "$root/tests/browser/package-lock.json" "$root/tests/referee/package-lock.json")
cd "$dest"
npm pack --pack-destination "$dest" --loglevel=error "${specs[@]}" >/dev/null
echo "${#specs[@]} tarballs in $dest"
