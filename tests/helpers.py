"""What several test modules share: building matrices and vectors, reading
them back, comparing doubles, and running code in a child interpreter.

How doubles are compared, everywhere in these tests:

- A value that only moved (written, read, copied, pickled, transposed, sliced
  into a block, seen through a buffer) keeps every bit, NaN sign and payload
  included; compare it with ``raw``, ``assert_matrix_raw`` or
  ``assert_vector_raw``.
- A value that arithmetic produced must have the bits that the documented
  operation order gives, +0.0 and -0.0 apart; but which NaN an operation passes
  on (its sign and payload) is not promised, so every NaN is one value there.
  Compare it with ``bits``, or with ``assert_matrix_bits`` and
  ``assert_vector_bits``, which apply ``bits`` element by element.

Plain ``==`` is left for values among which neither a NaN nor a zero can be.
"""

import copy
import importlib.util
import os
import pathlib
import pickle
import re
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest

import vorn
# bits lives with the reference loops, whose scripts compare by it as well.
from reference import Dense, bits

# ---------------------------------------------------------------------------
# Values


def from_hex(text):
    """The double whose little-endian bytes are the hexadecimal text."""
    return struct.unpack("<d", bytes.fromhex(text))[0]


# Bit patterns that equality cannot tell apart: NaNs with payloads (quiet,
# negative and signalling), signed zeros, infinities, subnormals, and a few
# plain values.
AWKWARD = [
    from_hex("230100000000f87f"),
    from_hex("efcdab000000f8ff"),
    from_hex("010000000000f07f"),
    -0.0,
    0.0,
    float("inf"),
    -float("inf"),
    5e-324,
    2.225073858507201e-308,
    1 / 3,
    -1e308,
    2.5,
    from_hex("010000000000f87f"),
    1e308,
]


def raw(values):
    """The bytes of doubles, every bit of each."""
    values = list(values)
    return struct.pack(f"<{len(values)}d", *values)


# ---------------------------------------------------------------------------
# Building and reading back


def at(i, j):
    # Distinct, exactly representable and never zero, so any misplaced element
    # or missing write shows up.
    return 100.0 * i + j + 0.5


def awkward(i, j, ncols):
    """AWKWARD over and over, row by row."""
    return AWKWARD[(i * ncols + j) % len(AWKWARD)]


def matrix(nrows, ncols, element=at, cls=vorn.Matrix):
    """A matrix written element by element, M[i, j] = element(i, j); a
    dimension of any size beside one of 0 is never walked."""
    m = cls(nrows, ncols)
    for i in range(nrows if ncols else 0):
        for j in range(ncols):
            m[i, j] = element(i, j)
    return m


def awkward_matrix(nrows, ncols):
    return matrix(nrows, ncols, lambda i, j: awkward(i, j, ncols))


def matrix_from(d):
    """The matrix of a Dense, through its state: quick for large ones."""
    return set_state(vorn.Matrix, (d.nrows, d.ncols, raw(x for row in d.rows for x in row)))


def vector(values):
    """A vector written element by element."""
    v = vorn.Vector(len(values))
    for i, x in enumerate(values):
        v[i] = x
    return v


def elements(obj):
    """A vector's elements, or a matrix's row by row, each read with v[k] or
    M[i, j]; a dimension of any size beside one of 0 is never walked."""
    if isinstance(obj, vorn.Vector):
        return [obj[k] for k in range(len(obj))]
    nrows, ncols = obj.shape
    return [obj[i, j] for i in range(nrows if ncols else 0) for j in range(ncols)]


def element_bytes(obj):
    """The bytes of a vector's or a matrix's elements, each read on its own,
    so that they do not rest on the state or buffer code that they check."""
    return raw(elements(obj))


def rows_of(m):
    """A matrix's elements as a list of rows, each read with M[i, j]."""
    nrows, ncols = m.shape
    return [[m[i, j] for j in range(ncols)] for i in range(nrows)]


def dense_of(m):
    return Dense(m.nrows, m.ncols, tuple(map(tuple, rows_of(m))))


# Every way to duplicate an object: each pickle protocol (0 and 1 once aborted
# the interpreter through copyreg's reconstruction from a base class), a copy
# and a deep copy.
ROUND_TRIPS = {f"pickle{protocol}": lambda obj, protocol=protocol: pickle.loads(pickle.dumps(obj, protocol))
               for protocol in range(pickle.HIGHEST_PROTOCOL + 1)}
ROUND_TRIPS.update(copy=copy.copy, deepcopy=copy.deepcopy)


def fresh(cls):
    """An instance that no __init__ or __setstate__ has initialised."""
    return cls.__new__(cls)


def set_state(cls, state):
    obj = fresh(cls)
    obj.__setstate__(state)
    return obj


def unpickle(cls, state):
    # The stream pickle writes: the class, NEWOBJ with no arguments, the state,
    # then BUILD, which hands the state to __setstate__.
    body = pickle.dumps(state, 2)[2:-1]
    header = b"\x80\x02" + pickle.GLOBAL + f"vorn\n{cls.__name__}\n".encode()
    return pickle.loads(header + pickle.EMPTY_TUPLE + pickle.NEWOBJ + body + pickle.BUILD + pickle.STOP)


# ---------------------------------------------------------------------------
# Comparing


def assert_matrix_bits(m, expected, positions=None):
    """m has the shape of expected (a Dense) and, at every position or those
    given, the bits of expected's element, NaNs as one value."""
    assert m.shape == (expected.nrows, expected.ncols)
    count = expected.nrows * expected.ncols
    data = m.__getstate__()[2]
    if positions is None:
        # Equal bytes settle it at once; only NaNs may differ in their bits.
        if data == raw(x for row in expected.rows for x in row):
            return
        positions = [(i, j) for i in range(expected.nrows) for j in range(expected.ncols)]
    flat = struct.unpack(f"<{count}d", data)
    for i, j in positions:
        x, want = flat[i * expected.ncols + j], expected.rows[i][j]
        assert bits(x) == bits(want), f"element ({i}, {j}) is {x!r}, expected {want!r}"


def assert_vector_bits(v, expected):
    """v has len(expected) elements with the bits of expected's, NaNs as one value."""
    assert len(v) == len(expected)
    for i, want in enumerate(expected):
        assert bits(v[i]) == bits(want), f"element {i} is {v[i]!r}, expected {want!r}"


def assert_matrix_raw(m, expected):
    """m has the shape of expected (a Dense) and every bit of its elements."""
    assert m.shape == (expected.nrows, expected.ncols)
    assert m.__getstate__()[2] == raw(x for row in expected.rows for x in row)


def assert_vector_raw(v, expected):
    """v holds every bit of the values expected."""
    assert v.__getstate__() == (len(expected), raw(expected))


# ---------------------------------------------------------------------------
# Tools and child interpreters

# Under a sanitizer (its runtime preloaded into this process) memory figures and
# address-space limits say nothing about the module, and plain-Python work
# only takes longer.
SANITIZED = re.search(r"/lib[at]san\.so", pathlib.Path("/proc/self/maps").read_text()) is not None


def module_file():
    return importlib.util.find_spec("vorn").origin


def run_on_module(tool, *args):
    """The output of a tool (a name on PATH, or a path) run with args and then
    the built module's file; the calling test is skipped without the tool."""
    found = shutil.which(tool)
    if found is None:
        pytest.skip(f"{tool} is not installed")
    return subprocess.run([found, *args, module_file()], capture_output=True, text=True,
                          check=True, timeout=120).stdout


def child_env():
    """The environment for a child interpreter that imports this same vorn,
    installed or from a build tree."""
    env = dict(os.environ)
    where = str(pathlib.Path(vorn.__file__).parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [where, env.get("PYTHONPATH")]))
    return env


def run_python(code, *args, prelude="", timeout=120, **options):
    """A child interpreter that runs the prelude and then code (dedented) with
    args, and imports this same vorn: its finished process, with standard
    output and error as text."""
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code), *map(str, args)],
                          env=child_env(), capture_output=True, text=True, timeout=timeout, **options)


# Helpers that the code of a child interpreter starts with.
CHILD_PRELUDE = """
import json, os, sys, time

def threads():
    return len(os.listdir("/proc/self/task"))

def settle(base):
    # A joined thread leaves /proc a moment after the join returns; a worker
    # that was never joined stays. Returns how many looks it took.
    for looks in range(50_000):
        if threads() == base:
            return looks
        time.sleep(0.0001)
    raise SystemExit(f"{threads() - base} threads still there")

def settled():
    # The count once it has held still for 20 looks a millisecond apart (at
    # most five seconds): threads that just ended (a block's workers, the
    # timer thread of the test before) may still be in /proc, and a base
    # counted with them in would never be reached again.
    deadline = time.monotonic() + 5
    count, still = threads(), 0
    while still < 20 and time.monotonic() < deadline:
        time.sleep(0.001)
        now = threads()
        still = still + 1 if now == count else 0
        count = now
    return count

def rss():
    return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

def report(value):
    print(json.dumps(value), flush=True)
"""

# The same tools in this process, for the tests that count its threads.
_tools = {}
exec(CHILD_PRELUDE, _tools)
settled = _tools["settled"]
