#!/usr/bin/env bash
# Quick developer loop: builds the module into build/dev without installing it.
#   scripts/dev-build.sh && PYTHONPATH=build/dev .venv/bin/python -m pytest
# Concurrent calls wait for each other instead of racing on one build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
exec 9>build/.dev-build.lock
flock 9
python=.venv/bin/python
if [[ ! -f build/dev/build.ninja ]]; then
  .venv/bin/cmake -S . -B build/dev -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
    -DPython_EXECUTABLE="$PWD/$python" -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" >/dev/null
fi
.venv/bin/cmake --build build/dev --target vorn "$@"
