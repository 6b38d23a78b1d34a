import math
import random
import struct
import sys

import pytest

from helpers import AWKWARD, ROUND_TRIPS, assert_vector_bits, assert_vector_raw, element_bytes, raw, vector
from vorn import Vector


def test_construction():
    assert len(Vector(3)) == 3
    assert len(Vector(size=3)) == 3
    empty = Vector(0)
    assert len(empty) == 0 and not empty and str(empty) == ""


@pytest.mark.parametrize("args", [(), (-1,), (2.0,), ("3",), (1, 2)])
def test_construction_rejects_other_arguments(args):
    with pytest.raises(TypeError):
        Vector(*args)


# As for bytes, array.array and NumPy arrays: the elements count, 8 bytes each.
@pytest.mark.parametrize("size", [1, 7, 10**6])
def test_getsizeof_counts_the_elements(size):
    empty = sys.getsizeof(Vector(0))
    assert empty > object.__sizeof__(Vector(0))
    assert sys.getsizeof(Vector(size)) == empty + 8 * size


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
    v = vector([10.0, 11.0, 12.0, 13.0])
    assert v[position] == 10.0 + element
    v[position] = -1.0
    assert v[element] == -1.0


@pytest.mark.parametrize("position", [4, -5, 2**31 - 1, -(2**31)])
def test_positions_out_of_range(position):
    v = vector([1.0, 2.0, 3.0, 4.0])
    with pytest.raises(IndexError, match="^vector index out of range$"):
        v[position]
    with pytest.raises(IndexError, match="^vector index out of range$"):
        v[position] = 9.0
    assert [v[i] for i in range(4)] == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("key", [1.0, "0", None, 2**31, -(2**31) - 1])
def test_positions_of_other_types(key):
    v = vector([1.0, 2.0])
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
    assert list(vector([1.0, 2.0, 3.0])) == [1.0, 2.0, 3.0]


def random_slices(count, size, seed=7):
    rng = random.Random(seed)
    bound = lambda: rng.choice([None, rng.randint(-2 * size - 2, 2 * size + 2)])
    step = lambda: rng.choice([None, 1, -1, rng.randint(-size - 2, size + 2) or 1])
    return [slice(bound(), bound(), step()) for _ in range(count)]


@pytest.mark.parametrize("size", [0, 1, 5, 12])
def test_slice_assignment_matches_list_slicing(size):
    for key in random_slices(300, size) + [slice(None, None, -1), slice(3, 1), slice(7, 9)]:
        model = [float(i) for i in range(size)]
        v = vector(model)
        v[key] = 9.0
        model[key] = [9.0] * len(model[key])
        assert element_bytes(v) == raw(model), key


def test_slice_errors_come_from_the_interpreter():
    v = vector([1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="slice step cannot be zero"):
        v[::0] = 9.0
    with pytest.raises(TypeError):
        v["a":] = 9.0
    assert list(v) == [1.0, 2.0, 3.0]
    with pytest.raises(TypeError):
        v[1:3]


def test_sum_is_new_and_leaves_operands():
    v, w = vector([1.0, 2.0, 0.5]), vector([0.25, -2.0, 1e300])
    s = v + w
    assert_vector_bits(s, [1.25, 0.0, 1e300])
    assert list(v) == [1.0, 2.0, 0.5] and list(w) == [0.25, -2.0, 1e300]
    assert_vector_bits(v + v, [2.0, 4.0, 1.0])
    assert len(Vector(0) + Vector(0)) == 0


def test_sum_of_different_sizes_is_a_value_error():
    with pytest.raises(ValueError, match="vector sizes do not match: 3 and 2"):
        vector([1.0, 2.0, 3.0]) + vector([1.0, 2.0])


@pytest.mark.parametrize("other", [1.0, 1, None, [1.0, 2.0]])
def test_sum_with_non_vectors_is_a_type_error(other):
    with pytest.raises(TypeError):
        vector([1.0, 2.0]) + other


def test_scalar_multiple_from_the_left_only():
    v = vector([1.0, -2.5, 0.0])
    assert_vector_bits(2 * v, [2.0, -5.0, 0.0])
    assert_vector_bits(-1.0 * v, [-1.0, 2.5, -0.0])
    assert_vector_raw(v, [1.0, -2.5, 0.0])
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
    assert str(vector(values)) == text


def test_text_form_is_printfs_six_digits_for_every_kind_of_double():
    # Bit patterns of every exponent, values half a unit of the sixth digit
    # away from a rounding (and their neighbours), and the negative NaN that
    # C's %g writes with its sign where Python's drops it.
    rng = random.Random(11)
    values = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(20000)]
    values = [x for x in values if x == x]
    for _ in range(5000):
        tie = (rng.randrange(10**7) + 0.5) * 10.0 ** rng.randint(-27, 13)
        values += [tie, math.nextafter(tie, 0.0), math.nextafter(tie, math.inf)]
    values += [5e-324, -5e-324, 1.7976931348623157e308, 2.2250738585072014e-308, 0.0001, 0.00009999995, 999999.5]
    assert str(vector(values)) == ", ".join("%g" % x for x in values)
    assert str(vector([-math.nan, math.nan])) == "-nan, nan"


def test_state_layout():
    size, data = vector([1.5, -2.0]).__getstate__()
    assert size == 2 and type(size) is int
    assert data == struct.pack("<2d", 1.5, -2.0)
    assert Vector(0).__getstate__() == (0, b"")


@pytest.mark.parametrize("duplicate", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
@pytest.mark.parametrize("values", [[], [3.0], AWKWARD])
def test_round_trips_keep_every_bit(duplicate, values):
    original = vector(values)
    twin = duplicate(original)
    assert twin is not original
    assert element_bytes(twin) == raw(values)
    if values:
        twin[0] = 42.0
        assert raw([original[0]]) == raw(values[:1])


def test_second_initialisation_is_ignored():
    v = vector([1.0, 2.0])
    v.__init__(5)
    v.__setstate__((1, b"\0" * 8))
    assert list(v) == [1.0, 2.0]
