#!/usr/bin/env bash
# Every test: the C++ suite, the runtime's C++ suite under ThreadSanitizer, and
# the Python suite against the installed module. Expects scripts/setup.sh to
# have run.
set -euo pipefail
cd "$(dirname "$0")/.."

python=.venv/bin/python
cmake=.venv/bin/cmake
configure=(-G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" -DPython_EXECUTABLE="$PWD/$python"
           -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)")

echo "== C++ tests"
"$cmake" -S . -B build/cpp "${configure[@]}" >/dev/null
"$cmake" --build build/cpp --target vorn_cpp_tests
.venv/bin/ctest --test-dir build/cpp --output-on-failure

echo "== C++ tests under ThreadSanitizer"
"$cmake" -S . -B build/tsan "${configure[@]}" -DVORN_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
"$cmake" --build build/tsan --target vorn_cpp_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/cpp/tsan.supp" \
  .venv/bin/ctest --test-dir build/tsan --output-on-failure

echo "== Python tests"
"$python" -m pytest
