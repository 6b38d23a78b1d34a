"""Recomputes every result in tests/reference_results.txt with the vorn this
interpreter imports, outside and inside a ParallelComputing block, and checks
that each is bitwise the stored one.

    .venv/bin/python scripts/verify.py [TABLE]

Prints one line per result and a closing count; exits 1 if any result differs.

A line of the table is

    name  sha256  operation  operand ...  # how the hash was checked

with operands written as M<rows>x<cols>:<fill>:<seed> for a matrix,
V<size>:<fill>:<seed> for a vector, and a Python float literal for a scalar.
The hash covers the result's elements in row-major order as little-endian
binary64, every NaN first replaced by CANONICAL_NAN: which NaN an operation
returns is the processor's choice, every other bit is promised.

The elements of an operand come from splitmix64, written out here (and again
in tests/cpp/reference_test.cpp) rather than taken from a library whose stream
could change: the seed is the generator's starting state, and draw p of that
stream, taken in row-major order, makes element p.
"""

import array
import hashlib
import math
import pathlib
import struct
import sys

from vorn import Matrix, NumThreads, ParallelComputing, Vector

TABLE = pathlib.Path(__file__).resolve().parent.parent / "tests" / "reference_results.txt"

CANONICAL_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000))[0]

MASK = (1 << 64) - 1


def draws(seed, count):
    """The first count outputs of splitmix64 started at state seed."""
    out = []
    state = seed
    for _ in range(count):
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = ((state ^ (state >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        out.append(z ^ (z >> 31))
    return out


def uniform(u):
    """The top 53 bits as a multiple of 2**-52 in [-1, 1): every step is exact."""
    return float((u >> 11) - (1 << 52)) * 2.0**-52


# What a "specials" element is when the draw's low four bits are zero; bits 4
# to 6 pick which.
SPECIALS = (0.0, -0.0, float("inf"), float("-inf"), float("nan"), 5e-324, 1e300, -1e300)


def signed_zero(u):
    return -0.0 if u & 2 else 0.0


def element(fill, u, i, j):
    """Element (i, j) of an operand filled by fill, made from draw u.

    uniform      every element uniform(u)
    zeros        half the elements +0.0 or -0.0, the others uniform
    specials     one element in sixteen from SPECIALS, the others uniform
    zeroblock<k> uniform, except that the leading k x k block holds signed
                 zeros, so an inverse exchanges rows for k columns running
    """
    if fill == "uniform":
        return uniform(u)
    if fill == "zeros":
        return signed_zero(u) if u & 1 else uniform(u)
    if fill == "specials":
        return SPECIALS[(u >> 4) & 7] if u & 15 == 0 else uniform(u)
    if fill.startswith("zeroblock"):
        k = int(fill[len("zeroblock"):])
        return signed_zero(u) if i < k and j < k else uniform(u)
    raise ValueError(f"unknown fill {fill!r}")


def elements(rows, cols, fill, seed):
    """An operand's elements, row after row."""
    us = draws(seed, rows * cols)
    if fill == "uniform":  # most elements of the table, so without the per-element dispatch
        return [uniform(u) for u in us]
    return [element(fill, us[i * cols + j], i, j) for i in range(rows) for j in range(cols)]


def parse_operand(text):
    """("matrix", rows, cols, elements), ("vector", size, elements) or ("scalar", x)."""
    if text[0] in "MV":
        shape, fill, seed = text[1:].split(":")
        seed = int(seed)
        if text[0] == "M":
            rows, cols = map(int, shape.split("x"))
            return ("matrix", rows, cols, elements(rows, cols, fill, seed))
        size = int(shape)
        return ("vector", size, elements(1, size, fill, seed))
    return ("scalar", float(text))


class Entry:
    """One line of the table."""

    def __init__(self, line):
        text, _, self.check = line.partition("#")
        self.check = self.check.strip()
        self.name, self.sha256, self.operation, *self.operands = text.split()

    @property
    def description(self):
        return " ".join([self.operation, *self.operands])


def read_table(path=TABLE):
    lines = pathlib.Path(path).read_text().splitlines()
    return [Entry(line) for line in lines if line.strip() and not line.startswith("#")]


class Operands:
    """Parsed operands, generated once each: the large ones serve several results."""

    def __init__(self):
        self.cache = {}

    def __getitem__(self, text):
        if text not in self.cache:
            self.cache[text] = parse_operand(text)
        return self.cache[text]


def digest(data):
    """SHA-256 of native binary64 elements as the table hashes them."""
    values = array.array("d")
    values.frombytes(data)
    # A finite sum proves there is no NaN without a Python loop over the elements.
    if not math.isfinite(sum(values)):
        values = array.array("d", (CANONICAL_NAN if x != x else x for x in values))
    if sys.byteorder != "little":
        values.byteswap()
    return hashlib.sha256(values.tobytes()).hexdigest()


def to_vorn(operand):
    """A vorn Matrix or Vector, filled through its pickled state in one step."""
    kind = operand[0]
    if kind == "scalar":
        return operand[1]
    data = array.array("d", operand[-1]).tobytes()
    if kind == "matrix":
        m = Matrix.__new__(Matrix)
        m.__setstate__((operand[1], operand[2], data))
        return m
    v = Vector.__new__(Vector)
    v.__setstate__((operand[1], data))
    return v


OPERATIONS = {
    "sum": lambda a, b: a + b,
    "scale": lambda s, a: s * a,
    "product": lambda a, b: a * b,
    "matvec": lambda a, v: a * v,
    "transpose": lambda a: a.T(),
    "inverse": lambda a: a.I(),
}


def vorn_bytes(operation, inputs):
    """vorn's result as bytes, its inputs already converted."""
    return OPERATIONS[operation](*inputs).__getstate__()[-1]


def main(argv):
    path = argv[1] if len(argv) > 1 else TABLE
    entries = read_table(path)
    converted = {}  # several results share an operand
    width = max(len(entry.name) for entry in entries)
    with ParallelComputing():
        workers = NumThreads()
    print(f"{len(entries)} reference results, each computed outside and inside "
          f"a ParallelComputing block ({workers} workers)")
    identical = 0
    for entry in entries:
        for text in entry.operands:
            if text not in converted:
                converted[text] = to_vorn(parse_operand(text))
        inputs = [converted[text] for text in entry.operands]
        problems = []
        for where in ("outside", "inside"):
            try:
                if where == "inside":
                    with ParallelComputing():
                        data = vorn_bytes(entry.operation, inputs)
                else:
                    data = vorn_bytes(entry.operation, inputs)
            except Exception as error:  # a result that cannot be computed differs too
                problems.append(f"{where} the block raised {type(error).__name__}: {error}")
                continue
            got = digest(data)
            if got != entry.sha256:
                problems.append(f"{where} the block gave {got}")
        if problems:
            print(f"DIFFERS {entry.name:<{width}}  {entry.description}")
            for problem in problems:
                print(f"        {problem}, expected {entry.sha256}")
        else:
            identical += 1
            print(f"ok      {entry.name:<{width}}  {entry.sha256[:16]}  {entry.description}")
    print(f"{identical} of {len(entries)} results bitwise identical to the reference")
    return 0 if identical == len(entries) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
