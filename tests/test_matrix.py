import random
import pickle
import re
import sys
from fractions import Fraction

import pytest

from helpers import at, elements, matrix, rows_of
from reference import COL_ERROR, ROW_ERROR, MatrixModel
from vorn import Matrix, Vector

STEP_ERROR = "slice step cannot be zero"
SLICE_ITEM_ERROR = "slice indices must be integers or None or have an __index__ method"


class IndexOnly:
    """An int-like object that is not an int: it only offers __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"IndexOnly({self.value})"


def Model(rows, cols):
    """The rules as plain Python over the elements that matrix() writes."""
    return MatrixModel(rows, cols, [at(i, j) for i in range(rows) for j in range(cols)])


def contents(result):
    if isinstance(result, Vector):
        return ("vector", elements(result))
    if isinstance(result, Matrix):
        return ("matrix", result.shape, elements(result))
    assert type(result) is float
    return result


def outcome(action):
    """What an action did, as a comparable value: its result or its error."""
    try:
        result = action()
    except (IndexError, ValueError, TypeError) as error:
        return (type(error), str(error))
    return result


def random_part(rng, n):
    if rng.random() < 0.4:
        # Near the valid range on both sides, now and then the ends of 32 bits.
        return rng.randint(-n - 2, n + 1) if rng.random() < 0.9 else rng.choice([-2**31, 2**31 - 1])

    def bound():
        return None if rng.random() < 0.25 else rng.randint(-n - 3, n + 3)

    return slice(bound(), bound(), rng.choice([None, None, 1, 2, 3, -1, -2, -3, 0]))


def random_keys(rng, rows, cols, count=300):
    keys = []
    for _ in range(count):
        key = (random_part(rng, rows), random_part(rng, cols))
        keys.append(list(key) if rng.random() < 0.2 else key)
    return keys


# Random keys are run on every shape; the odd sizes give negative steps and
# clamping something to bite on, the empty ones check that nothing is touched.
SHAPES = [(0, 0), (0, 3), (3, 0), (1, 1), (2, 3), (4, 5), (6, 2), (9, 7)]


@pytest.mark.parametrize(("rows", "cols"), SHAPES)
def test_reads_follow_the_model(rows, cols):
    rng = random.Random(f"read {rows}x{cols}")
    m, model = matrix(rows, cols), Model(rows, cols)
    for key in random_keys(rng, rows, cols):
        assert outcome(lambda: contents(m[key])) == outcome(lambda: model.read(key)), key
        assert rows_of(m) == model.rows, key


@pytest.mark.parametrize(("rows", "cols"), SHAPES)
def test_writes_follow_the_model(rows, cols):
    rng = random.Random(f"write {rows}x{cols}")
    m, model = matrix(rows, cols), Model(rows, cols)
    for k, key in enumerate(random_keys(rng, rows, cols)):
        value = -1.25 - k

        def write():
            m[key] = value

        assert outcome(write) == outcome(lambda: model.write(key, value)), key
        assert rows_of(m) == model.rows, key


def test_random_keys_reach_every_outcome():
    # Guards the generator: the model tests mean little unless it produces
    # each error and each form of result.
    def kind(result):
        if isinstance(result, float):
            return float
        return result[1] if result[0] is IndexError else result[0]

    model = Model(4, 5)
    seen = {kind(outcome(lambda: model.read(key))) for key in random_keys(random.Random(1), 4, 5)}
    assert seen == {float, "vector", "matrix", ROW_ERROR, COL_ERROR, ValueError}


S = slice

# On a 5 x 5 matrix: key -> the (row, col) positions read, in order. These and
# the tables below are written out by hand so that the model is not the only
# statement of the rules.
ROW_COL_READS = [
    ((0, S(None, None, 2)), [(0, 0), (0, 2), (0, 4)]),
    ((0, S(None, None, -1)), [(0, 4), (0, 3), (0, 2), (0, 1), (0, 0)]),
    ((-1, S(-2, None)), [(4, 3), (4, 4)]),
    ((0, S(3, 1)), []),
    ((0, S(2, 2)), []),
    ((0, S(7, 9)), []),
    ((S(None, None, 2), 0), [(0, 0), (2, 0), (4, 0)]),
    ((S(None, None, -2), -1), [(4, 4), (2, 4), (0, 4)]),
    ((S(4, 0, -1), 1), [(4, 1), (3, 1), (2, 1), (1, 1)]),
    ((S(1, 4, -1), 1), []),
]

# On a 5 x 5 matrix: key -> the row range and the column range of the block.
BLOCK_READS = [
    ((S(None), S(None)), (0, 5), (0, 5)),
    ((S(1, 3), S(1, 4)), (1, 3), (1, 4)),
    ((S(0, 3, 2), S(None)), (0, 3), (0, 5)),
    ((S(1, 1), S(None)), (1, 1), (0, 5)),
    ((S(3, 1), S(None)), (3, 3), (0, 5)),
    ((S(None), S(4, 0)), (0, 5), (4, 4)),
    ((S(None, None, -1), S(None)), (4, 4), (0, 5)),
    ((S(-10, 3, -1), S(None)), (0, 3), (0, 5)),
    ((S(1, 4, -1), S(0, 2)), (1, 4), (0, 2)),
    ((S(-7, 2), S(3, 99)), (0, 2), (3, 5)),
    ((S(7, 9), S(None)), (5, 5), (0, 5)),
    ([S(2, None), S(None, 1)], (2, 5), (0, 1)),
]


@pytest.mark.parametrize(("key", "positions"), ROW_COL_READS)
def test_row_and_column_reads(key, positions):
    m = matrix(5, 5)
    v = m[key]
    assert type(v) is Vector
    assert [v[k] for k in range(len(v))] == [at(i, j) for i, j in positions]


@pytest.mark.parametrize(("key", "row_range", "col_range"), BLOCK_READS)
def test_block_reads_use_start_and_stop_only(key, row_range, col_range):
    m = matrix(5, 5)
    block = m[key]
    assert type(block) is Matrix
    assert block.shape == (row_range[1] - row_range[0], col_range[1] - col_range[0])
    assert rows_of(block) == [[at(i, j) for j in range(*col_range)] for i in range(*row_range)]


# On a 5 x 5 matrix: key -> every position that a write must change.
WRITES = [
    ((1, S(1, 4)), [(1, 1), (1, 2), (1, 3)]),
    ((S(None), 0), [(i, 0) for i in range(5)]),
    ((S(None), S(None)), [(i, j) for i in range(5) for j in range(5)]),
    ((0, S(2, 2)), []),
    ((0, S(None, None, 2)), [(0, j) for j in range(5)]),
    ((S(0, 5, 2), 4), [(i, 4) for i in range(5)]),
    ((-1, S(-2, None)), [(4, 3), (4, 4)]),
    ((S(None, None, -1), 0), []),
    ((S(3, 1), S(None)), []),
    ((S(-10, 3, -1), S(None)), [(i, j) for i in range(3) for j in range(5)]),
    ((S(1, 4, -1), S(1, 2)), [(1, 1), (2, 1), (3, 1)]),
    ((S(2, 4), S(1, 3)), [(2, 1), (2, 2), (3, 1), (3, 2)]),
    ((-5, -5), [(0, 0)]),
    ([2, 3], [(2, 3)]),
]


@pytest.mark.parametrize(("key", "positions"), WRITES)
def test_writes_change_exactly_their_elements(key, positions):
    m = matrix(5, 5)
    m[key] = -2.0
    expected = [[-2.0 if (i, j) in positions else at(i, j) for j in range(5)] for i in range(5)]
    assert rows_of(m) == expected


# On a 2 x 3 matrix. Integers are checked before slices are resolved and the
# row before the column, so a key with several faults reports the first one.
BAD_KEYS = [
    ((-3, 0), IndexError, ROW_ERROR),
    ((2, 0), IndexError, ROW_ERROR),
    ((0, 3), IndexError, COL_ERROR),
    ((0, -4), IndexError, COL_ERROR),
    ((5, 9), IndexError, ROW_ERROR),
    ((-2**31, 0), IndexError, ROW_ERROR),
    ((0, 2**31 - 1), IndexError, COL_ERROR),
    ((2, S(None)), IndexError, ROW_ERROR),
    ((S(None), 3), IndexError, COL_ERROR),
    ((5, S(None, None, 0)), IndexError, ROW_ERROR),
    ((S(None, None, 0), 3), IndexError, COL_ERROR),
    ((S("a", None), -9), IndexError, COL_ERROR),
    ((0, S(None, None, 0)), ValueError, STEP_ERROR),
    ((S(None, None, 0), 0), ValueError, STEP_ERROR),
    ((S("a", None), 0), TypeError, SLICE_ITEM_ERROR),
    ((0, S(None, 1.5)), TypeError, SLICE_ITEM_ERROR),
    ((S(None, None, 0), S("a", None)), ValueError, STEP_ERROR),
    ((S("a", None), S(None, None, 0)), TypeError, SLICE_ITEM_ERROR),
]


def read(m, key):
    return m[key]


def write(m, key):
    m[key] = -7.0


@pytest.mark.parametrize("access", [read, write])
@pytest.mark.parametrize(("key", "error", "message"), BAD_KEYS)
def test_bad_keys_raise_and_change_nothing(access, key, error, message):
    m = matrix(2, 3)
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        access(m, key)
    assert rows_of(m) == Model(2, 3).rows


# Keys that match no overload: the binding layer lists the signatures.
UNMATCHED_KEYS = [
    (1, 2.0),
    1,
    (1,),
    (1, 2, 0),
    (2**31, 0),
    (0, -2**31 - 1),
    (S(None), 2.0),
    (None, 0),
    None,
]


@pytest.mark.parametrize("access", [read, write])
@pytest.mark.parametrize("key", UNMATCHED_KEYS)
def test_keys_of_other_types_are_type_errors(access, key):
    m = matrix(2, 3)
    with pytest.raises(TypeError, match=r"incompatible function arguments(.|\n)*\[int, int\]"):
        access(m, key)
    assert rows_of(m) == Model(2, 3).rows


@pytest.mark.parametrize("value", ["x", None, [1.0]])
def test_values_that_are_not_numbers_are_type_errors(value):
    m = matrix(2, 3)
    for key in [(0, 0), (0, S(None)), (S(None), 0), (S(None), S(None))]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            m[key] = value
    assert rows_of(m) == Model(2, 3).rows


# A value converts to float: an int, or anything with __float__.
VALUES = [(7, 7.0), (-3, -3.0), (Fraction(1, 4), 0.25)]


@pytest.mark.parametrize(("value", "stored"), VALUES)
def test_values_are_stored_as_floats(value, stored):
    m = matrix(2, 3)
    m[0, 0] = value
    m[1, :] = value
    assert type(m[0, 0]) is float
    assert [m[0, 0], m[1, 0], m[1, 2]] == [stored] * 3


def test_list_keys_and_index_like_objects():
    m = matrix(3, 4)
    assert m[[1, 2]] == at(1, 2)
    assert m[IndexOnly(1), IndexOnly(-1)] == at(1, 3)
    v = m[IndexOnly(2), S(IndexOnly(1), IndexOnly(3))]
    assert [v[0], v[1]] == [at(2, 1), at(2, 2)]
    m[IndexOnly(0), IndexOnly(0)] = 9.0
    assert m[0, 0] == 9.0
    with pytest.raises(IndexError, match=f"^{ROW_ERROR}$"):
        m[IndexOnly(3), 0]


def test_read_results_are_independent_copies():
    m = matrix(3, 5)
    row, col, block = m[1, :], m[:, 2], m[0:2, 1:4]
    row[0] = col[0] = -1.0
    block[0, 0] = -1.0
    assert rows_of(m) == Model(3, 5).rows
    m[:, :] = 0.25
    assert [row[k] for k in range(5)] == [-1.0] + [at(1, j) for j in range(1, 5)]
    assert [col[k] for k in range(3)] == [-1.0, at(1, 2), at(2, 2)]
    assert rows_of(block) == [[-1.0, at(0, 2), at(0, 3)], [at(1, 1), at(1, 2), at(1, 3)]]


@pytest.mark.parametrize(("rows", "cols"), SHAPES)
def test_shape(rows, cols):
    m = Matrix(rows, cols)
    assert m.shape == (rows, cols) and type(m.shape) is tuple
    assert (m.nrows, m.ncols) == (rows, cols)
    assert type(m.nrows) is int and type(m.ncols) is int


# As for bytes, array.array and NumPy arrays, which memory accounting (Dask's
# sizeof, pympler) relies on: the elements count, 8 bytes each.
@pytest.mark.parametrize(("rows", "cols"), [(0, 5), (5, 0), (1, 1), (2, 3), (1000, 1000)])
def test_getsizeof_counts_the_elements(rows, cols):
    empty = sys.getsizeof(Matrix(0, 0))
    assert empty > object.__sizeof__(Matrix(0, 0))
    assert sys.getsizeof(Matrix(rows, cols)) == empty + 8 * rows * cols


def test_getsizeof_of_slices_counts_their_own_elements():
    # Reads through slices are copies, each owning its elements.
    m = matrix(4, 6)
    assert sys.getsizeof(m[1, :]) == sys.getsizeof(Vector(6))
    assert sys.getsizeof(m[:, 2]) == sys.getsizeof(Vector(4))
    assert sys.getsizeof(m[1:3, 2:5]) == sys.getsizeof(Matrix(2, 3))


@pytest.mark.parametrize("name", ["shape", "nrows", "ncols"])
def test_shape_properties_are_read_only(name):
    m = Matrix(2, 3)
    with pytest.raises(AttributeError):
        setattr(m, name, 4)
    with pytest.raises(AttributeError):
        delattr(m, name)
    assert m.shape == (2, 3)


def test_construction_by_keyword_and_index():
    assert Matrix(rows=2, cols=3).shape == (2, 3)
    assert Matrix(cols=3, rows=2).shape == (2, 3)
    assert Matrix(IndexOnly(4), IndexOnly(1)).shape == (4, 1)


@pytest.mark.parametrize(
    "args", [(2,), (), (-1, 3), (3, -1), (2.0, 3), (3, 2.0), ("2", 3), (2**64, 1), (1, 2, 3)]
)
def test_construction_rejects_other_arguments(args):
    with pytest.raises(TypeError, match=r"incompatible constructor arguments(.|\n)*rows: int, cols: int"):
        Matrix(*args)


# Each of these byte counts overflows 64 bits; it must fail rather than wrap
# around to a small array.
OVERFLOWING_SIZES = [(2**62, 4), (2**32, 2**32), (2**61, 1), (1, 2**61), (2**64 - 1, 2**64 - 1)]


# Shapes reach Python as signed sizes, so a dimension beyond 2**63 - 1 is
# refused like an impossible allocation even when the matrix has no elements.
UNSIGNED_ONLY_SIZES = [(2**63, 0), (0, 2**63), (2**64 - 1, 0), (0, 2**64 - 1)]


@pytest.mark.parametrize(("rows", "cols"), OVERFLOWING_SIZES + UNSIGNED_ONLY_SIZES)
def test_overflowing_size_is_a_memory_error(rows, cols):
    with pytest.raises(MemoryError):
        Matrix(rows, cols)


INF = float("inf")

# (rows, cols, elements row by row, text)
TEXTS = [
    (0, 0, [], ""),
    (0, 5, [], ""),
    (3, 0, [], "\n \n \n "),
    (1, 1, [2.5], "2.5, \n "),
    (2, 2, [1.0, 2.0, 3.0, 0.5], "1, 2, \n 3, 0.5, \n "),
    (1, 3, [1 / 3, 1e7, 0.5], "0.333333, 1e+07, 0.5, \n "),
    (2, 3, [-0.0, INF, -INF, 1e-5, 123456789.0, -2.0], "-0, inf, -inf, \n 1e-05, 1.23457e+08, -2, \n "),
]


@pytest.mark.parametrize(("rows", "cols", "elements", "text"), TEXTS)
def test_text(rows, cols, elements, text):
    assert str(matrix(rows, cols, lambda i, j: elements[i * cols + j])) == text


def test_text_uses_six_significant_digits():
    rng = random.Random(7)
    rows = [[rng.uniform(-1, 1) * 10.0 ** rng.randint(-12, 12) for _ in range(5)] for _ in range(6)]
    assert str(matrix(6, 5, lambda i, j: rows[i][j])) == "".join("".join("%g, " % x for x in row) + "\n " for row in rows)


PROPERTY_DOCS = [
    ("shape", "Get matrix shape as tuple[rows, cols]"),
    ("nrows", "Return the number of rows of the matrix"),
    ("ncols", "Return the number of cols of the matrix"),
]


@pytest.mark.parametrize(("name", "doc"), PROPERTY_DOCS)
def test_property_docstrings(name, doc):
    assert getattr(Matrix, name).__doc__ == doc


def test_constructor_docstring():
    lines = Matrix.__init__.__doc__.splitlines()
    assert "__init__(self: vorn.Matrix, rows: int, cols: int) -> None" in lines
    assert "Create a matrix of given size" in lines


KEY_TYPES = ["[int, int]", "[int, slice]", "[slice, int]", "[slice, slice]"]


def overloads(method):
    # pybind11 spells the key type "Tuple[...]" or "tuple[...]" depending on its
    # version; the order of the overloads is what counts.
    pattern = rf"^\d+\. {method.__name__}\(self: vorn\.Matrix, arg0: [Tt]uple(\[[a-z, ]+\])(.*)$"
    return [m.groups() for m in re.finditer(pattern, method.__doc__, re.MULTILINE)]


def test_getitem_overload_order():
    results = ["float", "vorn.Vector", "vorn.Vector", "vorn.Matrix"]
    assert overloads(Matrix.__getitem__) == [(k, f") -> {r}") for k, r in zip(KEY_TYPES, results)]


def test_setitem_overload_order():
    assert overloads(Matrix.__setitem__) == [(k, ", arg1: float) -> None") for k in KEY_TYPES]


class IntSubclass(int):
    """An int, but not of type int."""

    def __repr__(self):
        return f"IntSubclass({int(self)})"


# Keys and values that `M[key]` may handle without the general overload
# dispatch, next to ones that must still reach it.
ELEMENT_KEYS = [(1, 2), (-1, -3), (2, 0), (0, 3), (5, 9), (-3, 0), (2**31, 0), (0, -(2**31) - 1),
                (True, 1), (IntSubclass(1), 2), (IndexOnly(1), 2), [1, 2], (1,), (1, 2, 3), (1.0, 2)]
ELEMENT_VALUES = [2.5, -0.0, 7, True, 2**1100, "x", float("nan")]


def result_of(action):
    try:
        return ("value", action())
    except TypeError:
        # The overloads' TypeError quotes the object's address; the type is the point.
        return (TypeError, None)
    except Exception as error:  # the exception itself is what is compared
        return (type(error), str(error))


@pytest.mark.parametrize("key", ELEMENT_KEYS, ids=repr)
def test_subscript_matches_the_registered_overloads(key):
    m = matrix(2, 3, lambda i, j: 10.0 * i + j)
    assert result_of(lambda: m[key]) == result_of(lambda: m.__getitem__(key))
    for value in ELEMENT_VALUES:
        fast, slow = Matrix(2, 3), Matrix(2, 3)
        fast[:, :] = slow[:, :] = 0.0

        def assign():
            fast[key] = value

        a, b = result_of(assign), result_of(lambda: slow.__setitem__(key, value))
        assert a == b, (key, value)
        assert pickle.dumps(fast) == pickle.dumps(slow)


class SubMatrix(Matrix):
    pass


def counting(cls, rows, cols, start):
    return matrix(rows, cols, lambda i, j: start + 0.1 * (cols * i + j), cls)


# Pairs that `A + B` may add without the general overload dispatch, next to
# ones that must still reach it: other shapes, subclasses, other types.
ADDENDS = {
    "same shape": lambda: (counting(Matrix, 2, 3, 1.0), counting(Matrix, 2, 3, -0.3)),
    "empty": lambda: (Matrix(0, 4), Matrix(0, 4)),
    "subclasses": lambda: (counting(SubMatrix, 2, 2, 1.0), counting(SubMatrix, 2, 2, 5.0)),
    "one subclass": lambda: (counting(Matrix, 2, 2, 1.0), counting(SubMatrix, 2, 2, 5.0)),
    "other shape": lambda: (counting(Matrix, 2, 3, 1.0), counting(Matrix, 3, 2, 1.0)),
    "transposed shape": lambda: (Matrix(0, 3), Matrix(3, 0)),
    "uninitialised": lambda: (Matrix.__new__(Matrix), Matrix(0, 0)),
    "vector": lambda: (counting(Matrix, 2, 2, 1.0), Vector(4)),
    "float": lambda: (counting(Matrix, 2, 2, 1.0), 1.0),
    "float first": lambda: (1.0, counting(Matrix, 2, 2, 1.0)),
}


@pytest.mark.parametrize("pair", ADDENDS.values(), ids=ADDENDS.keys())
def test_addition_matches_the_registered_overloads(pair):
    a, b = pair()

    def generic():
        outcome = a.__add__(b) if isinstance(a, Matrix) else NotImplemented
        if outcome is NotImplemented:
            raise TypeError
        return outcome

    fast, slow = result_of(lambda: a + b), result_of(generic)
    if fast[0] == "value":
        assert type(fast[1]) is Matrix
        fast, slow = fast[1].__getstate__(), slow[1].__getstate__()
    assert fast == slow


# Receivers that `A.T()` may transpose without the general overload dispatch,
# next to ones that only reach it through the class: each must give what
# the registered signature promises, a new plain Matrix or its TypeError.
TRANSPOSED = {
    "matrix": lambda: counting(Matrix, 2, 3, 1.0),
    "subclass": lambda: counting(SubMatrix, 3, 2, 5.0),
    "empty": lambda: Matrix(0, 4),
    "uninitialised": lambda: Matrix.__new__(Matrix),
}


@pytest.mark.parametrize("receiver", TRANSPOSED.values(), ids=TRANSPOSED.keys())
def test_transpose_gives_a_new_plain_matrix_of_the_swapped_elements(receiver):
    a = receiver()
    t = a.T()
    assert type(t) is Matrix and t is not a
    assert t.shape == (a.shape[1], a.shape[0])
    rows, cols = a.shape
    assert rows_of(t) == [[a[i, j] for i in range(rows)] for j in range(cols)]


@pytest.mark.parametrize("receiver", [5, None, Vector(2), [[1.0]]], ids=repr)
def test_transpose_of_anything_else_is_the_signatures_type_error(receiver):
    with pytest.raises(TypeError, match=r"(?s)^T\(\): incompatible function arguments.*\(self: vorn\.Matrix\)"):
        Matrix.T(receiver)


def test_transpose_keeps_its_name_and_signature():
    assert Matrix.T.__name__ == "T"
    assert Matrix.T.__module__ == "vorn"
    assert Matrix.T.__doc__ == "T(self: vorn.Matrix) -> vorn.Matrix\n\nReturn the transpose of the matrix\n"


# A matrix with no elements may still have 2**62 rows or columns; nothing may
# walk them one by one (that would never finish) or allocate for them.
@pytest.mark.parametrize("shape", [(2**62, 0), (0, 2**62), (2**31 + 5, 0)], ids=str)
def test_huge_empty_shapes_are_handled_at_once(shape):
    m = Matrix(*shape)
    rows, cols = shape
    m[:, :] = 1.0
    assert m[:, :].shape == shape
    assert m.T().shape == (cols, rows) and m.T().T().shape == shape
    assert (m + m).shape == shape and (2 * m).shape == shape
    assert (m * Matrix(cols, 0)).shape == (rows, 0)
    assert pickle.loads(pickle.dumps(m)).shape == shape
