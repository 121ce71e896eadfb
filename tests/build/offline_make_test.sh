#!/usr/bin/env bash
# A fresh clone of this checkout built through make with the npm registry out
# of reach (every proxy variable and the npm registry point at a closed
# loopback port):
#   bash offline_make_test.sh run <checkout> <work dir> <folder of tarballs>...
#     `make run`'s configure step with KIVO_NPM_CACHE=<folder> and CMAKE_ARGS,
#     then the web-asset step, which takes the terminal emulator from the
#     folder; without the folder the same step fails and names the variable.
#     Compiling the executable is left out: it takes many minutes on its own.
#   bash offline_make_test.sh npm <checkout> <work dir>
#     `make test`'s npm install of the referee's client and its dependencies
#     (the browser tests' install is the same script) from a folder of their
#     tarballs, taken from the local npm cache (skipped when it lacks them);
#     a folder that lacks some fails and says so.
# The tarballs the build fetched serve as the offline folder. Exit 77: skipped.
set -euo pipefail
mode="$1" checkout="$2" work="$3"
shift 3

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
skip() {
  echo "skipped: $*"
  exit 77
}

command -v git >/dev/null || skip "no git"
git -C "$checkout" rev-parse --git-dir >/dev/null 2>&1 || skip "$checkout is not a git checkout"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
git clone --quiet "$checkout" "$work/clone"
clone="$work/clone"

# The make that runs this test may hand its own variables down; the clone's
# make gets only those given below.
unset MAKEFLAGS MFLAGS MAKELEVEL KIVO_NPM_CACHE CMAKE_ARGS BUILD RUN_BUILD JOBS ARGS
closed=http://127.0.0.1:9
for v in http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY; do export "$v=$closed"; done
unset no_proxy NO_PROXY
export npm_config_registry="$closed/" npm_config_fetch_retries=0

case "$mode" in
run)
  mkdir "$work/npm"
  for from in "$@"; do
    [ -n "$from" ] && [ -d "$from" ] && find "$from" -maxdepth 1 -name '*.tgz' -exec cp {} "$work/npm/" \;
  done
  [ -n "$(ls "$work/npm")" ] || fail "none of the build's npm tarballs was found in: $*"

  # Without the folder the registry is asked, and cannot be reached.
  make -C "$clone" --no-print-directory configure-run >"$work/online.log" 2>&1 ||
    fail "make configure-run failed: $(cat "$work/online.log")"
  if cmake --build "$clone/build-run" --target kivo_web_assets >>"$work/online.log" 2>&1; then
    fail "the web assets were built with the registry out of reach and no folder given"
  fi
  grep -q "KIVO_NPM_CACHE=<folder>" "$work/online.log" ||
    fail "the failed download does not name KIVO_NPM_CACHE: $(cat "$work/online.log")"

  # Then a relative folder, as a user types it, given to make.
  make -C "$clone" --no-print-directory configure-run KIVO_NPM_CACHE=../npm CMAKE_ARGS=-DKIVO_UNITY_BUILD=OFF \
    >"$work/offline.log" 2>&1 || fail "make configure-run with the folder failed: $(cat "$work/offline.log")"
  grep -qx "KIVO_NPM_CACHE:PATH=$work/npm" "$clone/build-run/CMakeCache.txt" ||
    fail "the folder did not reach the configure step: $(grep KIVO_NPM_CACHE "$clone/build-run/CMakeCache.txt")"
  grep -qx "KIVO_UNITY_BUILD:BOOL=OFF" "$clone/build-run/CMakeCache.txt" ||
    fail "CMAKE_ARGS did not reach the configure step"
  cmake --build "$clone/build-run" --target kivo_web_assets >>"$work/offline.log" 2>&1 ||
    fail "the web assets were not built from the folder: $(cat "$work/offline.log")"
  for f in xterm.js xterm.css addon-fit.js; do
    [ -s "$clone/build-run/npm-files/$f" ] || fail "no $f from the folder"
  done
  grep -q "xterm.js" "$clone/build-run/src/httpapi/static_files_data.cpp" ||
    fail "the terminal emulator was not embedded"
  ;;
npm)
  command -v node >/dev/null && command -v npm >/dev/null || skip "no node or npm"
  mkdir "$work/npm"
  specs=$(node -e '
    const seen = new Set();
    for (const lock of process.argv.slice(1)) {
      for (const [where, p] of Object.entries(require(lock).packages)) {
        if (where && p.version) seen.add(where.replace(/^.*node_modules\//, "") + "@" + p.version);
      }
    }
    console.log([...seen].join("\n"));
  ' "$clone/tests/referee/package-lock.json")
  # From the local npm cache only: the registry stays out of reach here too.
  # shellcheck disable=SC2086
  (cd "$work/npm" && npm_config_registry=https://registry.npmjs.org/ npm pack --offline --loglevel=silent $specs) \
    >/dev/null 2>&1 || skip "the local npm cache lacks some of the test suites' packages"

  KIVO_NPM_CACHE="$work/npm" bash "$clone/scripts/npm-ci.sh" "$clone/tests/referee" >"$work/referee.log" 2>&1 ||
    fail "the referee's packages were not installed from the folder: $(cat "$work/referee.log")"
  (cd "$clone/tests/referee" && node -e 'require("@larksuiteoapi/node-sdk")') ||
    fail "the referee's client does not load"
  [ -z "$(find "$clone/tests/referee" -maxdepth 1 -name '.npm-offline-*')" ] || fail "a work folder was left behind"

  # A folder that lacks the referee's tarballs: a clear failure, the installed packages kept.
  mkdir "$work/short"
  cp "$work/npm"/axios-*.tgz "$work/short/"
  if KIVO_NPM_CACHE="$work/short" bash "$clone/scripts/npm-ci.sh" "$clone/tests/referee" >"$work/short.log" 2>&1; then
    fail "the install succeeded without the referee's tarballs"
  fi
  grep -q "not all in KIVO_NPM_CACHE=$work/short" "$work/short.log" ||
    fail "no clear message for a missing tarball: $(cat "$work/short.log")"
  [ -d "$clone/tests/referee/node_modules/@larksuiteoapi/node-sdk" ] ||
    fail "a failed install removed the installed packages"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "passed"
