"""The buffer protocol: what a matrix's buffer describes, and buffers that
outlive the name of the matrix they came from.

A buffer is the matrix's own storage, row by row, writable from both sides. A
consumer of it holds the matrix, directly or through the objects it was
derived from, so the storage stays valid after ``del M`` and a garbage
collection; under AddressSanitizer any read of freed storage aborts the run.
Exporting and releasing a buffer over and over leaves neither a reference nor
memory behind.
"""

import gc
import pathlib
import struct
import sys

import numpy as np
import pytest

import vorn
from helpers import (AWKWARD, CHILD_PRELUDE, SANITIZED, at, awkward_matrix, element_bytes, elements, matrix, raw,
                     run_python)

# ---------------------------------------------------------------------------
# What the buffer describes

BUFFER_SHAPES = [
    ((2, 3), (24, 8)),
    ((1, 1), (8, 8)),
    ((3, 1), (8, 8)),
    ((1, 4), (32, 8)),
    ((0, 4), (32, 8)),
    ((4, 0), (0, 8)),
    ((0, 0), (0, 8)),
]


@pytest.mark.parametrize(("shape", "strides"), BUFFER_SHAPES)
def test_memoryview_describes_the_storage(shape, strides):
    m = awkward_matrix(*shape)
    view = memoryview(m)
    assert (view.format, view.itemsize, view.ndim) == ("d", 8, 2)
    assert (view.shape, view.strides) == (shape, strides)
    assert not view.readonly and view.c_contiguous
    assert view.obj is m
    assert view.tobytes() == element_bytes(m) and view.nbytes == len(element_bytes(m))


def test_memoryview_writes_both_ways():
    m = awkward_matrix(2, 3)
    view = memoryview(m)
    view[1, 2] = 5.0
    assert m[1, 2] == 5.0
    m[0, 1] = 4.0
    m[:, 0] = -1.0
    assert view.tobytes() == raw([-1.0, 4.0, AWKWARD[2], -1.0, AWKWARD[4], 5.0])


@pytest.mark.parametrize("shape", [(2, 3), (5, 4), (1, 7)])
def test_numpy_array_shares_the_storage(shape):
    m = awkward_matrix(*shape)
    a = np.asarray(m)
    assert (a.dtype, a.shape) == (np.float64, shape)
    assert a.flags.writeable and np.shares_memory(a, np.asarray(m))
    assert a.tobytes() == element_bytes(m) == m.__getstate__()[2]
    # Writes on each side must be seen on the other; sharing alone would not
    # show that the element order agrees.
    a[-1, 1] = 5.0
    assert m[-1, 1] == 5.0
    m[0, -1] = 6.0
    assert a[0, -1] == 6.0
    a[...] = np.arange(a.size, dtype=float).reshape(shape) + 0.5
    assert element_bytes(m) == a.tobytes()
    assert m[-1, -1] == a.size - 0.5


@pytest.mark.parametrize("shape", [(0, 0), (0, 4), (4, 0)])
def test_empty_matrix_gives_empty_array(shape):
    a = np.asarray(vorn.Matrix(*shape))
    assert a.shape == shape and a.size == 0 and a.dtype == np.float64


# ---------------------------------------------------------------------------
# Lifetime


def test_buffer_keeps_the_matrix_alive():
    m = awkward_matrix(3, 4)
    expected = element_bytes(m)
    view, a = memoryview(m), np.asarray(m)
    del m
    gc.collect()
    # Fresh matrices would reuse the storage if it had been freed.
    others = [vorn.Matrix(3, 4) for _ in range(64)]
    for other in others:
        other[:, :] = 1.5
    assert view.tobytes() == expected
    assert a.tobytes() == expected
    a[0, 0] = 9.0
    assert view[0, 0] == 9.0


# Consumers of a 6 x 5 matrix, each reached through a chain of objects whose
# intermediate links are dropped: (name, make the consumer, the element (i, j)
# of the matrix that consumer[index] is, index).
CONSUMERS = [
    ("memoryview", lambda m: memoryview(m), (2, 3), (2, 3)),
    ("memoryview slice", lambda m: memoryview(m)[1:5], (3, 3), (2, 3)),
    ("memoryview of memoryview", lambda m: memoryview(memoryview(m)), (5, 4), (5, 4)),
    ("cast to bytes and back", lambda m: memoryview(m).cast("B").cast("d"), (1, 2), 7),
    ("numpy array", lambda m: np.asarray(m), (4, 1), (4, 1)),
    ("numpy transpose", lambda m: np.asarray(m).T, (4, 1), (1, 4)),
    ("numpy strided view", lambda m: np.asarray(m)[::2, ::-1], (4, 4), (2, 0)),
    ("numpy from buffer", lambda m: np.frombuffer(m), (3, 0), 15),
    ("numpy of memoryview", lambda m: np.asarray(memoryview(m))[1:], (2, 2), (1, 2)),
    ("memoryview of numpy", lambda m: memoryview(np.asarray(m)[2]), (2, 4), 4),
]


@pytest.mark.parametrize(("make_consumer", "position", "index"),
                         [pytest.param(c, p, i, id=name) for name, c, p, i in CONSUMERS])
def test_consumer_outlives_the_matrix(make_consumer, position, index):
    m = matrix(6, 5)
    consumer = make_consumer(m)
    del m
    gc.collect()
    # Storage freed too early would now be handed to these, and overwritten.
    others = [matrix(6, 5) * 2.0 for _ in range(64)]
    assert consumer[index] == at(*position)
    consumer[index] = -1.0
    assert consumer[index] == -1.0
    del others
    gc.collect()
    assert consumer[index] == -1.0


def test_matrix_sees_writes_after_the_consumer_chain_is_gone():
    m = matrix(3, 4)
    view = np.asarray(memoryview(m))[1:, 1:]
    view[...] = 7.0
    del view
    gc.collect()
    assert elements(m) == [7.0 if i and j else at(i, j) for i in range(3) for j in range(4)]


def export_release(m):
    """One round of every way to take and give back the buffer."""
    view = memoryview(m)
    view.release()
    with memoryview(m) as view:
        view[0, 0] = view[0, 0]
    a = np.asarray(m)
    del a
    np.frombuffer(m).sum()
    bytes(m)
    struct.unpack_from("<d", m)


def test_export_and_release_leaves_no_reference():
    m = matrix(8, 8)
    export_release(m)
    before = sys.getrefcount(m)
    for _ in range(1000):
        export_release(m)
    assert sys.getrefcount(m) == before
    assert elements(m) == [at(i, j) for i in range(8) for j in range(8)]


# A fresh 64 x 64 matrix (32 KiB) per round, dropped before or after its
# buffers: a leaked export would keep every one of them, 32 MiB in all.
LEAK_CHILD = """
import gc
import numpy as np
import vorn
sys.path.insert(0, sys.argv[1])
from test_buffer import export_release

def cycle(k):
    m = vorn.Matrix(64, 64)
    m[:, :] = float(k)
    export_release(m)
    view, a = memoryview(m), np.asarray(m)
    if k % 2:
        del m
    assert view[63, 63] == a[0, 0] == float(k)
    del view, a

for k in range(200):
    cycle(k)
gc.collect()
before = rss()
for k in range(1000):
    cycle(k)
gc.collect()
print(rss() - before)
"""


def test_thousand_export_cycles_leak_no_memory():
    tests = str(pathlib.Path(__file__).resolve().parent)
    result = run_python(LEAK_CHILD, tests, prelude=CHILD_PRELUDE, timeout=300)
    assert (result.returncode, result.stderr) == (0, ""), result.stdout + result.stderr
    growth = int(result.stdout)
    print(f"resident memory grew by {growth} bytes over 1000 cycles")
    # Under a sanitizer freed memory waits in a quarantine; there the run
    # itself, without a report, is the check.
    if not SANITIZED:
        assert growth < (1 << 20)
