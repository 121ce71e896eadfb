#!/usr/bin/env bash
# Clang's thread-safety analysis over the service's own code: every
# translation unit the build compiles for src/ (its batches, when the build
# batches them), with the build's definitions and include paths, read from
# its compile_commands.json. No object file is written; a lock rule broken
# (a guarded member touched without its lock, a lock not let go) fails the
# run. The tests are left out: they reach into guarded state on purpose.
set -euo pipefail
build="${1:-build}"
cd "$(dirname "$0")/.."
root="$(pwd)"
db="$build/compile_commands.json"
clang="${KIVO_CLANG:-clang++}"
jobs="${KIVO_CLANG_JOBS:-$(nproc)}"
if [ ! -f "$db" ]; then
  echo "thread-safety check: $db is missing (configure the build first)" >&2
  exit 1
fi
if ! command -v "$clang" >/dev/null; then
  echo "thread-safety check: $clang is not installed (scripts/install-deps.sh installs clang)" >&2
  exit 1
fi
builddir="$(cd "$build" && pwd)"

# One line per translation unit: the source, then the flags that matter to
# the front end (definitions, include paths, the language standard).
list="$(mktemp)"
trap 'rm -f "$list"' EXIT
awk -v src="$root/src/" -v gen="$builddir/src/" '
  /^  "command": / { cmd = $0; next }
  /^  "file": / {
    file = $0
    sub(/^  "file": "/, "", file); sub(/",?$/, "", file)
    mine = index(file, src) == 1 || (index(file, gen) == 1 && file ~ /\/Unity\/unity_[0-9]+_cxx\.cxx$/)
    if (!mine) next
    flags = ""
    n = split(cmd, w, " ")
    for (i = 1; i <= n; i++) {
      if (w[i] ~ /^-[DI]/ || w[i] ~ /^-std=/) flags = flags " " w[i]
      else if (w[i] == "-isystem" && i < n) { flags = flags " -isystem " w[i + 1]; i++ }
    }
    print file flags
  }
' "$db" >"$list"
count="$(wc -l <"$list")"
if [ "$count" -eq 0 ]; then
  echo "thread-safety check: no translation unit of src/ in $db" >&2
  exit 1
fi
echo "thread-safety check: $count translation units, $jobs at a time"
export clang
# shellcheck disable=SC2016
xargs -P "$jobs" -L 1 sh -c '
  file="$1"; shift
  exec "$clang" -fsyntax-only -std=c++20 -Wthread-safety -Werror=thread-safety-analysis -Wno-unknown-warning-option "$@" "$file"
' check <"$list"
