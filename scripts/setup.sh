#!/usr/bin/env bash
# Installs every Debian package that the build, the demo and the tests need, then the npm
# packages of package.json. The lists live in scripts/packages/*.txt; running this again
# installs only what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

sudo=""
if [ "$(id -u)" != 0 ]; then sudo=sudo; fi

mapfile -t wanted < <(sed 's/#.*//' "$here"/packages/*.txt | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

export DEBIAN_FRONTEND=noninteractive
updated=""
install() {
  if [ -z "$updated" ]; then
    $sudo apt-get update -q
    updated=1
  fi
  $sudo apt-get install -y -q --no-install-recommends "$@"
}

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  install "${missing[@]}"
fi

# npm comes with Node.js from some sources and as a package of its own from Debian's.
if ! command -v npm >/dev/null; then
  echo "setup: installing npm"
  install npm
fi

# playwright-core, exactly as locked; it drives Debian's Chromium and never downloads a
# browser of its own.
root=$(cd "$here/.." && pwd)
wanted_version=$(sed -n 's/.*"playwright-core": "\(.*\)".*/\1/p' "$root/package.json")
installed_version=$(sed -n 's/^  "version": "\(.*\)".*/\1/p' "$root/node_modules/playwright-core/package.json" 2>/dev/null || true)
if [ "$installed_version" != "$wanted_version" ]; then
  echo "setup: installing playwright-core $wanted_version"
  (cd "$root" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
