#!/usr/bin/env bash
# Installs the pinned npm packages of one test folder (npm ci on its lock file):
#   bash scripts/npm-ci.sh <folder with package-lock.json>
# With KIVO_NPM_CACHE naming a folder of npm tarballs, every package comes
# from that folder and the registry is never asked; each tarball is still
# checked against the digest in the lock file.
set -euo pipefail
cd "$1"
if [ -z "${KIVO_NPM_CACHE:-}" ]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  exit 0
fi
if [ ! -d "$KIVO_NPM_CACHE" ]; then
  echo "KIVO_NPM_CACHE=$KIVO_NPM_CACHE is not a folder" >&2
  exit 1
fi
# A private npm cache holding only the folder's tarballs: npm finds a locked
# package there by its digest, whatever the tarball's file name.
work="$(mktemp -d "$PWD/.npm-offline-XXXXXX")"
trap 'rm -rf "$work"' EXIT
shopt -s nullglob
tarballs=("$KIVO_NPM_CACHE"/*.tgz)
if [ "${#tarballs[@]}" -gt 0 ]; then
  npm cache add --cache "$work/cache" --loglevel=error "${tarballs[@]}" >/dev/null
fi
# The lock file leaves out the tarballs' addresses (so that a configured
# registry is used); without one npm would ask the registry where a package
# is. The install runs on a copy that names the registry's usual address,
# which only identifies the package: the tarball comes from the cache.
mkdir "$work/install"
cp package.json "$work/install/"
node -e '
  const fs = require("fs");
  const [from, to] = process.argv.slice(1);
  const lock = JSON.parse(fs.readFileSync(from, "utf8"));
  for (const [where, p] of Object.entries(lock.packages)) {
    if (!where || p.resolved || p.link) continue;
    const name = where.replace(/^.*node_modules\//, "");
    p.resolved = `https://registry.npmjs.org/${name}/-/${name.split("/").pop()}-${p.version}.tgz`;
  }
  fs.writeFileSync(to, JSON.stringify(lock, null, 2) + "\n");
' package-lock.json "$work/install/package-lock.json"
if ! (cd "$work/install" && npm ci --offline --cache "$work/cache" --no-audit --no-fund --loglevel=error >/dev/null); then
  echo "$PWD: the packages of package-lock.json are not all in KIVO_NPM_CACHE=$KIVO_NPM_CACHE" \
       "(scripts/npm-tarballs.sh <folder> fills it where the registry can be reached)" >&2
  exit 1
fi
rm -rf node_modules
mv "$work/install/node_modules" node_modules
