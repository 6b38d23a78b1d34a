import importlib.metadata
import pathlib

import vorn
from helpers import run_on_module


def test_module_docstring_and_members():
    assert vorn.__doc__ == "Vorn module"
    for name in ("NumThreads", "ParallelComputing", "Vector", "Matrix"):
        assert hasattr(vorn, name)


def test_version_is_the_distributions():
    # Both come from pyproject.toml, one through the build of the module and
    # one through the installed metadata.
    assert vorn.__version__ == importlib.metadata.version("vorn")


def python311():
    """A 3.11 interpreter's path, or its name to look up on PATH."""
    pyenv = sorted((pathlib.Path.home() / ".pyenv" / "versions").glob("3.11.*/bin/python3.11"))
    return str(pyenv[-1]) if pyenv else "python3.11"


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
print(sys.version)
"""


def test_other_interpreter_is_refused():
    output = run_on_module(python311(), "-c", LOAD_ELSEWHERE)
    message, leftover, version = output.strip().splitlines()
    assert message == ("Python version mismatch: module was compiled for Python 3.12, "
                       f"but the interpreter version is incompatible: {version}.")
    assert leftover == "False"

