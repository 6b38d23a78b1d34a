#!/usr/bin/env bash
# What a fresh machine needs, idempotently: the system packages, a Python 3.12
# virtual environment in .venv, and vorn built and installed into it.
#   scripts/setup.sh          what the module needs: the compiler and the queue
#                             header, and vorn (make demo)
#   scripts/setup.sh --test   also what the tests need: GoogleTest, pajeng,
#                             CMake, Ninja and pybind11 for the C++ build, and
#                             vorn's test extras (make test)
# VORN_PYTHON names another 3.12 interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."

tests=false
case "${1:-}" in
  "") ;;
  --test) tests=true ;;
  *) echo "usage: scripts/setup.sh [--test]" >&2; exit 2 ;;
esac

APT_PACKAGES=(g++ make libconcurrentqueue-dev)
! $tests || APT_PACKAGES+=(libgtest-dev pajeng)

missing=()
for package in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

is_python312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; }

find_python() {
  if [[ -n "${VORN_PYTHON:-}" ]]; then
    is_python312 "$VORN_PYTHON" || { echo "setup: VORN_PYTHON=$VORN_PYTHON is not Python 3.12" >&2; exit 1; }
    echo "$VORN_PYTHON"
    return
  fi
  local root candidate
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  # The pyenv shim named python3.12 fails unless 3.12 is active, so each
  # candidate is asked for its version rather than trusted by name.
  for candidate in python3.12 $(ls -d "$root"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V -r); do
    if is_python312 "$candidate"; then
      command -v "$candidate"
      return
    fi
  done
  echo "setup: no Python 3.12 found; set VORN_PYTHON to one" >&2
  exit 1
}

if ! { [[ -x .venv/bin/python ]] && is_python312 .venv/bin/python; }; then
  python=$(find_python)
  echo "setup: creating .venv with $python"
  rm -rf .venv
  "$python" -m venv .venv
fi

.venv/bin/python -m pip install -q --upgrade pip
if ! $tests; then
  .venv/bin/python -m pip install -q .
  exit
fi
# The C++ test build finds cmake, ninja and pybind11 in the environment; its
# pybind11 is the one the module's build requires in pyproject.toml.
pybind11=$(.venv/bin/python -c 'import tomllib
requires = tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]
print(next(r for r in requires if r.startswith("pybind11")))')
.venv/bin/python -m pip install -q cmake ninja "$pybind11"
.venv/bin/python -m pip install -q '.[test]'
