#!/usr/bin/env bash
# Quick developer loop: builds the module into build/dev without installing it.
#   scripts/dev-build.sh && PYTHONPATH=build/dev .venv/bin/python -m pytest
# Arguments go to the build (--target vorn_cpp_tests builds the C++ tests).
# Concurrent calls wait for each other instead of racing on one build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
exec 9>build/.dev-build.lock
flock 9
[[ -f build/dev/build.ninja ]] || .venv/bin/cmake --preset dev >/dev/null
.venv/bin/cmake --build --preset dev --target vorn "$@"
