"""The type stubs in vorn.pyi against the module they describe.

stubtest (run by scripts/test.sh) checks that every name exists on both sides,
but pybind11 functions carry no signature it can read, so these tests compare
each stub signature with the one pybind11 renders, overload by overload, and
ask mypy what the stubs make of typical user code.
"""

import ast
import pathlib
import re
import subprocess
import sys

import pytest

import vorn

STUB = pathlib.Path(__file__).resolve().parent.parent / "vorn.pyi"

# Where the stubs deliberately say more than pybind11 renders: the pickled
# states' item types, and __reduce_ex__ as object declares it (pybind11's int
# argument accepts anything with __index__).
REFINED = {
    "tuple[int, bytes]": "tuple",
    "tuple[int, int, bytes]": "tuple",
    "SupportsIndex": "int",
    "tuple[Callable[..., Vector], tuple[type[Vector]], tuple[int, bytes]]": "tuple",
    "tuple[Callable[..., Matrix], tuple[type[Matrix]], tuple[int, int, bytes]]": "tuple",
}

# Members that CPython, not pybind11, puts on the class; stubtest checks
# their signatures, which CPython does expose.
SLOT_WRAPPERS = {"__buffer__", "__release_buffer__"}


def stub_tree():
    return ast.parse(STUB.read_text())


def annotation(node):
    text = REFINED.get(ast.unparse(node), ast.unparse(node))
    return re.sub(r"\b(Vector|Matrix|ParallelComputing)\b", r"vorn.\1", text)


def rendered(function, owner):
    """The stub function as pybind11 would render its signature."""
    params = []
    for arg in function.args.posonlyargs + function.args.args:
        if arg.arg == "self":
            params.append(f"self: vorn.{owner}")
        else:
            params.append(f"{arg.arg}: {annotation(arg.annotation)}")
    return f"{function.name}({', '.join(params)}) -> {annotation(function.returns)}"


def is_property(function):
    return any(ast.unparse(d) == "property" for d in function.decorator_list)


def stub_members(body, owner):
    """{name: ([signatures in stub order], docstring)} of the public functions."""
    members = {}
    for node in body:
        if isinstance(node, ast.FunctionDef) and node.name not in SLOT_WRAPPERS:
            if is_property(node):  # pybind11 renders a getter without its name
                signature = f"(arg0: vorn.{owner}) -> {annotation(node.returns)}"
            else:
                signature = rendered(node, owner)
            signatures = members.get(node.name, ([], None))[0]
            members[node.name] = (signatures + [signature], ast.get_docstring(node))
    return members


def runtime_members(namespace):
    """The same for the module or a class, from pybind11's docstrings."""
    members = {}
    for name, obj in vars(namespace).items():
        if name.startswith("_") and not name.startswith("__") or name in SLOT_WRAPPERS:
            continue
        if isinstance(obj, property):
            members[name] = ([obj.fget.__doc__.strip()], obj.__doc__)
            continue
        doc = getattr(obj, "__doc__", None)
        if not callable(obj) or isinstance(obj, type) or not doc:
            continue
        lines = doc.splitlines()
        if lines[1:2] == ["Overloaded function."]:
            signatures = [line.split(". ", 1)[1] for line in lines if re.match(rf"\d+\. {name}\(", line)]
            members[name] = (signatures, None)
        else:
            # A method bound from a function that takes any object shows self
            # as object; the stubs show it as the class, as for every method.
            signature = lines[0].replace("(self: object", f"(self: vorn.{namespace.__name__}")
            members[name] = ([signature], "\n".join(lines[2:]).strip() or None)
    return members


def stub_classes():
    return {node.name: node for node in stub_tree().body
            if isinstance(node, ast.ClassDef) and not node.name.startswith("_")}


OWNERS = ["vorn", "ParallelComputing", "Vector", "Matrix"]


@pytest.mark.parametrize("owner", OWNERS)
def test_stub_signatures_match_the_module_in_registration_order(owner):
    if owner == "vorn":
        stub = stub_members(stub_tree().body, owner)
        runtime = runtime_members(vorn)
    else:
        stub = stub_members(stub_classes()[owner].body, owner)
        runtime = runtime_members(getattr(vorn, owner))
    # Dicts keep insertion order, so this compares the member order too.
    assert list(stub.items()) == list(runtime.items())


def test_stub_classes_in_registration_order():
    runtime = [name for name, obj in vars(vorn).items() if isinstance(obj, type)]
    assert list(stub_classes()) == runtime


# Each line is a use of vorn as a type checker sees it: the type mypy must
# infer, "" where it must accept the line silently, or None where it must
# report an error.
MYPY_CASES = [
    ("NumThreads()", "int"),
    ("ParallelComputing().__enter__()", "None"),
    ("v[0]", "float"),
    ("v + v", "vorn.Vector"),
    ("2 * v", "vorn.Vector"),
    ("v * 2.0", None),
    ("v[0:2]", None),
    ("A[0, 1]", "float"),
    ("A[0, :]", "vorn.Vector"),
    ("A[:, 0]", "vorn.Vector"),
    ("A[:, :]", "vorn.Matrix"),
    ("A[0]", None),
    ("A * 2", "vorn.Matrix"),
    ("2 * A", "vorn.Matrix"),
    ("A * A", "vorn.Matrix"),
    ("A * v", "vorn.Vector"),
    ("v * A", "vorn.Vector"),
    ("A + v", None),
    ("A - A", None),
    ("A @ A", None),
    ("A.I()", "vorn.Matrix"),
    ("A.T()", "vorn.Matrix"),
    ("A.shape", "tuple[int, int]"),
    ("A.__getstate__()", "tuple[int, int, bytes]"),
    ("memoryview(A)", ""),
    ("Matrix(2.0, 3)", None),
    ("Vector(size=3)", "vorn.Vector"),
]


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """mypy --strict over all cases at once: {line number: output lines}."""
    root = tmp_path_factory.mktemp("mypy")
    (root / "mypy.ini").write_text(f"[mypy]\nmypy_path = {STUB.parent}\n")
    head = ["from vorn import Matrix, NumThreads, ParallelComputing, Vector",
            "v = Vector(2)", "A = Matrix(2, 2)"]
    body = [f"reveal_type({code})" if expected else f"_{number} = {code}"
            for number, (code, expected) in enumerate(MYPY_CASES, start=1)]
    (root / "uses.py").write_text("\n".join(head + body) + "\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", "mypy.ini",
         "--cache-dir", str(root / "cache"), "uses.py"],
        cwd=root, capture_output=True, text=True, timeout=300)
    # 1: mypy ran and found the errors that some cases call for; 2 would be a crash.
    assert result.returncode == 1, result.stdout + result.stderr
    report = {}
    for line in result.stdout.splitlines():
        match = re.match(r"uses\.py:(\d+): (.*)", line)
        if match:
            # Older mypy releases spell builtin types with their module.
            report.setdefault(int(match[1]) - len(head), []).append(match[2].replace("builtins.", ""))
    return report


@pytest.mark.parametrize(("number", "case"), list(enumerate(MYPY_CASES, start=1)),
                         ids=[code for code, _ in MYPY_CASES])
def test_mypy_reads_the_stubs(mypy_report, number, case):
    _, expected = case
    lines = mypy_report.get(number, [])
    if expected is None:
        assert any(line.startswith("error:") for line in lines), lines
    elif expected == "":
        assert lines == []
    else:
        assert lines == [f'note: Revealed type is "{expected}"'], lines
