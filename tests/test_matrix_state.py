import struct

import numpy as np
import pytest

from helpers import ROUND_TRIPS, awkward_matrix, element_bytes, fresh, matrix, raw, set_state, unpickle
from vorn import Matrix

SHAPES = [(0, 0), (0, 4), (4, 0), (1, 1), (2, 3), (4, 6)]


@pytest.mark.parametrize(("rows", "cols"), SHAPES)
@pytest.mark.parametrize("round_trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_round_trip_is_bit_identical_and_independent(round_trip, rows, cols):
    m = awkward_matrix(rows, cols)
    expected = element_bytes(m)
    c = round_trip(m)
    assert type(c) is Matrix and c is not m
    assert c.shape == (rows, cols)
    assert element_bytes(c) == expected
    if rows and cols:
        c[0, 0] = 7.0
        assert element_bytes(m) == expected
        m[-1, -1] = 8.0
        assert element_bytes(c) == struct.pack("<d", 7.0) + expected[8:]


def test_state_layout():
    values = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.5]]
    m = matrix(2, 3, lambda i, j: values[i][j])
    state = m.__getstate__()
    assert type(state) is tuple and len(state) == 3
    rows, cols, data = state
    assert (rows, cols) == (2, 3) and type(rows) is int and type(cols) is int
    assert type(data) is bytes and len(data) == 48
    assert data[24:32] == struct.pack("<d", 4.0)
    assert data == raw(x for row in values for x in row)
    assert np.frombuffer(data).reshape(rows, cols).tolist() == values


@pytest.mark.parametrize(("rows", "cols"), SHAPES)
def test_state_holds_the_element_bits(rows, cols):
    m = awkward_matrix(rows, cols)
    assert m.__getstate__() == (rows, cols, element_bytes(m))


@pytest.mark.parametrize(("rows", "cols"), SHAPES)
def test_setstate_builds_the_matrix(rows, cols):
    data = element_bytes(awkward_matrix(rows, cols))
    assert fresh(Matrix).__setstate__((rows, cols, data)) is None
    for load in [set_state, unpickle]:
        m = load(Matrix, (rows, cols, data))
        assert type(m) is Matrix and m.shape == (rows, cols)
        assert element_bytes(m) == data


# Once constructed, a matrix ignores any further initialisation.
REINITIALISE = [
    ("__init__", (5, 5), {}),
    ("__init__", (), {"rows": 0, "cols": 0}),
    ("__setstate__", ((1, 1, struct.pack("<d", 9.0)),), {}),
    ("__setstate__", ((0, 0, b""),), {}),
]


@pytest.mark.parametrize(("name", "args", "kwargs"), REINITIALISE)
def test_second_initialisation_changes_nothing(name, args, kwargs):
    m = awkward_matrix(2, 3)
    assert getattr(m, name)(*args, **kwargs) is None
    assert m.shape == (2, 3)
    assert element_bytes(m) == element_bytes(awkward_matrix(2, 3))
