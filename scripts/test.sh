#!/usr/bin/env bash
# Every test: the C++ suite, the runtime's C++ suite under ThreadSanitizer, the
# Python suite against the installed module, and the installed type stubs.
# Expects scripts/setup.sh to have run.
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

echo "== Type stubs (stubtest) and typed examples (mypy --strict)"
# Run from an empty directory: mypy searches the current directory first and
# would take the source tree's vorn.pyi instead of the installed vorn-stubs.
# This runs before pytest so that pytest's summary stays the run's last line.
root=$PWD
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
typed_examples=()
for example in examples/*.py; do
  # demo.py is the untyped walk-through that `make demo` prints.
  [[ $example == examples/demo.py ]] || typed_examples+=("$root/$example")
done
(cd "$scratch" && "$root/$python" -m mypy.stubtest vorn &&
  "$root/$python" -m mypy --strict "${typed_examples[@]}")

echo "== Python tests"
"$python" -m pytest
