"""Properties over generated keys, shapes and values, each checked against the
plain-Python statement of the rule in reference.py.

Keys: every read and write key kind, on every shape, gives the model's result
or the model's exception and message, and a failed write changes nothing.
Arithmetic: every result has the bits of the reference, computed once on the
calling thread alone and once inside ``with ParallelComputing():``.
Pickling: every protocol and both copies give back the same bits.
"""

import functools
import math
import pickle
import random
import re
import struct

import pytest
from hypothesis import given, note
from hypothesis import strategies as st

import vorn
from helpers import (
    ROUND_TRIPS,
    assert_matrix_bits,
    assert_matrix_raw,
    assert_vector_bits,
    assert_vector_raw,
    at,
    element_bytes,
    elements,
    matrix,
    matrix_from,
    raw,
    vector,
)
from reference import (
    Dense,
    MatrixModel,
    Unmatched,
    VectorModel,
    inverse,
    matrix_sum,
    matrix_vector,
    product,
    scalar_multiple,
    transpose,
)

# ---------------------------------------------------------------------------
# Values

INF, NAN = math.inf, math.nan
MIN_NORMAL, MAX_SUBNORMAL, MAX = 2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308

# Signed zeros, infinities, NaN, subnormals, and magnitudes whose products
# overflow or underflow, next to plain ones.
SPECIALS = [0.0, -0.0, INF, -INF, NAN, 5e-324, -5e-324, MAX_SUBNORMAL, MIN_NORMAL, -MIN_NORMAL,
            MAX, -MAX, 1e300, -1e300, 1e-300, 1e-160, 1.0, -1.0, 0.5, 3.0]

values = st.one_of(st.sampled_from(SPECIALS), st.floats(), st.floats(-1.0, 1.0))


def random_value(rng, kind):
    """One element of a matrix too large to draw element by element."""
    r = rng.random()
    if kind == "sparse" and r < 0.5:
        return rng.choice([0.0, -0.0])
    if kind == "special" and r < 0.3:
        return rng.choice(SPECIALS)
    if r < 0.1:
        # Anything a double can hold, from subnormal to huge.
        return rng.choice([-1.0, 1.0]) * rng.random() * 2.0 ** rng.randint(-1074, 1023)
    return rng.uniform(-1.0, 1.0)


@st.composite
def dense(draw, nrows, ncols):
    """A matrix's elements: drawn one by one while the matrix is small, else
    made from a drawn seed."""
    if nrows * ncols <= 64:
        flat = draw(st.lists(values, min_size=nrows * ncols, max_size=nrows * ncols))
        if draw(st.booleans()):
            # Many exact zeros force row exchanges and singular matrices.
            keep = draw(st.lists(st.booleans(), min_size=len(flat), max_size=len(flat)))
            flat = [x if k else 0.0 for x, k in zip(flat, keep)]
    else:
        rng = random.Random(draw(st.integers(0, 2**32 - 1)))
        kind = draw(st.sampled_from(["plain", "special", "sparse"]))
        flat = [random_value(rng, kind) for _ in range(nrows * ncols)]
    return Dense(nrows, ncols, tuple(tuple(flat[i * ncols:(i + 1) * ncols]) for i in range(nrows)))


def serial_and_parallel(operation):
    """The operation's result on the calling thread alone, then with the pool."""
    serial = operation()
    with vorn.ParallelComputing():
        parallel = operation()
    return serial, parallel


def raises_in_both(operation, error, message=None):
    """The operation raises error (with exactly message, if given) on the
    calling thread alone and with the pool."""
    match = None if message is None else f"^{re.escape(message)}$"
    with pytest.raises(error, match=match):
        operation()
    with vorn.ParallelComputing(), pytest.raises(error, match=match):
        operation()


small = st.integers(0, 7)

# ---------------------------------------------------------------------------
# Arithmetic


@given(st.data(), small, small, st.booleans())
def test_sum(data, nrows, ncols, same_shape):
    a = data.draw(dense(nrows, ncols))
    other_shape = st.tuples(small, small).filter(lambda s: s != (nrows, ncols))
    shape = (nrows, ncols) if same_shape else data.draw(other_shape)
    b = data.draw(dense(*shape))
    ma, mb = matrix_from(a), matrix_from(b)
    if not same_shape:
        raises_in_both(lambda: ma + mb, ValueError)
    else:
        for c in serial_and_parallel(lambda: ma + mb):
            assert_matrix_bits(c, matrix_sum(a, b))
    assert_matrix_raw(ma, a)
    assert_matrix_raw(mb, b)


@given(st.data(), small, small, st.one_of(values, st.integers(-3, 3)))
def test_scalar_multiple(data, nrows, ncols, s):
    a = data.draw(dense(nrows, ncols))
    ma = matrix_from(a)
    expected = scalar_multiple(float(s), a)
    for c in serial_and_parallel(lambda: [ma * s, s * ma]):
        assert_matrix_bits(c[0], expected)
        assert_matrix_bits(c[1], expected)
    assert_matrix_raw(ma, a)


# Beyond the small shapes: row counts past a few register tiles and the row
# block, inner sizes around the block of k, so that partial sums cross blocks.
ROWS = st.one_of(small, small, st.sampled_from([13, 17, 33, 97, 100, 130]))
INNER = st.one_of(small, small, st.sampled_from([255, 256, 257, 300, 513]))
COLS = st.one_of(small, small, st.sampled_from([13, 17, 33, 40]))

# Up to this many multiply-adds the whole product is checked; beyond it a
# sample of elements, with the corners, each against its own reference sum.
FULL_CHECK = 60_000


@given(st.data(), ROWS, INNER, COLS, st.booleans())
def test_product(data, nrows, inner, ncols, fitting):
    a = data.draw(dense(nrows, inner))
    b_rows = inner if fitting else data.draw(small.filter(lambda k: k != inner))
    b = data.draw(dense(b_rows, ncols))
    ma, mb = matrix_from(a), matrix_from(b)
    if not fitting:
        raises_in_both(lambda: ma * mb, ValueError)
        raises_in_both(lambda: ma.__rmul__(mb), ValueError)
        return
    if nrows * inner * ncols <= FULL_CHECK:
        expected, positions = product(a, b), None
    else:
        rng = random.Random(data.draw(st.integers(0, 2**32 - 1)))
        positions = {(0, 0), (0, ncols - 1), (nrows - 1, 0), (nrows - 1, ncols - 1)}
        positions |= {(rng.randrange(nrows), rng.randrange(ncols)) for _ in range(40)}
        rows = [[0.0] * ncols for _ in range(nrows)]
        for i, j in positions:
            column = Dense(inner, 1, tuple((row[j],) for row in b.rows))
            rows[i][j] = product(Dense(1, inner, (a.rows[i],)), column).rows[0][0]
        expected = Dense(nrows, ncols, rows)
    note(f"{nrows} x {inner} x {ncols}")
    for c, reflected in serial_and_parallel(lambda: (ma * mb, ma.__rmul__(mb))):
        assert_matrix_bits(c, expected, positions)
        assert_matrix_bits(reflected, expected, positions)
    assert_matrix_raw(ma, a)
    assert_matrix_raw(mb, b)


@given(st.data(), ROWS, COLS, st.booleans())
def test_matrix_vector_product(data, nrows, ncols, fitting):
    a = data.draw(dense(nrows, ncols))
    size = ncols if fitting else data.draw(small.filter(lambda n: n != ncols))
    v = tuple(data.draw(dense(1, size)).rows[0]) if size else ()
    ma, mv = matrix_from(a), vector(v)
    if not fitting:
        raises_in_both(lambda: ma * mv, ValueError)
        raises_in_both(lambda: mv * ma, ValueError)
        return
    expected = matrix_vector(a, v)
    for right, left in serial_and_parallel(lambda: (ma * mv, mv * ma)):
        assert_vector_bits(right, expected)
        assert_vector_bits(left, expected)
    assert_matrix_raw(ma, a)
    assert_vector_raw(mv, v)


@given(st.data(), ROWS, COLS)
def test_transpose(data, nrows, ncols):
    a = data.draw(dense(nrows, ncols))
    ma = matrix_from(a)
    for t in serial_and_parallel(ma.T):
        assert_matrix_raw(t, transpose(a))
    assert_matrix_raw(ma, a)


# Mostly small, now and then on either side of the elimination's column panel.
ORDERS = st.sampled_from(list(range(10)) * 8 + [31, 63, 64, 65, 66])


@given(st.data(), ORDERS, st.booleans())
def test_inverse(data, n, square):
    ncols = n if square else data.draw(small.filter(lambda c: c != n))
    a = data.draw(dense(n, ncols))
    ma = matrix_from(a)
    if not square:
        raises_in_both(ma.I, ValueError)
    else:
        expected = inverse(a)
        if expected is None:
            raises_in_both(ma.I, ValueError, "Matrix is singular")
        else:
            for r in serial_and_parallel(ma.I):
                assert_matrix_bits(r, expected)
    assert_matrix_raw(ma, a)


@given(st.data(), small, st.booleans(), st.one_of(values, st.integers(-3, 3)))
def test_vector_arithmetic(data, size, same_size, s):
    x = data.draw(st.lists(values, min_size=size, max_size=size))
    y = data.draw(st.lists(values, min_size=size, max_size=size) if same_size else
                  st.lists(values, max_size=8).filter(lambda y: len(y) != size))
    vx, vy = vector(x), vector(y)
    if same_size:
        assert_vector_bits(vx + vy, [p + q for p, q in zip(x, y)])
    else:
        raises_in_both(lambda: vx + vy, ValueError)
    assert_vector_bits(s * vx, [float(s) * p for p in x])
    assert_vector_raw(vx, x)
    assert_vector_raw(vy, y)


# Extents that no element backs: a dimension of any size beside one of 0.
EXTENTS = st.sampled_from([0, 1, 5, 2**31 + 5, 2**40, 2**62, 2**63 - 1])


@given(EXTENTS, EXTENTS, EXTENTS)
def test_operations_on_matrices_without_elements(n, k, m):
    # Each finishes at once however long its empty side: nothing is walked.
    tall, wide, empty = vorn.Matrix(n, 0), vorn.Matrix(0, m), vorn.Matrix(0, 0)
    shapes = {
        "sum": (lambda: tall + tall, (n, 0)),
        "sum of wide": (lambda: wide + wide, (0, m)),
        "scale": (lambda: 2.0 * tall, (n, 0)),
        "scale of wide": (lambda: wide * -0.0, (0, m)),
        "transpose": (tall.T, (0, n)),
        "transpose of wide": (wide.T, (m, 0)),
        "product": (lambda: tall * empty, (n, 0)),
        "product with wide": (lambda: empty * wide, (0, m)),
        "inner product": (lambda: vorn.Matrix(0, k) * vorn.Matrix(k, 0), (0, 0)),
        "copy": (lambda: pickle.loads(pickle.dumps(tall)), (n, 0)),
    }
    for name, (operation, shape) in shapes.items():
        for result in serial_and_parallel(operation):
            assert result.shape == shape, name
    # The outer product has n * m elements, all +0.0; only its sizes that fit
    # in memory, or whose byte count overflows, are tried.
    if n * m <= 64:
        zeros = Dense(n, m, tuple((0.0,) * m for _ in range(n)) if m else ())
        for result in serial_and_parallel(lambda: tall * wide):
            assert_matrix_bits(result, zeros)
    elif 8 * n * m >= 2**64:
        raises_in_both(lambda: tall * wide, MemoryError)
    if n <= 64:
        for result in serial_and_parallel(lambda: tall * vorn.Vector(0)):
            assert_vector_bits(result, (0.0,) * n)
    elif 8 * n >= 2**64:
        raises_in_both(lambda: tall * vorn.Vector(0), MemoryError)


# ---------------------------------------------------------------------------
# Keys

# A dimension can exceed 32 bits only when the other one is 0; those shapes are
# where positions must wrap in 64 bits. The key strategies are made once per
# size: building and checking a strategy costs more than drawing from it.
HUGE = st.sampled_from([2**31 + 5, 2**40])
SHAPES = st.one_of(st.tuples(small, small), st.tuples(st.just(0), HUGE), st.tuples(HUGE, st.just(0)))


@functools.cache
def position(n):
    """Positions near both ends of a dimension of size n and past the ends
    of 32 bits, where no overload takes them."""
    return st.one_of(
        st.integers(-n - 2, n + 1),
        st.sampled_from([-n - 1, -n, -1, 0, n - 1, n, True, False]),
        st.sampled_from([-(2**31), 2**31 - 1, 2**31, -(2**31) - 1, 2**63, -(2**64)]),
    )


@functools.cache
def slices(n):
    bound = st.one_of(st.none(), position(n), st.sampled_from([2**100, -(2**100)]))
    step = st.sampled_from([None, None, 1, 2, 3, -1, -2, -3, 0, 2**62, -(2**62), 2**100])
    # Now and then a member that is no integer: the interpreter refuses it.
    bad = st.sampled_from(["a", 1.5])
    return st.one_of(st.builds(slice, bound, bound, step), st.builds(slice, bound, bad, step),
                     st.builds(slice, bad, bound, step))


@functools.cache
def key_item(n):
    return st.one_of(position(n), slices(n), slices(n), st.sampled_from([None, 1.5]))


@functools.cache
def matrix_keys(nrows, ncols):
    pair = st.tuples(key_item(nrows), key_item(ncols))
    return st.one_of(pair, pair, pair, pair.map(list), st.tuples(key_item(nrows)),
                     st.tuples(key_item(nrows), key_item(ncols), key_item(ncols)), position(nrows))


write_values = st.one_of(values, values, st.integers(-(2**53), 2**53), st.sampled_from([None, "x", [1.0]]))


def normal(result):
    """A result as comparable data, floats by every bit: a read only moves them."""
    if isinstance(result, float):
        return raw([result])
    if isinstance(result, vorn.Vector):
        return ("vector", element_bytes(result))
    if isinstance(result, vorn.Matrix):
        return ("matrix", result.shape, element_bytes(result))
    if result[0] == "vector":
        return ("vector", raw(result[1]))
    return ("matrix", result[1], raw(result[2]))


def outcome(action):
    """What an action did: its normalised result, or its error and message."""
    try:
        return normal(action())
    except Unmatched:
        return "no overload"
    except TypeError as error:
        if "incompatible function arguments" in str(error):
            return "no overload"
        return (TypeError, str(error))
    except (IndexError, ValueError) as error:
        return (type(error), str(error))


def filled_matrix(nrows, ncols):
    flat = [at(i, j) for i in range(nrows if ncols else 0) for j in range(ncols)]
    return matrix(nrows, ncols), MatrixModel(nrows, ncols, flat)


@given(st.data(), SHAPES)
def test_matrix_reads_follow_the_model(data, shape):
    m, model = filled_matrix(*shape)
    key = data.draw(matrix_keys(*shape), label="key")
    assert outcome(lambda: m[key]) == outcome(lambda: model.read(key))
    assert elements(m) == model.flat


@given(st.data(), SHAPES)
def test_matrix_writes_follow_the_model(data, shape):
    m, model = filled_matrix(*shape)
    for _ in range(data.draw(st.integers(1, 3), label="writes")):
        key = data.draw(matrix_keys(*shape), label="key")
        value = data.draw(write_values, label="value")

        def write():
            m[key] = value

        assert outcome(write) == outcome(lambda: model.write(key, value))
        # A write that failed changed nothing; one that worked changed exactly
        # what the model changed.
        assert element_bytes(m) == raw(model.flat)


@functools.cache
def vector_keys(n):
    return st.one_of(position(n), slices(n), st.sampled_from([None, 1.5, (0, 0), [0]]))


@given(st.data(), small)
def test_vector_reads_follow_the_model(data, size):
    values_ = [0.5 + k for k in range(size)]
    v, model = vector(values_), VectorModel(values_)
    key = data.draw(vector_keys(size), label="key")
    assert outcome(lambda: v[key]) == outcome(lambda: model.read(key))
    assert elements(v) == values_


@given(st.data(), small)
def test_vector_writes_follow_the_model(data, size):
    values_ = [0.5 + k for k in range(size)]
    v, model = vector(values_), VectorModel(values_)
    for _ in range(data.draw(st.integers(1, 3), label="writes")):
        key = data.draw(vector_keys(size), label="key")
        value = data.draw(write_values, label="value")

        def write():
            v[key] = value

        assert outcome(write) == outcome(lambda: model.write(key, value))
        assert element_bytes(v) == raw(model.values)


# ---------------------------------------------------------------------------
# Pickling

# Every bit pattern, NaN payloads and signalling NaNs included: a copy moves
# bytes and must not touch them.
raw_doubles = st.integers(0, 2**64 - 1).map(lambda b: struct.unpack("<d", b.to_bytes(8, "little"))[0])



@given(st.data(), small, small)
def test_pickle_round_trips(data, nrows, ncols):
    flat = data.draw(st.lists(raw_doubles, min_size=nrows * ncols, max_size=nrows * ncols))
    m, v = matrix(nrows, ncols, lambda i, j: flat[i * ncols + j]), vector(flat)
    for round_trip in ROUND_TRIPS.values():
        m2, v2 = round_trip(m), round_trip(v)
        assert type(m2) is vorn.Matrix and m2 is not m and m2.shape == (nrows, ncols)
        assert element_bytes(m2) == raw(flat)
        assert type(v2) is vorn.Vector and v2 is not v
        assert element_bytes(v2) == raw(flat)
