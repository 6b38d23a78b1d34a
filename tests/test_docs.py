"""The README teaches with code; these tests run that code so that it cannot
drift from the module.

Every ```python block runs in a fresh interpreter, as a reader would run it:
blocks with >>> prompts as doctests (their printed output must match), the
others as scripts. The rows of the error table are raised and checked against
their exception type and message.
"""

import builtins
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from helpers import SANITIZED, child_env

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def sections():
    """(heading, text) for each ## or ### section of the README."""
    parts = re.split(r"^#{2,3} (.+)$", README.read_text(), flags=re.MULTILINE)
    return list(zip(parts[1::2], parts[2::2]))


def python_blocks():
    blocks = []
    for heading, text in sections():
        for number, block in enumerate(re.findall(r"^```python\n(.*?)^```$", text,
                                                  flags=re.MULTILINE | re.DOTALL), start=1):
            blocks.append(pytest.param(block, id=f"{heading}-{number}"))
    return blocks


@pytest.mark.parametrize("block", python_blocks())
def test_readme_snippet_runs(block, tmp_path):
    if block.lstrip().startswith(">>>"):
        path = tmp_path / "snippet.txt"
        # The text forms end rows with ", " and "\n "; readers see the same
        # lines, editors strip the trailing spaces.
        command = ["-m", "doctest", "-o", "NORMALIZE_WHITESPACE", str(path)]
    else:
        path = tmp_path / "snippet.py"
        command = [str(path)]
    path.write_text(block)
    result = subprocess.run([sys.executable, *command], cwd=tmp_path, env=child_env(),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


def error_rows():
    """(code, exception name, message, whether the message is only a prefix)."""
    text = dict(sections())["Errors"]
    rows = []
    for line in text.splitlines():
        if not line.startswith("| `"):
            continue
        codes, exception, message = (cell.strip() for cell in line.strip("|").split(" | "))
        for code in re.findall(r"`([^`]+)`", codes):
            rows.append(pytest.param(code, exception.strip("`"), re.search(r"`([^`]+)`", message)[1],
                                     message.endswith("…"), id=code))
    return rows


@pytest.fixture
def error_names():
    """The names that the Errors section's own code block defines."""
    text = dict(sections())["Errors"]
    namespace = {}
    exec(re.search(r"```python\n(.*?)```", text, flags=re.DOTALL)[1], namespace)
    return namespace


@pytest.mark.parametrize(("code", "exception", "message", "prefix"), error_rows())
def test_readme_error_table(error_names, code, exception, message, prefix):
    if SANITIZED and code.startswith("str("):
        # The text is reserved with operator new, which a sanitized build
        # cannot make throw: it ends the process on a size it cannot allocate.
        pytest.skip("the sanitizer's operator new ends the process where the C++ library's throws")
    with pytest.raises(getattr(builtins, exception)) as raised:
        exec(code, error_names)
    text = str(raised.value)
    assert text.startswith(message) if prefix else text == message, text


def test_quick_start_keeps_its_two_commands():
    quick_start = dict(sections())["Quick start"]
    block = re.search(r"```sh\n(.*?)```", quick_start, flags=re.DOTALL)[1]
    assert [line.split("#")[0].strip() for line in block.splitlines()] == ["make demo", "make test"]


ROOT = README.parent

# The README's C++ example is the body of a program that has two matrices to
# multiply; it is built against the runtime's sources and run.
CPP_PROGRAM = """#include <memory>
#include "core/expression.h"
#include "runtime/trace.h"
int main() {
  vorn::Matrix<double> a(64, 64), b(64, 64);
  a = 1.0;
  b = 2.0;
%s}
"""


def cpp_blocks():
    return [pytest.param(block, id=f"{heading}-{number}")
            for heading, text in sections()
            for number, block in enumerate(re.findall(r"^```cpp\n(.*?)^```$", text,
                                                      flags=re.MULTILINE | re.DOTALL), start=1)]


@pytest.mark.parametrize("block", cpp_blocks())
def test_readme_cpp_example_builds_and_writes_its_trace(block, tmp_path):
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("no g++ on this machine")
    (tmp_path / "example.cpp").write_text(CPP_PROGRAM % block)
    # The compiler and the example run without the sanitizer runtime that a
    # sanitized test run preloads into this interpreter.
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    command = [compiler, "-std=c++20", "-O1", "-ffp-contract=off", f"-I{ROOT}", "-I/usr/include/concurrentqueue",
               "example.cpp", str(ROOT / "runtime" / "task_manager.cpp"), str(ROOT / "runtime" / "trace.cpp"),
               "-pthread", "-o", "example"]
    built = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert built.returncode == 0, built.stderr
    ran = subprocess.run(["./example"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    # The timer is defined, pushed and popped on the main thread's container.
    trace = (tmp_path / "run.trace").read_text()
    assert re.search(r'^5 timer0 thdstate "product"', trace, flags=re.MULTILINE), trace
    assert re.search(r"^12 \S+ thdstate th0 timer0", trace, flags=re.MULTILINE), trace
    assert re.search(r"^13 \S+ thdstate th0", trace, flags=re.MULTILINE), trace
