import copy
import pickle
import random
import struct

import pytest

from vorn import Vector

# Bit patterns that equality alone cannot tell apart: signed zeros, a NaN with a
# payload, infinities and a subnormal.
AWKWARD = [0.0, -0.0, struct.unpack("<d", b"\x01\x00\x00\x00\x00\x00\xf8\x7f")[0],
           float("inf"), -float("inf"), 5e-324, 1e308]


def make(values):
    v = Vector(len(values))
    for i, x in enumerate(values):
        v[i] = x
    return v


def bits(values):
    return b"".join(struct.pack("<d", x) for x in values)


def test_construction():
    assert len(Vector(3)) == 3
    assert len(Vector(size=3)) == 3
    empty = Vector(0)
    assert len(empty) == 0 and not empty and str(empty) == ""


@pytest.mark.parametrize("args", [(), (-1,), (2.0,), ("3",), (1, 2)])
def test_construction_rejects_other_arguments(args):
    with pytest.raises(TypeError):
        Vector(*args)


@pytest.mark.parametrize("size", [2**60, 2**61, 2**64 - 1])
def test_huge_size_is_a_memory_error(size):
    # 2**61 and more elements overflow the byte count; they must not wrap
    # around to a small allocation.
    with pytest.raises(MemoryError):
        Vector(size)


def test_docstrings():
    assert "Create vector of given size" in Vector.__init__.__doc__
    assert "Return size of vector" in Vector.__len__.__doc__
    doc = Vector.__setitem__.__doc__
    assert doc.index("arg0: int") < doc.index("arg0: slice")


@pytest.mark.parametrize(("position", "element"), [(0, 0), (3, 3), (-1, 3), (-4, 0)])
def test_positions_wrap_once(position, element):
    v = make([10.0, 11.0, 12.0, 13.0])
    assert v[position] == 10.0 + element
    v[position] = -1.0
    assert v[element] == -1.0


@pytest.mark.parametrize("position", [4, -5, 2**31 - 1, -(2**31)])
def test_positions_out_of_range(position):
    v = make([1.0, 2.0, 3.0, 4.0])
    with pytest.raises(IndexError, match="^vector index out of range$"):
        v[position]
    with pytest.raises(IndexError, match="^vector index out of range$"):
        v[position] = 9.0
    assert [v[i] for i in range(4)] == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("key", [1.0, "0", None, 2**31, -(2**31) - 1])
def test_positions_of_other_types(key):
    v = make([1.0, 2.0])
    with pytest.raises(TypeError):
        v[key]
    with pytest.raises(TypeError):
        v[key] = 1.0


def test_values_convert_to_float():
    v = Vector(2)
    v[0] = 1
    v[1] = True
    assert (v[0], v[1]) == (1.0, 1.0) and type(v[0]) is float
    with pytest.raises(TypeError):
        v[0] = "x"


def test_iteration_stops_at_the_end():
    assert list(make([1.0, 2.0, 3.0])) == [1.0, 2.0, 3.0]


def random_slices(count, size, seed=7):
    rng = random.Random(seed)
    bound = lambda: rng.choice([None, rng.randint(-2 * size - 2, 2 * size + 2)])
    step = lambda: rng.choice([None, 1, -1, rng.randint(-size - 2, size + 2) or 1])
    return [slice(bound(), bound(), step()) for _ in range(count)]


@pytest.mark.parametrize("size", [0, 1, 5, 12])
def test_slice_assignment_matches_list_slicing(size):
    for key in random_slices(300, size) + [slice(None, None, -1), slice(3, 1), slice(7, 9)]:
        model = [float(i) for i in range(size)]
        v = make(model)
        v[key] = 9.0
        model[key] = [9.0] * len(model[key])
        assert list(v) == model, key


def test_slice_errors_come_from_the_interpreter():
    v = make([1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="slice step cannot be zero"):
        v[::0] = 9.0
    with pytest.raises(TypeError):
        v["a":] = 9.0
    assert list(v) == [1.0, 2.0, 3.0]
    with pytest.raises(TypeError):
        v[1:3]


def test_sum_is_new_and_leaves_operands():
    v, w = make([1.0, 2.0, 0.5]), make([0.25, -2.0, 1e300])
    s = v + w
    assert list(s) == [1.25, 0.0, 1e300]
    assert list(v) == [1.0, 2.0, 0.5] and list(w) == [0.25, -2.0, 1e300]
    assert list(v + v) == [2.0, 4.0, 1.0]
    assert len(Vector(0) + Vector(0)) == 0


def test_sum_of_different_sizes_is_a_value_error():
    with pytest.raises(ValueError, match="vector sizes do not match: 3 and 2"):
        make([1.0, 2.0, 3.0]) + make([1.0, 2.0])


@pytest.mark.parametrize("other", [1.0, 1, None, [1.0, 2.0]])
def test_sum_with_non_vectors_is_a_type_error(other):
    with pytest.raises(TypeError):
        make([1.0, 2.0]) + other


def test_scalar_multiple_from_the_left_only():
    v = make([1.0, -2.5, 0.0])
    assert list(2 * v) == [2.0, -5.0, 0.0]
    assert bits(list(-1.0 * v)) == bits([-1.0, 2.5, -0.0])
    assert list(v) == [1.0, -2.5, 0.0]
    assert len(3.0 * Vector(0)) == 0
    with pytest.raises(TypeError):
        v * 2


@pytest.mark.parametrize(("values", "text"), [
    ([1.0, 2.0, 3.0], "1, 2, 3"),
    ([0.1, 1e6], "0.1, 1e+06"),
    ([1.0, 2.5, 1e-7], "1, 2.5, 1e-07"),
    ([float("nan"), -float("inf"), -0.0], "nan, -inf, -0"),
    ([], ""),
])
def test_text_form(values, text):
    assert str(make(values)) == text


def test_state_layout():
    size, data = make([1.5, -2.0]).__getstate__()
    assert size == 2 and type(size) is int
    assert data == struct.pack("<2d", 1.5, -2.0)
    assert Vector(0).__getstate__() == (0, b"")


@pytest.mark.parametrize("duplicate", [
    *(lambda v, p=protocol: pickle.loads(pickle.dumps(v, p)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)),
    copy.copy,
    copy.deepcopy,
])
@pytest.mark.parametrize("values", [[], [3.0], AWKWARD])
def test_round_trips_keep_every_bit(duplicate, values):
    original = make(values)
    twin = duplicate(original)
    assert twin is not original
    assert bits(list(twin)) == bits(values)
    if values:
        twin[0] = 42.0
        assert bits([original[0]]) == bits(values[:1])


class StateTuple(tuple):
    pass


def fresh():
    return Vector.__new__(Vector)


@pytest.mark.parametrize(("state", "error", "message"), [
    ((2, b"\0" * 16, 1), RuntimeError, "^should be a 2-tuple!$"),
    ((2,), RuntimeError, "^should be a 2-tuple!$"),
    ((), RuntimeError, "^should be a 2-tuple!$"),
    ((2.0, b"\0" * 16), RuntimeError, None),
    ((-1, b""), RuntimeError, None),
    (("2", b"\0" * 16), RuntimeError, None),
    ((2, bytearray(16)), TypeError, None),
    ((2, "x" * 16), TypeError, None),
    ((2, b"\0" * 15), RuntimeError, "!$"),
    ((2**61, b"\0" * 16), RuntimeError, "!$"),
])
def test_malformed_states(state, error, message):
    v = fresh()
    with pytest.raises(error, match=message):
        v.__setstate__(state)


def test_state_must_be_a_tuple_and_may_be_a_subclass():
    with pytest.raises(TypeError):
        fresh().__setstate__([1, b"\0" * 8])
    v = fresh()
    v.__setstate__(StateTuple((1, struct.pack("<d", 2.5) + b"extra bytes")))
    assert list(v) == [2.5]


def test_second_initialisation_is_ignored():
    v = make([1.0, 2.0])
    v.__init__(5)
    v.__setstate__((1, b"\0" * 8))
    assert list(v) == [1.0, 2.0]
