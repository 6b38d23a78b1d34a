import importlib.util
import pathlib
import shutil
import subprocess

import pytest

import vorn


def test_module_docstring_and_members():
    assert vorn.__doc__ == "Vorn module"
    for name in ("NumThreads", "ParallelComputing", "Vector", "Matrix"):
        assert hasattr(vorn, name)


def python311():
    """A 3.11 interpreter on this machine, or None."""
    pyenv = sorted((pathlib.Path.home() / ".pyenv" / "versions").glob("3.11.*/bin/python3.11"))
    return str(pyenv[-1]) if pyenv else shutil.which("python3.11")


LOAD_ELSEWHERE = """
import importlib.machinery, importlib.util, sys
path = sys.argv[1]
spec = importlib.util.spec_from_file_location(
    "vorn", path, loader=importlib.machinery.ExtensionFileLoader("vorn", path))
try:
    importlib.util.module_from_spec(spec)
except ImportError as error:
    print(error)
    print("vorn" in sys.modules)
"""


def test_other_interpreter_is_refused():
    python = python311()
    if python is None:
        pytest.skip("no Python 3.11 on this machine")
    library = importlib.util.find_spec("vorn").origin
    result = subprocess.run([python, "-c", LOAD_ELSEWHERE, library],
                            capture_output=True, text=True, timeout=60)
    message, leftover = result.stdout.strip().splitlines()
    version = subprocess.run([python, "-c", "import sys; print(sys.version)"],
                             capture_output=True, text=True).stdout.strip()
    assert message == ("Python version mismatch: module was compiled for Python 3.12, "
                       f"but the interpreter version is incompatible: {version}.")
    assert leftover == "False"

