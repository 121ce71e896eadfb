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

# The translation units: the sources the build compiles for src/, or its
# batches of them. Every unit is read with the union of the build's
# definitions and include paths (they differ only in which libraries a
# folder uses), so that one precompiled prefix of the standard, formatting
# and JSON headers that nearly every unit reads serves them all.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
awk -v src="$root/src/" -v gen="$builddir/src/" -v units="$work/units" -v flags="$work/flags" '
  /^  "command": / { cmd = $0; next }
  /^  "file": / {
    file = $0
    sub(/^  "file": "/, "", file); sub(/",?$/, "", file)
    mine = index(file, src) == 1 || (index(file, gen) == 1 && file ~ /\/Unity\/unity_[0-9]+_cxx\.cxx$/)
    if (!mine) next
    print file >units
    n = split(cmd, w, " ")
    for (i = 1; i <= n; i++) {
      if (w[i] ~ /^-[DI]/) seen[w[i]] = 1
      else if (w[i] == "-isystem" && i < n) { seen["-isystem " w[i + 1]] = 1; i++ }
    }
  }
  END { for (f in seen) print f >flags }
' "$db"
count="$(wc -l <"$work/units" 2>/dev/null || echo 0)"
if [ "$count" -eq 0 ]; then
  echo "thread-safety check: no translation unit of src/ in $db" >&2
  exit 1
fi
# shellcheck disable=SC2046
set -- $(sort "$work/flags") -std=c++20
cat >"$work/prefix.h" <<'PREFIX'
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
PREFIX
"$clang" -x c++-header "$@" "$work/prefix.h" -o "$work/prefix.h.pch"
echo "thread-safety check: $count translation units, $jobs at a time"
xargs -P "$jobs" -n 1 "$clang" -fsyntax-only "$@" -include-pch "$work/prefix.h.pch" \
  -Wthread-safety -Werror=thread-safety-analysis <"$work/units"
