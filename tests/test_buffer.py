"""The buffer protocol: what a matrix's buffer describes, what a C consumer
gets for each request it can make, and buffers that outlive the name of the
matrix they came from.

A buffer is the matrix's own storage, row by row, writable from both sides. A
consumer of it holds the matrix, directly or through the objects it was
derived from, so the storage stays valid after ``del M`` and a garbage
collection; under AddressSanitizer any read of freed storage aborts the run.
Exporting and releasing a buffer over and over leaves neither a reference nor
memory behind.
"""

import ctypes
import gc
import inspect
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
# What a C consumer asks for
#
# A consumer (Cython, a C extension) calls PyObject_GetBuffer with the flags of
# what it can handle, and reads the fields it asked for without checking the
# others; these call it the same way, through ctypes.


class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
                ("internal", ctypes.c_void_p)]


# Prototypes of their own, so that no other user of ctypes.pythonapi sees
# argument types set here. A failed call raises the exception it set.
_get_buffer = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int)(
    ("PyObject_GetBuffer", ctypes.pythonapi))
_release_buffer = ctypes.PYFUNCTYPE(None, ctypes.POINTER(PyBuffer))(("PyBuffer_Release", ctypes.pythonapi))
_is_contiguous = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.POINTER(PyBuffer), ctypes.c_char)(
    ("PyBuffer_IsContiguous", ctypes.pythonapi))

F = inspect.BufferFlags
# Every request the protocol names, and a few combinations of them. READ and
# WRITE make a memoryview of raw memory; they are no request.
REQUESTS = [pytest.param(flags, id=name) for name, flags in F.__members__.items()
            if name not in ("READ", "WRITE")] + [
    pytest.param(F.ND | F.FORMAT, id="ND|FORMAT"),
    pytest.param(F.F_CONTIGUOUS | F.FORMAT | F.WRITABLE, id="F_CONTIGUOUS|FORMAT|WRITABLE"),
    pytest.param(F.C_CONTIGUOUS | F.F_CONTIGUOUS, id="C_CONTIGUOUS|F_CONTIGUOUS"),
]
REQUEST_SHAPES = [(2, 3), (3, 2), (1, 4), (4, 1), (1, 1), (0, 4), (4, 0), (0, 0)]


def asked(flags, request):
    return flags & request == request


def take_buffer(obj, flags):
    """What the consumer finds in the buffer and where it points, or the type
    and message of the exception raised; the buffer is then given back."""
    view = PyBuffer()
    try:
        _get_buffer(obj, ctypes.byref(view), flags)
    except Exception as error:
        assert view.obj is None
        # Not the exception itself: its traceback would hold obj.
        return type(error), str(error)
    try:
        assert view.obj == id(obj)
        ndim = view.ndim
        fields = {
            "ndim": ndim,
            "shape": tuple(view.shape[:ndim]) if view.shape else None,
            "strides": tuple(view.strides[:ndim]) if view.strides else None,
            "suboffsets": bool(view.suboffsets),
            "format": view.format,
            "itemsize": view.itemsize,
            "len": view.len,
            "readonly": view.readonly,
            "contiguous": "".join(order for order in "CFA" if _is_contiguous(ctypes.byref(view), order.encode())),
        }
        return fields, view.buf
    finally:
        _release_buffer(ctypes.byref(view))
        assert view.obj is None


def expected_buffer(shape, flags):
    """The buffer of a C-contiguous matrix of this shape for the request."""
    rows, cols = shape
    if asked(flags, F.F_CONTIGUOUS) and rows > 1 and cols > 1:
        return BufferError
    nd = asked(flags, F.ND)
    # A buffer without a shape is one dimension of len bytes: C and Fortran
    # contiguous alike, and so is a matrix of one row, one column or none.
    both = not nd or rows <= 1 or cols <= 1
    return {
        "ndim": 2 if nd else 1,
        "shape": shape if nd else None,
        "strides": (cols * 8, 8) if asked(flags, F.STRIDES) else None,
        "suboffsets": False,
        "format": b"d" if asked(flags, F.FORMAT) else None,
        "itemsize": 8,
        "len": rows * cols * 8,
        "readonly": 0,
        "contiguous": "CFA" if both else "CA",
    }


def read_through(buf, fields, flags, shape):
    """Element (i, j) of the matrix as a consumer that trusts the request reads
    it: at the strides if it has them, else in the order it asked for."""
    rows, cols = shape
    if fields["strides"]:
        step = fields["strides"]
    elif asked(flags, F.F_CONTIGUOUS):
        step = (8, rows * 8)
    else:
        step = (cols * 8, 8)
    return b"".join(ctypes.string_at(buf + i * step[0] + j * step[1], 8) for i in range(rows) for j in range(cols))


@pytest.mark.parametrize("flags", REQUESTS)
@pytest.mark.parametrize("shape", REQUEST_SHAPES, ids=lambda shape: "x".join(map(str, shape)))
def test_buffer_request_gets_what_it_asks_for(shape, flags):
    m = awkward_matrix(*shape)
    before = sys.getrefcount(m)
    expected = expected_buffer(shape, flags)
    got = take_buffer(m, flags)
    assert sys.getrefcount(m) == before
    if expected is BufferError:
        assert got == (BufferError, "only a matrix with one row, one column or no elements is Fortran "
                                    f"contiguous, not {shape}")
        return
    fields, buf = got
    assert fields == expected
    assert read_through(buf, fields, flags, shape) == element_bytes(m)
    # The matrix's own storage, as NumPy sees it.
    if m.nrows * m.ncols:
        assert buf == np.asarray(m).ctypes.data


class SubMatrix(vorn.Matrix):
    pass


def shape_given(m, flags):
    """The shape a request gets, or its exception raised again."""
    got, detail = take_buffer(m, flags)
    if isinstance(got, type):
        raise got(detail)
    return got["shape"]


# Python reaches the same function through __buffer__, and a subclass inherits it.
ROUTES = [
    pytest.param(shape_given, vorn.Matrix, id="PyObject_GetBuffer"),
    pytest.param(shape_given, SubMatrix, id="subclass"),
    pytest.param(lambda m, flags: m.__buffer__(flags).shape, vorn.Matrix, id="__buffer__"),
]


@pytest.mark.parametrize(("shape_through", "cls"), ROUTES)
def test_every_route_to_the_buffer_honours_the_request(shape_through, cls):
    m = cls(2, 3)
    assert shape_through(m, F.ND) == (2, 3)
    with pytest.raises(BufferError, match="Fortran contiguous"):
        shape_through(m, F.F_CONTIGUOUS)
    assert shape_through(cls(1, 3), F.F_CONTIGUOUS) == (1, 3)


# NumPy's array of the same shape is the other exporter a consumer meets. Its
# strides of an empty array and those it gives a Fortran request on one row or
# column differ from the matrix's, both valid, and without PyBUF_ND it gives
# ndim 0 where CPython's exporters give 1: those are not compared.
@pytest.mark.parametrize("flags", REQUESTS)
@pytest.mark.parametrize("shape", [(2, 3), (1, 4), (4, 1)], ids=lambda shape: "x".join(map(str, shape)))
def test_buffer_request_gets_what_numpy_gives(shape, flags):
    m = awkward_matrix(*shape)
    a = np.frombuffer(element_bytes(m)).reshape(shape).copy()
    assert a.flags.c_contiguous
    ours, theirs = take_buffer(m, flags), take_buffer(a, flags)
    if theirs[0] is ValueError:
        # NumPy refuses Fortran order with ValueError; the protocol asks for BufferError.
        assert (theirs[1], ours[0]) == ("ndarray is not Fortran contiguous", BufferError)
        return
    ours, theirs = ours[0], theirs[0]
    if asked(flags, F.F_CONTIGUOUS):
        del ours["strides"], theirs["strides"]
    if not asked(flags, F.ND):
        assert (ours["ndim"], theirs["ndim"]) == (1, 0)
        del ours["ndim"], theirs["ndim"]
    assert ours == theirs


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
