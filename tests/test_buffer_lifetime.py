"""Buffers outlive the name of the matrix they came from.

A consumer of a matrix's buffer holds the matrix, directly or through the
objects it was derived from, so the storage stays valid after ``del M`` and a
garbage collection; under AddressSanitizer any read of freed storage aborts
the run. Exporting and releasing a buffer over and over leaves neither a
reference nor memory behind.
"""

import gc
import pathlib
import re
import struct
import subprocess
import sys

import numpy as np
import pytest

import vorn
from children import child_env

SANITIZED = re.search(r"/lib[at]san\.so", pathlib.Path("/proc/self/maps").read_text()) is not None


def make(rows, cols):
    m = vorn.Matrix(rows, cols)
    for i in range(rows):
        for j in range(cols):
            m[i, j] = 0.5 + 100.0 * i + j
    return m


def at(i, j):
    return 0.5 + 100.0 * i + j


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
    m = make(6, 5)
    consumer = make_consumer(m)
    del m
    gc.collect()
    # Storage freed too early would now be handed to these, and overwritten.
    others = [make(6, 5) * 2.0 for _ in range(64)]
    assert consumer[index] == at(*position)
    consumer[index] = -1.0
    assert consumer[index] == -1.0
    del others
    gc.collect()
    assert consumer[index] == -1.0


def test_matrix_sees_writes_after_the_consumer_chain_is_gone():
    m = make(3, 4)
    view = np.asarray(memoryview(m))[1:, 1:]
    view[...] = 7.0
    del view
    gc.collect()
    assert [m[i, j] for i in range(3) for j in range(4)] == [
        7.0 if i and j else at(i, j) for i in range(3) for j in range(4)]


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
    m = make(8, 8)
    export_release(m)
    before = sys.getrefcount(m)
    for _ in range(1000):
        export_release(m)
    assert sys.getrefcount(m) == before
    assert [m[i, j] for i in range(8) for j in range(8)] == [at(i, j) for i in range(8) for j in range(8)]


# A fresh 64 x 64 matrix (32 KiB) per round, dropped before or after its
# buffers: a leaked export would keep every one of them, 32 MiB in all.
LEAK_CHILD = """
import gc, os, sys
import numpy as np
import vorn
sys.path.insert(0, sys.argv[1])
from test_buffer_lifetime import export_release

def rss():
    return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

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
    result = subprocess.run([sys.executable, "-c", LEAK_CHILD, tests], env=child_env(),
                            capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stderr) == (0, ""), result.stdout + result.stderr
    growth = int(result.stdout)
    print(f"resident memory grew by {growth} bytes over 1000 cycles")
    # Under a sanitizer freed memory waits in a quarantine; there the run
    # itself, without a report, is the check.
    if not SANITIZED:
        assert growth < (1 << 20)
