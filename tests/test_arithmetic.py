"""Matrix arithmetic, compared bit for bit with plain Python.

Python floats are binary64 and round every multiplication and addition on its
own, so a loop that adds in the same order as the library gives the exact bits
the library must produce. Every result is checked once outside and once inside
``with ParallelComputing():``: how the rows are spread over threads must not
change a single bit.
"""

import functools
import math
import random
import re
import types

import pytest

import vorn
from helpers import (
    assert_matrix_bits,
    assert_matrix_raw,
    assert_vector_bits,
    assert_vector_raw,
    bits,
    dense_of,
    matrix,
    matrix_from,
    vector,
)
from reference import (
    Dense,
    inverse,
    matrix_sum,
    matrix_vector,
    product,
    scalar_multiple,
    span,
    transpose,
)


@pytest.fixture(params=["serial", "parallel"])
def workers(request):
    if request.param == "parallel":
        with vorn.ParallelComputing():
            yield request.param
    else:
        yield request.param


# ---------------------------------------------------------------------------
# Operands

# Infinities, NaN, values whose products overflow or underflow and exact
# zeros of both signs, in a few cases next to the ordinary ones.
EXTREME_VALUES = [math.inf, -math.inf, math.nan, 1e308, -1e308, 5e-324, 1e-300, 0.0, -0.0, 1.0]


def random_value(rng, kind):
    if kind == "extreme":
        return rng.choice(EXTREME_VALUES)
    r = rng.random()
    if r < 0.08:
        return 0.0
    if r < 0.16:
        return -0.0
    # Values in (-1, 1) make nearly every product and sum round.
    return rng.uniform(-1.0, 1.0)


def random_dense(rng, nrows, ncols, kind="uniform"):
    rows = tuple(tuple(random_value(rng, kind) for _ in range(ncols)) for _ in range(nrows))
    return Dense(nrows, ncols, rows)


def random_values(rng, n, kind="uniform"):
    return tuple(random_value(rng, kind) for _ in range(n))


_shapes = random.Random(20250611)

# Empty and single shapes, both extremes, and random ones up to 70.
SHAPES = [(0, 0), (0, 7), (7, 0), (1, 1), (1, 70), (70, 1), (70, 70)] + [
    (_shapes.randint(0, 70), _shapes.randint(0, 70)) for _ in range(8)
]

# (rows of A, inner size, cols of B). The plain-Python product at 70^3 costs
# a fraction of a second, so only one case is that large.
PRODUCT_SHAPES = (
    [(0, 0, 0), (0, 5, 3), (3, 0, 4), (4, 3, 0), (1, 1, 1), (70, 70, 70)]
    + [(_shapes.randint(0, 70), _shapes.randint(0, 70), _shapes.randint(0, 70)) for _ in range(5)]
    # Long sums, many rows, wide rows: where a product computed in blocks would
    # carry partial sums across block boundaries.
    + [(2, 300, 3), (100, 2, 5), (1, 2, 2100)]
)

# (size, kind): "sparse" matrices are half zeros, which forces row exchanges
# and now and then makes one singular; "extreme" ones hold a few infinities,
# NaNs and tiny or huge values; "lower" ones are lower triangular with pivots
# of both signs, so zeros of both signs live above the diagonal of the inverse
# through every step, across the 128-column panels the inverse works in.
INVERSE_CASES = (
    [(n, "uniform") for n in (0, 1, 2, 3, 5, 8, 21, 40, 70)]
    + [(n, "sparse") for n in (2, 3, 4, 5, 6, 8, 12, 30)]
    + [(n, "extreme") for n in (2, 3, 4, 6, 9)]
    + [(n, "lower") for n in (5, 130)]
)


def shape_id(shape):
    return "x".join(map(str, shape))


# ---------------------------------------------------------------------------
# The plain-Python reference: one cached case per shape, so the serial and the
# parallel run share the work.


@functools.cache
def sum_case(nrows, ncols, kind):
    rng = random.Random(f"sum {nrows} {ncols} {kind}")
    a, b = random_dense(rng, nrows, ncols, kind), random_dense(rng, nrows, ncols, kind)
    return a, b, matrix_sum(a, b)


@functools.cache
def scale_case(nrows, ncols, kind):
    rng = random.Random(f"scale {nrows} {ncols} {kind}")
    a = random_dense(rng, nrows, ncols, kind)
    s = random_value(rng, kind)
    return a, s, scalar_multiple(s, a)


@functools.cache
def product_case(nrows, inner, ncols, kind):
    rng = random.Random(f"product {nrows} {inner} {ncols} {kind}")
    a, b = random_dense(rng, nrows, inner, kind), random_dense(rng, inner, ncols, kind)
    return a, b, product(a, b)


@functools.cache
def transpose_case(nrows, ncols):
    a = random_dense(random.Random(f"transpose {nrows} {ncols}"), nrows, ncols)
    return a, transpose(a)


@functools.cache
def matrix_vector_case(nrows, ncols, kind):
    rng = random.Random(f"matrix-vector {nrows} {ncols} {kind}")
    a, v = random_dense(rng, nrows, ncols, kind), random_values(rng, ncols, kind)
    return a, v, matrix_vector(a, v)


def inverse_value(rng, kind, n, i, j):
    if kind == "sparse":
        return rng.choice([0.0, rng.uniform(-1, 1)])
    if kind == "extreme":
        return rng.choice(EXTREME_VALUES) if rng.random() < 0.15 else random_value(rng, "uniform")
    if kind == "lower":
        # Sparse, so that the inverse keeps zeros below the diagonal too; the
        # last pivot is negative, so at least the last row's zeros end as -0.0.
        if i == j:
            return -rng.uniform(0.5, 2) if i == n - 1 else rng.choice([-1, 1]) * rng.uniform(0.5, 2)
        return rng.choice([0.0, -0.0]) if j > i else rng.choice([0.0, -0.0, 0.0, rng.uniform(-1, 1)])
    return random_value(rng, kind)


@functools.cache
def inverse_case(n, kind):
    rng = random.Random(f"inverse {n} {kind}")
    a = Dense(n, n, tuple(tuple(inverse_value(rng, kind, n, i, j) for j in range(n)) for i in range(n)))
    return a, inverse(a)


# ---------------------------------------------------------------------------
# Results against the reference

SUM_CASES = [(*shape, "uniform") for shape in SHAPES] + [(9, 11, "extreme")]


@pytest.mark.parametrize(("nrows", "ncols", "kind"), SUM_CASES, ids=lambda p: str(p))
def test_sum_matches_reference(workers, nrows, ncols, kind):
    a, b, expected = sum_case(nrows, ncols, kind)
    ma, mb = matrix_from(a), matrix_from(b)
    assert_matrix_bits(ma + mb, expected)
    assert_matrix_raw(ma, a)
    assert_matrix_raw(mb, b)


@pytest.mark.parametrize(("nrows", "ncols", "kind"), SUM_CASES, ids=lambda p: str(p))
def test_scalar_multiple_matches_reference(workers, nrows, ncols, kind):
    a, s, expected = scale_case(nrows, ncols, kind)
    ma = matrix_from(a)
    assert_matrix_bits(ma * s, expected)
    assert_matrix_bits(s * ma, expected)
    assert_matrix_raw(ma, a)


@pytest.mark.parametrize("s", [-1.0, 0.0, -0.0, 0.1, 1e300, math.inf])
def test_scalar_multiple_by_extreme_scalars(workers, s):
    a = random_dense(random.Random(17), 6, 5)
    expected = scalar_multiple(s, a)
    assert_matrix_bits(matrix_from(a) * s, expected)
    assert_matrix_bits(s * matrix_from(a), expected)


@pytest.mark.parametrize(
    ("nrows", "inner", "ncols", "kind"),
    [(*shape, "uniform") for shape in PRODUCT_SHAPES] + [(8, 7, 9, "extreme")],
    ids=lambda p: str(p),
)
def test_product_matches_reference(workers, nrows, inner, ncols, kind):
    a, b, expected = product_case(nrows, inner, ncols, kind)
    ma, mb = matrix_from(a), matrix_from(b)
    assert_matrix_bits(ma * mb, expected)
    assert_matrix_raw(ma, a)
    assert_matrix_raw(mb, b)


@pytest.mark.parametrize("shape", SHAPES, ids=shape_id)
def test_transpose_matches_reference(workers, shape):
    a, expected = transpose_case(*shape)
    ma = matrix_from(a)
    assert_matrix_raw(ma.T(), expected)
    assert_matrix_raw(ma, a)


def block_keys(nrows, ncols):
    rng = random.Random(f"block {nrows} {ncols}")
    r0, r1 = sorted(rng.randint(0, nrows) for _ in range(2))
    c0, c1 = sorted(rng.randint(0, ncols) for _ in range(2))
    return [
        (slice(r0, r1), slice(c0, c1)),
        (slice(None), slice(None)),
        (slice(-3, None), slice(1, -1)),
        (slice(r0, r0), slice(None)),
        # A block read spans the range from start to stop; steps are not applied.
        (slice(None, None, 2), slice(c0, None, 3)),
    ]


@pytest.mark.parametrize("shape", SHAPES, ids=shape_id)
def test_block_copy_matches_reference(workers, shape):
    nrows, ncols = shape
    a = random_dense(random.Random(f"block values {shape}"), nrows, ncols)
    ma = matrix_from(a)
    for rs, cs in block_keys(nrows, ncols):
        (r0, r1), (c0, c1) = span(rs, nrows), span(cs, ncols)
        assert_matrix_raw(ma[rs, cs], Dense(r1 - r0, c1 - c0, tuple(row[c0:c1] for row in a.rows[r0:r1])))
    assert_matrix_raw(ma, a)


@pytest.mark.parametrize(
    ("nrows", "ncols", "kind"),
    [(*shape, "uniform") for shape in SHAPES] + [(9, 11, "extreme")],
    ids=lambda p: str(p),
)
def test_matrix_vector_product_matches_reference(workers, nrows, ncols, kind):
    a, v, expected = matrix_vector_case(nrows, ncols, kind)
    ma, mv = matrix_from(a), vector(v)
    assert_vector_bits(ma * mv, expected)
    assert_vector_bits(mv * ma, expected)
    assert_matrix_raw(ma, a)
    assert_vector_raw(mv, v)


# Large enough that inside a block the rows are shared out in chunks (of 40
# and of 200 rows), the last of them with rows beyond the groups of eight.
@pytest.mark.parametrize(("nrows", "ncols"), [(203, 190), (1001, 40)])
def test_large_matrix_vector_product_matches_reference(workers, nrows, ncols):
    a, v, expected = matrix_vector_case(nrows, ncols, "extreme")
    assert_vector_bits(matrix_from(a) * vector(v), expected)


@pytest.mark.parametrize(("n", "kind"), INVERSE_CASES, ids=lambda p: str(p))
def test_inverse_matches_reference(workers, n, kind):
    a, expected = inverse_case(n, kind)
    ma = matrix_from(a)
    if expected is None:
        with pytest.raises(ValueError, match="^Matrix is singular$"):
            ma.I()
    else:
        assert_matrix_bits(ma.I(), expected)
    assert_matrix_raw(ma, a)


def test_inverse_cases_include_row_exchanges_and_singular_matrices():
    # Guards the table above: without such cases the exchange and the singular
    # branch would go unchecked against the library.
    def exchanges(a):
        columns = []
        inverse(a, columns)
        return columns

    sparse = [inverse_case(n, kind) for n, kind in INVERSE_CASES if kind == "sparse"]
    assert any(expected is None for _, expected in sparse)
    assert any(expected is not None and exchanges(a) for a, expected in sparse)


def test_inverse_cases_include_specials_and_negative_zeros():
    # Guards the table above: NaN results next to finite ones, and -0.0 in the
    # inverse of a matrix larger than one panel.
    def values(kind, smallest):
        results = [inverse_case(n, k)[1] for n, k in INVERSE_CASES if k == kind and n >= smallest]
        return [x for result in results if result is not None for row in result.rows for x in row]

    extreme = values("extreme", 0)
    assert any(math.isnan(x) for x in extreme)
    assert any(math.isfinite(x) for x in extreme)
    assert any(x == 0.0 and math.copysign(1.0, x) < 0 for x in values("lower", 129))


def random_inverse_input(n, seed):
    # Zeros of both signs, row exchanges and rounded values; no specials, so a
    # difference cannot hide behind a NaN.
    rng = random.Random(seed)
    return matrix(n, n, lambda i, j: rng.choice([0.0, -0.0, rng.uniform(-1, 1), rng.uniform(-1, 1)]))


# Large enough that inside a block each panel's updates are split into column
# chunks that several threads take.
@pytest.mark.parametrize("n", [260, 321])
def test_inverse_is_the_same_inside_and_outside_a_block(n):
    a = random_inverse_input(n, f"inverse in a block {n}")
    outside = a.I()
    with vorn.ParallelComputing():
        inside = [a.I() for _ in range(2)]
    for m in inside:
        assert m.__getstate__() == outside.__getstate__()


# ---------------------------------------------------------------------------
# The inverse's exact values

ZERO, NEG_ZERO = 0.0, -0.0

# Every zero is checked for its sign; the signs follow from the reference.
INVERSE_VALUES = [
    pytest.param([], [], id="empty"),
    pytest.param([[2.0, 0.0], [0.0, 4.0]], [[0.5, ZERO], [ZERO, 0.25]], id="diagonal"),
    pytest.param([[0.0, 1.0], [1.0, 0.0]], [[ZERO, 1.0], [1.0, ZERO]], id="exchange"),
    # -(7 * (1/3)), not -7/3 = -2.3333333333333335: the row is scaled by a reciprocal.
    pytest.param(
        [[3.0, 7.0], [0.0, 1.0]], [[0.3333333333333333, -2.333333333333333], [ZERO, 1.0]], id="reciprocal"
    ),
    pytest.param(
        [[4.0, 7.0], [2.0, 6.0]], [[0.6000000000000001, -0.7000000000000001], [-0.2, 0.4]], id="rounded"
    ),
    # The tiny pivot is used as it is: no exchange towards the larger 1.
    pytest.param([[1e-20, 1.0], [1.0, 1.0]], [[ZERO, 1.0], [1.0, -1e-20]], id="tiny-pivot"),
    pytest.param([[-2.0, -1.0], [0.0, -1.0]], [[-0.5, 0.5], [NEG_ZERO, -1.0]], id="negative-zero"),
]


@pytest.mark.parametrize(("rows", "expected"), INVERSE_VALUES)
def test_inverse_exact_values(workers, rows, expected):
    n = len(rows)
    a = Dense(n, n, tuple(map(tuple, rows)))
    want = Dense(n, n, tuple(map(tuple, expected)))
    assert [list(map(bits, row)) for row in inverse(a).rows] == [list(map(bits, row)) for row in want.rows]
    ma = matrix_from(a)
    assert_matrix_bits(ma.I(), want)
    assert_matrix_raw(ma, a)


@pytest.mark.parametrize(
    "rows",
    [
        pytest.param([[0.0, 0.0], [0.0, 1.0]], id="zero-column"),
        pytest.param([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]], id="pivot-rounds-to-zero"),
        pytest.param([[-0.0]], id="negative-zero"),
    ],
)
def test_singular_matrix_raises_and_stays_unchanged(workers, rows):
    a = Dense(len(rows), len(rows), tuple(map(tuple, rows)))
    ma = matrix_from(a)
    with pytest.raises(ValueError, match="^Matrix is singular$"):
        ma.I()
    assert_matrix_raw(ma, a)


# ---------------------------------------------------------------------------
# Unsuitable shapes: rejected before anything is read


def filled(nrows, ncols):
    return matrix_from(random_dense(random.Random(f"filled {nrows} {ncols}"), nrows, ncols))


def filled_vector(n):
    return vector(random_values(random.Random(f"filled {n}"), n))


SHAPES_DIFFER = "matrix shapes do not match: "
SIZES_DIFFER = "matrix and vector sizes do not match: "
VECTORS_DIFFER = "vector sizes do not match: "

SHAPE_ERRORS = [
    pytest.param(lambda: filled(2, 3) + filled(3, 3), SHAPES_DIFFER + "(2, 3) + (3, 3)", id="sum-rows"),
    pytest.param(lambda: filled(2, 3) + filled(2, 4), SHAPES_DIFFER + "(2, 3) + (2, 4)", id="sum-cols"),
    pytest.param(lambda: filled(3, 2) + filled(2, 3), SHAPES_DIFFER + "(3, 2) + (2, 3)", id="sum-swapped"),
    pytest.param(lambda: filled(0, 3) + filled(3, 0), SHAPES_DIFFER + "(0, 3) + (3, 0)", id="sum-empty"),
    pytest.param(lambda: filled(2, 3) * filled(2, 3), SHAPES_DIFFER + "(2, 3) * (2, 3)", id="product"),
    pytest.param(lambda: filled(2, 0) * filled(1, 2), SHAPES_DIFFER + "(2, 0) * (1, 2)", id="product-empty"),
    pytest.param(lambda: filled(2, 3).__rmul__(filled(2, 3)), SHAPES_DIFFER + "(2, 3) * (2, 3)", id="rmul"),
    pytest.param(lambda: filled(2, 3) * filled_vector(2), SIZES_DIFFER + "(2, 3) * 2", id="mv-short"),
    pytest.param(lambda: filled(2, 3) * filled_vector(4), SIZES_DIFFER + "(2, 3) * 4", id="mv-long"),
    pytest.param(lambda: filled_vector(0) * filled(2, 3), SIZES_DIFFER + "(2, 3) * 0", id="vm-empty"),
    pytest.param(lambda: filled_vector(4) * filled(2, 3), SIZES_DIFFER + "(2, 3) * 4", id="vm-long"),
    pytest.param(lambda: filled_vector(3) + filled_vector(4), VECTORS_DIFFER + "3 and 4", id="vector-sum"),
    pytest.param(lambda: filled_vector(2) + filled_vector(0), VECTORS_DIFFER + "2 and 0", id="vector-sum-empty"),
]


@pytest.mark.parametrize(("operation", "message"), SHAPE_ERRORS)
def test_unsuitable_shapes_raise_value_error(workers, operation, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        operation()


@pytest.mark.parametrize("shape", [(2, 3), (3, 2), (0, 3), (3, 0)], ids=shape_id)
def test_inverse_of_non_square_matrix_raises_value_error(workers, shape):
    a = random_dense(random.Random(1), *shape)
    ma = matrix_from(a)
    message = f"only a square matrix has an inverse, not ({shape[0]}, {shape[1]})"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        ma.I()
    assert_matrix_raw(ma, a)


def test_failed_operations_leave_operands_unchanged():
    a_values = random_dense(random.Random(3), 2, 3)
    b_values = random_dense(random.Random(4), 3, 3)
    a, b, v = matrix_from(a_values), matrix_from(b_values), filled_vector(2)
    v_values = [v[i] for i in range(2)]
    for operation in (lambda: a + b, lambda: b * a, lambda: a * v, lambda: v * a):
        with pytest.raises(ValueError):
            operation()
    assert_matrix_raw(a, a_values)
    assert_matrix_raw(b, b_values)
    assert_vector_raw(v, v_values)


# ---------------------------------------------------------------------------
# Overloads, reflected forms and type errors


def test_reflected_product_keeps_self_on_the_left():
    a, b = filled(2, 3), filled(3, 2)
    reflected = a.__rmul__(b)
    assert reflected.shape == (2, 2)
    assert_matrix_bits(reflected, product(dense_of(a), dense_of(b)))


@pytest.mark.parametrize(
    "expression",
    [pytest.param(lambda a: a * 2, id="a*2"), pytest.param(lambda a: 2 * a, id="2*a"),
     pytest.param(lambda a: 2.0 * a, id="2.0*a")],
)
def test_integer_scalar_equals_float_scalar(expression):
    a = filled(4, 5)
    assert_matrix_bits(expression(a), dense_of(a * 2.0))


def test_vector_times_matrix_equals_matrix_times_vector():
    a, v = filled(4, 3), filled_vector(3)
    right = a * v
    left = v * a
    assert isinstance(left, vorn.Vector)
    assert_vector_bits(left, [right[i] for i in range(len(right))])


@pytest.mark.parametrize(
    "operation",
    [
        pytest.param(lambda a, b, v: a + 1, id="a+1"),
        pytest.param(lambda a, b, v: a + 1.0, id="a+1.0"),
        pytest.param(lambda a, b, v: a + None, id="a+None"),
        pytest.param(lambda a, b, v: a * "x", id="a*str"),
        pytest.param(lambda a, b, v: a * None, id="a*None"),
        pytest.param(lambda a, b, v: a + v, id="a+v"),
        pytest.param(lambda a, b, v: 1 + a, id="1+a"),
        pytest.param(lambda a, b, v: a - b, id="a-b"),
        pytest.param(lambda a, b, v: -a, id="-a"),
        pytest.param(lambda a, b, v: a / 2, id="a/2"),
        pytest.param(lambda a, b, v: a @ b, id="a@b"),
    ],
)
def test_unsupported_operands_raise_type_error(operation):
    a, b, v = filled(2, 2), filled(2, 2), filled_vector(2)
    with pytest.raises(TypeError):
        operation(a, b, v)


@pytest.mark.parametrize(
    ("name", "doc"), [("I", "Return the inverse of the matrix"), ("T", "Return the transpose of the matrix")]
)
def test_inverse_and_transpose_are_documented_methods(name, doc):
    a = filled(2, 2)
    method = getattr(a, name)
    assert isinstance(method, types.MethodType)
    assert method.__self__ is a
    assert getattr(vorn.Matrix, name).__doc__.splitlines()[-1] == doc
    assert isinstance(method(), vorn.Matrix)


def test_result_shapes():
    assert (filled(2, 3) * filled(3, 4)).shape == (2, 4)
    assert filled(2, 3).T().shape == (3, 2)
    assert len(filled(2, 3) * filled_vector(3)) == 2


# Each operation on A (and B) returns a new object that shares nothing with them.
RESULTS = [
    pytest.param(lambda a, b: a + b, id="sum"),
    pytest.param(lambda a, b: a * 3.0, id="scale"),
    pytest.param(lambda a, b: 3.0 * a, id="rscale"),
    pytest.param(lambda a, b: a * b, id="product"),
    pytest.param(lambda a, b: a.__rmul__(b), id="rproduct"),
    pytest.param(lambda a, b: a.T(), id="transpose"),
    pytest.param(lambda a, b: a.I(), id="inverse"),
    pytest.param(lambda a, b: a[:, :], id="block"),
]


@pytest.mark.parametrize("operation", RESULTS)
def test_results_are_independent_of_operands(workers, operation):
    a_values = Dense(2, 2, ((4.0, 7.0), (2.0, 6.0)))
    b_values = Dense(2, 2, ((0.5, -1.0), (1.5, 2.0)))
    a, b = matrix_from(a_values), matrix_from(b_values)
    c = operation(a, b)
    assert c is not a and c is not b
    c_values = dense_of(c)

    c[0, 0] = 99.0
    assert_matrix_raw(a, a_values)
    assert_matrix_raw(b, b_values)
    a[1, 1] = -99.0
    b[1, 1] = -99.0
    c[0, 0] = c_values.rows[0][0]
    assert_matrix_raw(c, c_values)


def test_augmented_addition_binds_a_new_matrix():
    a_values = random_dense(random.Random(5), 3, 4)
    a = matrix_from(a_values)
    b = a
    a += a
    assert a is not b
    assert_matrix_raw(b, a_values)
    assert_matrix_bits(a, matrix_sum(a_values, a_values))
