#!/usr/bin/env bash
# Builds extension modules into build/dev-<tag>/pkg for quick runs:
#   ./dev-build.sh <tag> [cmake targets...]
#   PYTHONPATH=build/dev-<tag>/pkg python3.12 -m pytest tests/test_x.py
# Targets are named after the module path: korvane_core_limiter,
# korvane_quenlo_flag, korvane___init__ (the package root), ...
set -euo pipefail
cd "$(dirname "$0")"
tag=${1:-main}
shift || true
py=${PYTHON:-python3.12}
cmake -S . -B "build/dev-$tag" -G Ninja -DPython_EXECUTABLE="$(command -v "$py")" -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=()
# The package root is always built, so that it shadows any installed copy.
[ $# -gt 0 ] && targets+=(--target korvane___init__)
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "build/dev-$tag" -j"${JOBS:-4}" "${targets[@]}"
