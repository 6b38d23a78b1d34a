"""Thousands of generated pickled states, mostly malformed, against one
statement of what unpickling must do with each.

A state that is not a tuple is a TypeError; a tuple of the wrong length says
"should be a 2-tuple!" or "should be a 3-tuple!"; a size that is no unsigned
64-bit int is the binding layer's cast error (RuntimeError), checked for the
columns before the rows; elements that are not bytes are a TypeError; fewer
bytes than the size needs is a RuntimeError before anything is allocated; more
bytes are accepted. A refused state builds nothing: the instance stays fresh
and can still be initialised. Each state goes both to __setstate__ of a fresh
instance and through a pickle stream.

Hand-written states follow, each with the exact message where the module gives
its own, and the unusual states that are accepted.
"""

import itertools
import math
import pickle
import re
import struct
import sys

import pytest

import vorn
from helpers import awkward_matrix, element_bytes, fresh, raw, set_state, unpickle


class StateTuple(tuple):
    pass


class Bytes(bytes):
    pass


# Sizes: fitting ones, then negative, float, enormous and other objects.
SIZES = [0, 1, 2, 3, 5, 7, True,
         -1, -3, -(2**31), -(2**62), -(2**63), -(2**64),
         0.0, -0.0, 1.5, 2.0, 2.5, -1.0, 1e20, math.nan, math.inf,
         2**31, 2**32 + 1, 2**53, 2**61 - 1, 2**61, 2**62, 2**63, 2**64 - 1, 2**64, 2**100,
         "3", "", b"3", None, [3], (3,), complex(3)]

# Element bytes as a function of the byte count n that the size needs, and
# whether they can be pickled.
DATA = [
    ("exact", lambda n: bytes(range(256)) * (n // 256) + bytes(range(n % 256)), True),
    ("short by 1", lambda n: bytes(max(n - 1, 0)), True),
    ("short by 4", lambda n: bytes(max(n - 4, 0)), True),
    ("short by 7", lambda n: bytes(max(n - 7, 0)), True),
    ("short by 8", lambda n: bytes(max(n - 8, 0)), True),
    ("half", lambda n: bytes(n // 2), True),
    ("empty", lambda n: b"", True),
    ("one element", lambda n: struct.pack("<d", 2.5), True),
    ("long by 1", lambda n: bytes(n + 1), True),
    ("long by 7", lambda n: bytes(n + 7), True),
    ("long by 8", lambda n: bytes(n + 8), True),
    ("long by 100", lambda n: b"\xff" * (n + 100), True),
    ("bytes subclass", lambda n: Bytes(n), True),
    ("bytearray", lambda n: bytearray(n), True),
    ("memoryview", lambda n: memoryview(bytes(n)), False),
    ("str", lambda n: "x" * n, True),
    ("list", lambda n: [0] * min(n, 8), True),
    ("None", lambda n: None, True),
    ("int", lambda n: 0, True),
]

# Byte counts beyond this are not built as data: such a size gets only the
# variants that stay small.
MAX_DATA = 1 << 16


def is_size(x):
    return isinstance(x, int) and 0 <= x < 2**64


def needed(*sizes):
    return 8 * math.prod(sizes) if all(is_size(s) for s in sizes) else 8


def data_variants(n):
    for name, make, picklable in DATA:
        if n > MAX_DATA and name not in ("empty", "one element", "bytearray", "None", "str"):
            continue
        yield name, make(min(n, MAX_DATA)), picklable


def expected(state, items):
    """What __setstate__ must do: ("built", sizes, element bytes), or raise
    (error type, pattern of its message)."""
    if not isinstance(state, tuple):
        return (TypeError, "incompatible constructor arguments")
    if len(state) != len(items) + 1:
        return (RuntimeError, f"^should be a {len(items) + 1}-tuple!$")
    # The matrix converts its columns before its rows.
    for k in reversed(items):
        if not is_size(state[k]):
            return (RuntimeError, f"^Unable to cast Python instance of type {re.escape(str(type(state[k])))}")
    data = state[-1]
    if not isinstance(data, bytes):
        return (TypeError, "is not an instance of 'bytes'")
    sizes = tuple(int(state[k]) for k in items)
    n = 8 * math.prod(sizes)
    if len(data) < n:
        return (RuntimeError, "!$")
    if max(sizes) >= 2**63:
        return (MemoryError, "")
    return ("built", sizes, bytes(data[:n]))


def states(items):
    """(state, picklable) for a class whose state has the given size items."""
    arity = len(items) + 1
    sizes_lists = itertools.product(SIZES, repeat=len(items))
    for sizes in sizes_lists:
        for _, data, picklable in data_variants(needed(*sizes)):
            for container in (tuple, StateTuple):
                yield container((*sizes, data)), picklable
    # Wrong lengths, with plausible and implausible items.
    good = (2,) * len(items) + (bytes(8 * 2 ** len(items)),)
    for length in range(arity + 3):
        if length != arity:
            for container in (tuple, StateTuple):
                yield container((good * 2)[:length]), True
                yield container(([None] * 4)[:length]), True
    # Not tuples at all.
    for other in [list(good), b"state", None, 3, {"rows": 2}, "2, 2"]:
        yield other, True


def contents(obj):
    state = obj.__getstate__()
    return (tuple(state[:-1]), state[-1])


CLASSES = [
    pytest.param(vorn.Vector, (0,), (1, struct.pack("<d", 6.5)), id="Vector"),
    pytest.param(vorn.Matrix, (0, 1), (1, 1, struct.pack("<d", 6.5)), id="Matrix"),
]


def check(cls, items, load, state):
    """None if loading the state did what expected() says, else a description."""
    want = expected(state, items)
    try:
        obj = load(cls, state)
    except Exception as error:
        if want[0] == "built":
            return f"raised {error!r}, expected it built"
        kind, pattern = want
        if type(error) is not kind or not re.search(pattern, str(error)):
            return f"raised {error!r}, expected {kind.__name__} matching {pattern!r}"
        return None
    if want[0] != "built":
        return f"built {contents(obj)!r}, expected {want[0].__name__}"
    if contents(obj) != want[1:]:
        return f"built {contents(obj)!r}, expected {want[1:]!r}"
    return None


@pytest.mark.parametrize("route", [set_state, unpickle], ids=["setstate", "pickle"])
@pytest.mark.parametrize(("cls", "items", "good"), CLASSES)
def test_generated_states(cls, items, good, route):
    cases = [state for state, picklable in states(items) if picklable or route is set_state]
    assert len(cases) >= 1000
    refused = 0
    faults = []
    for state in cases:
        fault = check(cls, items, route, state)
        if fault:
            faults.append(f"{state!r:.120}: {fault}")
        if expected(state, items)[0] != "built":
            refused += 1
    assert faults == [], f"{len(faults)} of {len(cases)} states:\n" + "\n".join(faults[:20])
    assert refused >= 1000


@pytest.mark.parametrize(("cls", "items", "good"), CLASSES)
def test_refused_states_build_nothing(cls, items, good):
    # A fresh instance that refused a state takes a good one afterwards; had the
    # refused state built anything, the second initialisation would be ignored.
    for state, _ in states(items):
        if expected(state, items)[0] == "built":
            continue
        obj = fresh(cls)
        with pytest.raises((TypeError, RuntimeError, MemoryError)):
            obj.__setstate__(state)
        obj.__setstate__(good)
        assert contents(obj) == (good[:-1], good[-1])


def outcomes(obj):
    """What each read-only use of obj gives: a value or an exception."""
    uses = {
        "state": lambda: obj.__getstate__(),
        "str": lambda: str(obj),
        "first": lambda: obj[0] if isinstance(obj, vorn.Vector) else obj[0, 0],
        "sum": lambda: (obj + obj).__getstate__(),
        "scaled": lambda: (2.0 * obj).__getstate__(),
        "pickled": lambda: pickle.loads(pickle.dumps(obj)).__getstate__(),
        "size in memory": lambda: sys.getsizeof(obj),
    }
    if isinstance(obj, vorn.Matrix):
        uses.update({
            "shape": lambda: obj.shape,
            "row": lambda: obj[0, :],
            "block": lambda: obj[:, :].__getstate__(),
            "transpose": lambda: obj.T().__getstate__(),
            "inverse": lambda: obj.I().__getstate__(),
            "product": lambda: (obj * obj).__getstate__(),
            "buffer": lambda: (memoryview(obj).shape, memoryview(obj).tobytes()),
        })
    else:
        uses["len"] = lambda: len(obj)
    results = {}
    for name, use in uses.items():
        try:
            results[name] = use()
        except Exception as error:
            results[name] = (type(error), str(error))
    return results


@pytest.mark.parametrize("how", ["new", "failed setstate"])
@pytest.mark.parametrize(("cls", "items", "good"), CLASSES)
def test_uninitialised_instance_behaves_as_an_empty_one(cls, items, good, how):
    obj = fresh(cls)
    if how == "failed setstate":
        with pytest.raises(RuntimeError):
            obj.__setstate__(good[:-1] + (b"",))
    assert outcomes(obj) == outcomes(cls(*(0 for _ in items)))
    # A write at a position fails as on the empty object, and a good state is
    # still taken afterwards.
    with pytest.raises(IndexError):
        obj[(0,) * len(items) if len(items) > 1 else 0] = 1.0
    obj.__setstate__(good)
    assert contents(obj) == (good[:-1], good[-1])


# ---------------------------------------------------------------------------
# Hand-written states

B = bytes(32)

# Malformed states for a 2 x 2 matrix or a vector of 2, the error, and the
# exact message where the module gives its own.
BAD_STATES = [
    pytest.param(vorn.Matrix, (2, 2), RuntimeError, "^should be a 3-tuple!$", id="matrix-2-tuple"),
    pytest.param(vorn.Matrix, (2, 2, B, 0), RuntimeError, "^should be a 3-tuple!$", id="matrix-4-tuple"),
    pytest.param(vorn.Matrix, (), RuntimeError, "^should be a 3-tuple!$", id="matrix-empty-tuple"),
    pytest.param(vorn.Matrix, [2, 2, B], TypeError, None, id="matrix-list"),
    pytest.param(vorn.Matrix, b"state", TypeError, None, id="matrix-bytes"),
    pytest.param(vorn.Matrix, (2, 2, "x" * 32), TypeError, None, id="matrix-str-data"),
    pytest.param(vorn.Matrix, (2, 2, bytearray(B)), TypeError, None, id="matrix-bytearray-data"),
    pytest.param(vorn.Matrix, (2.0, 2, B), RuntimeError, None, id="matrix-float-rows"),
    pytest.param(vorn.Matrix, (2, 2.0, B), RuntimeError, None, id="matrix-float-cols"),
    pytest.param(vorn.Matrix, (-1, 2, B), RuntimeError, None, id="matrix-negative-rows"),
    pytest.param(vorn.Matrix, (2, -1, B), RuntimeError, None, id="matrix-negative-cols"),
    pytest.param(vorn.Matrix, ("2", 2, B), RuntimeError, None, id="matrix-str-rows"),
    pytest.param(vorn.Matrix, (2, 2, B[:31]), RuntimeError, "!$", id="matrix-short-bytes"),
    pytest.param(vorn.Matrix, (2, 2, b""), RuntimeError, "!$", id="matrix-no-bytes"),
    # Refused for want of bytes before anything is allocated, not by the
    # allocator.
    pytest.param(vorn.Matrix, (2**40, 2**20, b""), RuntimeError, "!$", id="matrix-huge-without-bytes"),
    pytest.param(vorn.Matrix, (2**62, 4, B), RuntimeError, "!$", id="matrix-overflowing-without-bytes"),
    pytest.param(vorn.Vector, (2, B[:16], 1), RuntimeError, "^should be a 2-tuple!$", id="vector-3-tuple"),
    pytest.param(vorn.Vector, (2,), RuntimeError, "^should be a 2-tuple!$", id="vector-1-tuple"),
    pytest.param(vorn.Vector, (), RuntimeError, "^should be a 2-tuple!$", id="vector-empty-tuple"),
    pytest.param(vorn.Vector, [1, B[:8]], TypeError, None, id="vector-list"),
    pytest.param(vorn.Vector, (2.0, B[:16]), RuntimeError, None, id="vector-float-size"),
    pytest.param(vorn.Vector, (-1, b""), RuntimeError, None, id="vector-negative-size"),
    pytest.param(vorn.Vector, ("2", B[:16]), RuntimeError, None, id="vector-str-size"),
    pytest.param(vorn.Vector, (2, bytearray(16)), TypeError, None, id="vector-bytearray-data"),
    pytest.param(vorn.Vector, (2, "x" * 16), TypeError, None, id="vector-str-data"),
    pytest.param(vorn.Vector, (2, B[:15]), RuntimeError, "!$", id="vector-short-bytes"),
    pytest.param(vorn.Vector, (2**61, B[:16]), RuntimeError, "!$", id="vector-overflowing-without-bytes"),
]

# A state each class takes, with awkward bits in it.
GOOD = {
    vorn.Matrix: (1, 2, element_bytes(awkward_matrix(1, 2))),
    vorn.Vector: (2, element_bytes(awkward_matrix(1, 2))),
}


def sizes(obj):
    return obj.shape if isinstance(obj, vorn.Matrix) else (len(obj),)


@pytest.mark.parametrize("load", [set_state, unpickle])
@pytest.mark.parametrize(("cls", "state", "error", "message"), BAD_STATES)
def test_malformed_state_is_refused(load, cls, state, error, message):
    with pytest.raises(error, match=message):
        load(cls, state)


@pytest.mark.parametrize(("cls", "state", "error", "message"), BAD_STATES)
def test_refused_state_leaves_instance_fresh(cls, state, error, message):
    obj = fresh(cls)
    with pytest.raises(error):
        obj.__setstate__(state)
    obj.__setstate__(GOOD[cls])
    assert sizes(obj) == GOOD[cls][:-1] and element_bytes(obj) == GOOD[cls][-1]


# States that must be accepted, and the bytes the object ends up with: extra
# bytes after the elements are ignored.
GOOD_STATES = [
    pytest.param(vorn.Matrix, StateTuple(GOOD[vorn.Matrix]), GOOD[vorn.Matrix][-1], id="matrix-tuple-subclass"),
    pytest.param(vorn.Matrix, (2, 2, element_bytes(awkward_matrix(2, 2)) + b"tail-bytes"),
                 element_bytes(awkward_matrix(2, 2)), id="matrix-longer-bytes"),
    pytest.param(vorn.Matrix, (0, 3, b"ignored!"), b"", id="matrix-empty-with-bytes"),
    pytest.param(vorn.Vector, StateTuple((1, raw([2.5]) + b"extra bytes")), raw([2.5]),
                 id="vector-tuple-subclass-longer-bytes"),
]


@pytest.mark.parametrize(("cls", "state", "data"), GOOD_STATES)
def test_setstate_accepts(cls, state, data):
    obj = fresh(cls)
    obj.__setstate__(state)
    assert sizes(obj) == tuple(state[:-1])
    assert element_bytes(obj) == data
