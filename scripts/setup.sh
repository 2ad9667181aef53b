#!/usr/bin/env bash
# Sets up a machine to build and test korvane, then installs it:
#   bash scripts/setup.sh
# On Debian, installs the system packages the build and the tests need when
# any is missing (one `apt-get update` first; as root, or through sudo), then
# runs `python3.12 -m pip install '.[test]'` from the repository root, where
# `.python-version` selects pyenv's 3.12 when pyenv is in use.
set -euo pipefail
cd "$(dirname "$0")/.."

# Development files of the native libraries the modules link, and the
# `openssl` command the tests check signatures and requests with.
packages=(libssl-dev libcurl4-openssl-dev zlib1g-dev openssl)

installed() {
  # `dpkg -s` also succeeds for a removed package whose configuration files
  # remain, so the state itself is read.
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

if command -v dpkg-query >/dev/null 2>&1; then
  missing=()
  for pkg in "${packages[@]}"; do
    installed "$pkg" || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
      as_root=()
    elif command -v sudo >/dev/null 2>&1; then
      as_root=(sudo)
    else
      echo "setup: missing ${missing[*]}; run this script as root or install sudo" >&2
      exit 1
    fi
    echo "setup: installing ${missing[*]}"
    "${as_root[@]}" apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
else
  echo "setup: not a Debian system; make sure OpenSSL 3, libcurl and zlib" \
       "development files and the openssl command are installed" >&2
fi

if ! command -v python3.12 >/dev/null 2>&1 || ! python3.12 -c '' 2>/dev/null; then
  echo "setup: python3.12 not found (with pyenv: pyenv install 3.12)" >&2
  exit 1
fi

export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
python3.12 -m pip install -q '.[test]'
