"""What the module computes, stated in plain Python, for the tests to compare
against.

Python floats are binary64 and round every multiplication and addition on its
own, so a loop that adds in the library's order gives the exact bits the library
must produce. The key models resolve positions and slices by the module's rules
over plain lists, and say which error a key raises and with which message.
"""

import math
import struct
from typing import NamedTuple

# ---------------------------------------------------------------------------
# Arithmetic


class Dense(NamedTuple):
    """A matrix as plain Python floats; the shape is kept for 0 x n."""

    nrows: int
    ncols: int
    rows: tuple


def bits(x):
    # How a computed value is compared (the rule for every test is stated in
    # helpers.py): which NaN an operation passes on is the hardware's choice;
    # every other value must match to the bit, so +0.0 and -0.0 differ.
    return "nan" if math.isnan(x) else struct.pack("<d", x)


def matrix_sum(a, b):
    rows = tuple(tuple(x + y for x, y in zip(ra, rb)) for ra, rb in zip(a.rows, b.rows))
    return Dense(a.nrows, a.ncols, rows)


def scalar_multiple(s, a):
    return Dense(a.nrows, a.ncols, tuple(tuple(s * x for x in row) for row in a.rows))


def transpose(a):
    return Dense(a.ncols, a.nrows, tuple(tuple(row[j] for row in a.rows) for j in range(a.ncols)))


def product(a, b):
    # Each element starts at +0.0 and adds the rounded products in increasing k.
    rows = []
    for ra in a.rows:
        row = []
        for c in range(b.ncols):
            acc = 0.0
            for k in range(a.ncols):
                acc = acc + ra[k] * b.rows[k][c]
            row.append(acc)
        rows.append(tuple(row))
    return Dense(a.nrows, b.ncols, tuple(rows))


def matrix_vector(a, v):
    # From +0.0, adding v[j] * a[i][j] in increasing j: the vector's element is
    # the left factor.
    result = []
    for row in a.rows:
        acc = 0.0
        for j in range(a.ncols):
            acc = acc + v[j] * row[j]
        result.append(acc)
    return tuple(result)


def inverse(a, exchanges=None):
    """Gauss-Jordan as the library runs it: the first nonzero pivot from the
    diagonal down, rows scaled by one reciprocal (R's row, then W's), and every
    other row updated as c * pivot row + row, W before R. Returns None for a
    singular matrix; the columns that needed a row exchange go to exchanges."""
    n = a.nrows
    w = [list(row) for row in a.rows]
    r = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
    for j in range(n):
        k = j
        while k < n and w[k][j] == 0.0:
            k += 1
        if k == n:
            return None
        if k != j:
            if exchanges is not None:
                exchanges.append(j)
            r[j], r[k] = r[k], r[j]
            w[j], w[k] = w[k], w[j]
        f = 1.0 / w[j][j]
        r[j] = [f * x for x in r[j]]
        w[j] = [f * x for x in w[j]]
        for l in range(n):
            if l != j:
                c = -w[l][j]
                w[l] = [c * w[j][x] + w[l][x] for x in range(n)]
                r[l] = [c * r[j][x] + r[l][x] for x in range(n)]
    return Dense(n, n, tuple(map(tuple, r)))


# ---------------------------------------------------------------------------
# Keys

VECTOR_ERROR = "vector index out of range"
ROW_ERROR = "matrix row out of range"
COL_ERROR = "matrix col out of range"

INT32 = range(-(2**31), 2**31)


class Unmatched(Exception):
    """The key or value fits no overload: the binding layer's TypeError, whose
    message starts with "<method>(): incompatible function arguments"."""


def is_position(x):
    # What the binding layer takes as a 32-bit int without conversion: an int
    # (or an object with __index__) in range. A float never is.
    return isinstance(x, int) and x in INT32


def check_value(value):
    if not isinstance(value, (int, float)):
        raise Unmatched


def wrap(i, n, error):
    """A position wraps once (in unbounded arithmetic here, in 64 bits there,
    which agree for every size a dimension can have) and must then lie in 0..n-1."""
    if i < 0:
        i += n
    if not 0 <= i < n:
        raise IndexError(error)
    return i


def span(s, n):
    """A slice used as a range: the resolved start and stop, clamped into 0..n,
    with the step ignored; a stop below the start is an empty range."""
    start, stop, _ = s.indices(n)
    first = min(max(start, 0), n)
    return first, max(first, min(max(stop, 0), n))


class VectorModel:
    """A vector as a list of floats."""

    def __init__(self, values):
        self.values = list(values)

    def read(self, key):
        if not is_position(key):
            raise Unmatched
        return self.values[wrap(key, len(self.values), VECTOR_ERROR)]

    def write(self, key, value):
        if not (is_position(key) or isinstance(key, slice)):
            raise Unmatched
        check_value(value)
        if isinstance(key, slice):
            # Python's own slice assignment: steps apply, negative ones too.
            self.values[key] = [float(value)] * len(range(len(self.values))[key])
        else:
            self.values[wrap(key, len(self.values), VECTOR_ERROR)] = float(value)


class MatrixModel:
    """A matrix as its shape and its elements row by row in one flat list.

    A dimension may be far larger than any list when the other one is 0; the
    model never walks such a dimension.
    """

    def __init__(self, nrows, ncols, flat):
        assert len(flat) == nrows * ncols
        self.shape = (nrows, ncols)
        self.flat = list(flat)

    @property
    def rows(self):
        nrows, ncols = self.shape
        return [self.flat[i * ncols:(i + 1) * ncols] for i in range(nrows)]

    def at(self, i, j):
        return self.flat[i * self.shape[1] + j]

    @staticmethod
    def match(key):
        """The key's two items, if the key fits an overload at all: a sequence
        of two, each a position or a slice."""
        if not isinstance(key, (tuple, list)) or len(key) != 2:
            raise Unmatched
        if not all(is_position(x) or isinstance(x, slice) for x in key):
            raise Unmatched
        return key

    def parts(self, key):
        """The key's items, integers wrapped and checked before any slice is
        resolved (the row before the column); slices are left to the caller."""
        a, b = key
        nrows, ncols = self.shape
        r = wrap(a, nrows, ROW_ERROR) if is_position(a) else None
        c = wrap(b, ncols, COL_ERROR) if is_position(b) else None
        return a, b, r, c

    def block(self, r0, r1, c0, c1):
        if c1 == c0:
            return []
        return [self.at(i, j) for i in range(r0, r1) for j in range(c0, c1)]

    def read(self, key):
        """A float, ("vector", elements) or ("matrix", shape, flat elements)."""
        a, b, r, c = self.parts(self.match(key))
        nrows, ncols = self.shape
        if r is not None and c is not None:
            return self.at(r, c)
        if r is not None:
            # Row and column parts select exactly as Python's slicing does.
            return ("vector", [self.at(r, j) for j in range(ncols)[b]])
        if c is not None:
            return ("vector", [self.at(i, c) for i in range(nrows)[a]])
        (r0, r1), (c0, c1) = span(a, nrows), span(b, ncols)
        return ("matrix", (r1 - r0, c1 - c0), self.block(r0, r1, c0, c1))

    def write(self, key, value):
        key = self.match(key)
        # Arguments are converted before the call, so a value of the wrong
        # type fails even where the key would raise.
        check_value(value)
        a, b, r, c = self.parts(key)
        nrows, ncols = self.shape
        r0, r1 = (r, r + 1) if r is not None else span(a, nrows)
        c0, c1 = (c, c + 1) if c is not None else span(b, ncols)
        for i in range(r0, r1) if c1 > c0 else ():
            for j in range(c0, c1):
                self.flat[i * ncols + j] = float(value)
