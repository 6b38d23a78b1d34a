#!/usr/bin/env bash
# Every test: the C++ suite plain, under ThreadSanitizer and under
# AddressSanitizer with UndefinedBehaviorSanitizer; the installed type stubs;
# the Python suite against an AddressSanitizer build of the module; and the
# Python suite against the installed module, which also installs the wheel
# built first into a fresh environment. Expects scripts/setup.sh --test to
# have run.
set -euo pipefail
cd "$(dirname "$0")/.."

python=.venv/bin/python
cmake=.venv/bin/cmake
ctest=.venv/bin/ctest

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Every sanitizer ends the process at its first report with a nonzero exit
# code, so a report fails the test that caused it, in a child process too. An
# allocation too large to make returns null, as it would without the
# sanitizer, so that it fails with MemoryError instead of a report.
asan=halt_on_error=1:allocator_may_return_null=1:check_initialization_order=1:strict_init_order=1
ubsan=halt_on_error=1:print_stacktrace=1

echo "== Wheel (tests/test_wheel.py installs it)"
scripts/wheel.sh

echo "== C++ tests"
"$cmake" --preset dev >/dev/null
"$cmake" --build --preset dev --target vorn_cpp_tests
"$ctest" --preset dev

echo "== C++ tests under ThreadSanitizer"
"$cmake" --preset tsan >/dev/null
"$cmake" --build --preset tsan --target vorn_cpp_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/cpp/tsan.supp" "$ctest" --preset tsan

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
"$cmake" --preset asan >/dev/null
"$cmake" --build --preset asan --target vorn vorn_cpp_tests
ASAN_OPTIONS="$asan:detect_leaks=1" UBSAN_OPTIONS="$ubsan" "$ctest" --preset asan

echo "== Type stubs (stubtest) and typed examples (mypy --strict)"
# Run from an empty directory: mypy searches the current directory first and
# would take the source tree's vorn.pyi instead of the installed vorn-stubs.
# This runs before pytest so that pytest's summary stays the run's last line.
root=$PWD
typed_examples=()
for example in examples/*.py; do
  # demo.py is the untyped walk-through that `make demo` prints.
  [[ $example == examples/demo.py ]] || typed_examples+=("$root/$example")
done
(cd "$scratch" && "$root/$python" -m mypy.stubtest vorn vorn_dask &&
  "$root/$python" -m mypy --strict "${typed_examples[@]}")

echo "== Python tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The interpreter is not instrumented, so the sanitizer runtime is loaded
# before it, with the C++ runtime, whose exceptions the sanitizer must
# intercept from the start. Python allocates with malloc so that every object
# is checked, and leak detection stays off: the interpreter keeps memory until
# exit by design. Child processes inherit all of it. pytest captures sys.stdout
# and sys.stderr only, so that a report written to the process's standard
# error reaches the log even when the process then ends.
# Both libraries come from the compiler that built the module.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/asan/CMakeCache.txt)
asan_python=(env LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)"
             PYTHONMALLOC=malloc ASAN_OPTIONS="$asan:detect_leaks=0" UBSAN_OPTIONS="$ubsan"
             PYTHONPATH="$PWD/build/asan" "$python")
"${asan_python[@]}" -c 'import sys, vorn; sys.exit(not vorn.__file__.startswith(sys.argv[1]))' "$PWD/build/asan/" ||
  { echo "the AddressSanitizer build of vorn was not the one imported" >&2; exit 1; }
"${asan_python[@]}" -m pytest --capture=sys

echo "== Python tests"
"$python" -m pytest
