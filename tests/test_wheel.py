"""The wheel that `make wheel` leaves in dist/ (scripts/test.sh builds it before
the tests): a manylinux wheel that installs offline into a fresh virtual
environment and computes there with nothing of this tree in reach."""

import json
import os
import pathlib
import re
import subprocess
import sys
import tomllib
import zipfile

import pytest

from helpers import SANITIZED

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
VERSION = PROJECT["version"]
MANYLINUX = rf"cp312-cp312-manylinux_\d+_\d+_x86_64"

# The wheel holds the plain build of the module, not the one under the
# sanitizer, and installing it twice would only check it twice.
pytestmark = pytest.mark.skipif(SANITIZED, reason="the wheel is checked in the run against the installed module")


@pytest.fixture(scope="module")
def wheel():
    wheels = sorted((ROOT / "dist").glob(f"vorn-{VERSION}-*.whl"))
    if not wheels:
        pytest.skip(f"no wheel of vorn {VERSION} in dist/: `make wheel` builds it")
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_wheel_is_manylinux_with_the_module_its_stubs_and_licence(wheel):
    assert re.fullmatch(rf"vorn-{re.escape(VERSION)}-{MANYLINUX}\.whl", wheel.name)
    info = f"vorn-{VERSION}.dist-info"
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        tags = re.findall(r"^Tag: (.*)$", archive.read(f"{info}/WHEEL").decode(), flags=re.MULTILINE)
        licence = archive.read(f"{info}/licenses/LICENSE")
    assert [tag for tag in tags if not re.fullmatch(MANYLINUX, tag)] == [] and tags
    assert {"vorn.cpython-312-x86_64-linux-gnu.so", "vorn-stubs/__init__.pyi", "vorn-stubs/py.typed"} <= names
    # auditwheel grafted no library into vorn.libs/: the module needs none
    # beyond the system's C and C++ runtimes.
    assert [name for name in names if name.startswith("vorn.libs/")] == []
    assert licence == (ROOT / "LICENSE").read_bytes()
    assert b"Copyright (c) 2027 The vorn developers" in licence


# Run from an empty directory in isolated mode (-I: no PYTHON* variables, no
# user site, not the current directory on sys.path), so that only the
# environment's own vorn can be imported.
PRODUCT = """
import importlib.metadata, json, vorn
n = 40
A, B = vorn.Matrix(n, n), vorn.Matrix(n, n)
for i in range(n):
    for j in range(n):
        A[i, j] = float((3 * i + j) % 7 - 3)
        B[i, j] = float((i + 5 * j) % 11 - 5)
with vorn.ParallelComputing():
    C = A * B
print(json.dumps({"file": vorn.__file__, "version": vorn.__version__,
                  "distribution": importlib.metadata.version("vorn"),
                  "product": [[C[i, j] for j in range(n)] for i in range(n)]}))
"""


def test_wheel_installs_offline_into_a_fresh_environment_and_computes_a_product(wheel, tmp_path):
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("PYTHON") and key != "LD_PRELOAD"}
    venv = tmp_path / "venv"
    python = venv / "bin" / "python"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)],
                   env=env, check=True, timeout=300)
    # This environment's pip installs into the new one; the wheel alone, from
    # no index, since vorn depends on nothing.
    pip = [sys.executable, "-m", "pip", "--python", str(python)]
    subprocess.run([*pip, "install", "--no-index", "--no-deps", "--no-cache-dir", "-q", str(wheel)],
                   env=env, check=True, capture_output=True, timeout=300)
    empty = tmp_path / "empty"
    empty.mkdir()
    result = subprocess.run([str(python), "-I", "-c", PRODUCT], cwd=empty, env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    found = json.loads(result.stdout)
    assert pathlib.Path(found["file"]).is_relative_to(venv / "lib")
    assert found["version"] == found["distribution"] == VERSION
    # Small integers: every product and sum is exact, in any order.
    n = len(found["product"])
    a = [[float((3 * i + j) % 7 - 3) for j in range(n)] for i in range(n)]
    b = [[float((i + 5 * j) % 11 - 5) for j in range(n)] for i in range(n)]
    assert found["product"] == [[sum(a[i][k] * b[k][j] for k in range(n)) for j in range(n)] for i in range(n)]

    shown = subprocess.run([*pip, "show", "--verbose", "vorn"], env=env, check=True,
                           capture_output=True, text=True, timeout=300).stdout
    assert "License-Expression: MIT" in shown
    classifiers = shown.split("Classifiers:\n", 1)[1]
    assert [line.strip() for line in classifiers.splitlines() if line.startswith("  ")] == PROJECT["classifiers"]
