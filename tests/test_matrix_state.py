import copy
import gc
import pickle
import struct

import numpy as np
import pytest

from vorn import Matrix


def from_hex(text):
    return struct.unpack("<d", bytes.fromhex(text))[0]


# Values whose bits equality cannot check: NaNs with payloads (quiet, negative
# and signalling), signed zeros, infinities, subnormals, and a few plain ones.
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
]


def make(rows, cols):
    """A rows x cols matrix holding AWKWARD over and over, row by row."""
    m = Matrix(rows, cols)
    for k in range(rows * cols):
        m[k // cols, k % cols] = AWKWARD[k % len(AWKWARD)]
    return m


def bits(m):
    # Built from element reads, so that it does not rest on the code under test.
    rows, cols = m.shape
    return b"".join(struct.pack("<d", m[i, j]) for i in range(rows) for j in range(cols))


def fresh():
    return Matrix.__new__(Matrix)


def set_state(state):
    m = fresh()
    m.__setstate__(state)
    return m


def unpickle(state):
    # The stream that pickle writes for a Matrix: the class, NEWOBJ with no
    # arguments, then BUILD, which hands the state to __setstate__.
    body = pickle.dumps(state, 2)[2:-1]
    stream = b"\x80\x02" + pickle.GLOBAL + b"vorn\nMatrix\n" + pickle.EMPTY_TUPLE + pickle.NEWOBJ
    return pickle.loads(stream + body + pickle.BUILD + pickle.STOP)


# Every protocol: 0 and 1 once aborted the interpreter through copyreg's
# reconstruction from a base class.
ROUND_TRIPS = [
    pytest.param(lambda m, p=protocol: pickle.loads(pickle.dumps(m, p)), id=f"pickle{protocol}")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1)
] + [pytest.param(copy.copy, id="copy"), pytest.param(copy.deepcopy, id="deepcopy")]

SHAPES = [(0, 0), (0, 4), (4, 0), (1, 1), (2, 3), (4, 6)]


@pytest.mark.parametrize(("rows", "cols"), SHAPES)
@pytest.mark.parametrize("round_trip", ROUND_TRIPS)
def test_round_trip_is_bit_identical_and_independent(round_trip, rows, cols):
    m = make(rows, cols)
    expected = bits(m)
    c = round_trip(m)
    assert type(c) is Matrix and c is not m
    assert c.shape == (rows, cols)
    assert bits(c) == expected
    if rows and cols:
        c[0, 0] = 7.0
        assert bits(m) == expected
        m[-1, -1] = 8.0
        assert bits(c) == struct.pack("<d", 7.0) + expected[8:]


def test_state_layout():
    m = Matrix(2, 3)
    values = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.5]]
    for i, row in enumerate(values):
        for j, x in enumerate(row):
            m[i, j] = x
    state = m.__getstate__()
    assert type(state) is tuple and len(state) == 3
    rows, cols, data = state
    assert (rows, cols) == (2, 3) and type(rows) is int and type(cols) is int
    assert type(data) is bytes and len(data) == 48
    assert data[24:32] == struct.pack("<d", 4.0)
    assert data == b"".join(struct.pack("<d", x) for row in values for x in row)
    assert np.frombuffer(data).reshape(rows, cols).tolist() == values


@pytest.mark.parametrize(("rows", "cols"), SHAPES)
def test_state_holds_the_element_bits(rows, cols):
    m = make(rows, cols)
    assert m.__getstate__() == (rows, cols, bits(m))


@pytest.mark.parametrize(("rows", "cols"), SHAPES)
def test_setstate_builds_the_matrix(rows, cols):
    data = bits(make(rows, cols))
    assert fresh().__setstate__((rows, cols, data)) is None
    for load in [set_state, unpickle]:
        m = load((rows, cols, data))
        assert type(m) is Matrix and m.shape == (rows, cols)
        assert bits(m) == data


class State(tuple):
    pass


# States that must be accepted, and the bytes the matrix ends up with: extra
# bytes after the elements are ignored.
GOOD_STATES = [
    pytest.param(State((1, 2, bits(make(1, 2)))), bits(make(1, 2)), id="tuple-subclass"),
    pytest.param((2, 2, bits(make(2, 2)) + b"tail-bytes"), bits(make(2, 2)), id="longer-bytes"),
    pytest.param((0, 3, b"ignored!"), b"", id="empty-with-bytes"),
]


@pytest.mark.parametrize(("state", "data"), GOOD_STATES)
def test_setstate_accepts(state, data):
    m = fresh()
    m.__setstate__(state)
    assert m.shape == tuple(state[:2])
    assert bits(m) == data


B = bytes(32)

# Malformed states for a 2 x 2 matrix, the error, and the exact message where
# the module gives its own.
BAD_STATES = [
    pytest.param((2, 2), RuntimeError, "^should be a 3-tuple!$", id="2-tuple"),
    pytest.param((2, 2, B, 0), RuntimeError, "^should be a 3-tuple!$", id="4-tuple"),
    pytest.param((), RuntimeError, "^should be a 3-tuple!$", id="empty-tuple"),
    pytest.param([2, 2, B], TypeError, None, id="list"),
    pytest.param(b"state", TypeError, None, id="bytes"),
    pytest.param((2, 2, "x" * 32), TypeError, None, id="str-data"),
    pytest.param((2, 2, bytearray(B)), TypeError, None, id="bytearray-data"),
    pytest.param((2.0, 2, B), RuntimeError, None, id="float-rows"),
    pytest.param((2, 2.0, B), RuntimeError, None, id="float-cols"),
    pytest.param((-1, 2, B), RuntimeError, None, id="negative-rows"),
    pytest.param((2, -1, B), RuntimeError, None, id="negative-cols"),
    pytest.param(("2", 2, B), RuntimeError, None, id="str-rows"),
    pytest.param((2, 2, B[:31]), RuntimeError, "!$", id="short-bytes"),
    pytest.param((2, 2, b""), RuntimeError, "!$", id="no-bytes"),
    # Refused for want of bytes before anything is allocated, not by the
    # allocator.
    pytest.param((2**40, 2**20, b""), RuntimeError, "!$", id="huge-without-bytes"),
    pytest.param((2**62, 4, B), RuntimeError, "!$", id="overflowing-without-bytes"),
]


@pytest.mark.parametrize("load", [set_state, unpickle])
@pytest.mark.parametrize(("state", "error", "message"), BAD_STATES)
def test_malformed_state_is_refused(load, state, error, message):
    with pytest.raises(error, match=message):
        load(state)


@pytest.mark.parametrize(("state", "error", "message"), BAD_STATES)
def test_refused_state_leaves_instance_fresh(state, error, message):
    m = fresh()
    with pytest.raises(error):
        m.__setstate__(state)
    m.__setstate__((1, 2, bits(make(1, 2))))
    assert m.shape == (1, 2) and bits(m) == bits(make(1, 2))


# Once constructed, a matrix ignores any further initialisation.
REINITIALISE = [
    ("__init__", (5, 5), {}),
    ("__init__", (), {"rows": 0, "cols": 0}),
    ("__setstate__", ((1, 1, struct.pack("<d", 9.0)),), {}),
    ("__setstate__", ((0, 0, b""),), {}),
]


@pytest.mark.parametrize(("name", "args", "kwargs"), REINITIALISE)
def test_second_initialisation_changes_nothing(name, args, kwargs):
    m = make(2, 3)
    assert getattr(m, name)(*args, **kwargs) is None
    assert m.shape == (2, 3)
    assert bits(m) == bits(make(2, 3))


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
    m = make(*shape)
    view = memoryview(m)
    assert (view.format, view.itemsize, view.ndim) == ("d", 8, 2)
    assert (view.shape, view.strides) == (shape, strides)
    assert not view.readonly and view.c_contiguous
    assert view.obj is m
    assert view.tobytes() == bits(m) and view.nbytes == len(bits(m))


def test_memoryview_writes_both_ways():
    m = make(2, 3)
    view = memoryview(m)
    view[1, 2] = 5.0
    assert m[1, 2] == 5.0
    m[0, 1] = 4.0
    m[:, 0] = -1.0
    expected = [-1.0, 4.0, AWKWARD[2], -1.0, AWKWARD[4], 5.0]
    assert view.tobytes() == b"".join(struct.pack("<d", x) for x in expected)


@pytest.mark.parametrize("shape", [(2, 3), (5, 4), (1, 7)])
def test_numpy_array_shares_the_storage(shape):
    m = make(*shape)
    a = np.asarray(m)
    assert (a.dtype, a.shape) == (np.float64, shape)
    assert a.flags.writeable and np.shares_memory(a, np.asarray(m))
    assert a.tobytes() == bits(m) == m.__getstate__()[2]
    # Writes on each side must be seen on the other; sharing alone would not
    # show that the element order agrees.
    a[-1, 1] = 5.0
    assert m[-1, 1] == 5.0
    m[0, -1] = 6.0
    assert a[0, -1] == 6.0
    a[...] = np.arange(a.size, dtype=float).reshape(shape) + 0.5
    assert bits(m) == a.tobytes()
    assert m[-1, -1] == a.size - 0.5


def test_buffer_keeps_the_matrix_alive():
    m = make(3, 4)
    expected = bits(m)
    view, a = memoryview(m), np.asarray(m)
    del m
    gc.collect()
    # Fresh matrices would reuse the storage if it had been freed.
    others = [Matrix(3, 4) for _ in range(64)]
    for other in others:
        other[:, :] = 1.5
    assert view.tobytes() == expected
    assert a.tobytes() == expected
    a[0, 0] = 9.0
    assert view[0, 0] == 9.0


@pytest.mark.parametrize("shape", [(0, 0), (0, 4), (4, 0)])
def test_empty_matrix_gives_empty_array(shape):
    a = np.asarray(Matrix(*shape))
    assert a.shape == shape and a.size == 0 and a.dtype == np.float64
