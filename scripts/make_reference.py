"""Writes tests/reference_results.txt: the hash of every reference result, as
scripts/verify.py checks them.

    PYTHONPATH=build/dev .venv/bin/python scripts/make_reference.py

A result small enough for plain Python floats is computed by the plain loops of
tests/reference.py, which follow the documented operation order one rounded
operation at a time, and vorn must agree; tests/test_reference_results.py
recomputes these. A larger one is vorn's, cross-checked as its line says: rows
of a product in plain Python here, and every large result against plain C++
loops in tests/cpp/reference_test.cpp. Takes about a minute, most of it the
plain-Python inverse of order 300.
"""

import array
import pathlib
import sys

from vorn import ParallelComputing

import verify

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import reference  # noqa: E402

BIG = "M1000x1000:uniform:1"

# name, operation, operands. Sizes cross the product kernel's tiles (4, 6 and 8
# rows by 4, 8 and 24 columns), its blocks (96 rows, 256 of the inner size,
# 2048 columns) and the size below which it does not pack (16384 products), and
# the inverse's panels of 64 columns, split down to 16.
CASES = [
    ("product-1", "product", ["M1x1:uniform:11", "M1x1:uniform:12"]),
    ("product-7", "product", ["M7x7:uniform:13", "M7x7:uniform:14"]),
    ("product-7x3x5", "product", ["M7x3:uniform:15", "M3x5:uniform:16"]),
    ("product-3x0x4", "product", ["M3x0:uniform:17", "M0x4:uniform:18"]),
    ("product-0x3x4", "product", ["M0x3:uniform:19", "M3x4:uniform:20"]),
    ("product-25", "product", ["M25x25:uniform:21", "M25x25:uniform:22"]),
    ("product-26", "product", ["M26x26:uniform:23", "M26x26:uniform:24"]),
    ("product-64", "product", ["M64x64:uniform:25", "M64x64:uniform:26"]),
    ("product-97x257x49", "product", ["M97x257:uniform:27", "M257x49:uniform:28"]),
    ("product-7x260x2049", "product", ["M7x260:uniform:29", "M260x2049:uniform:30"]),
    ("product-specials-7", "product", ["M7x7:specials:31", "M7x7:specials:32"]),
    ("product-specials-26", "product", ["M26x26:specials:33", "M26x26:specials:34"]),
    ("product-zeros-7x3x5", "product", ["M7x3:zeros:39", "M3x5:zeros:40"]),
    ("product-zeros-97", "product", ["M97x97:zeros:35", "M97x97:zeros:36"]),
    ("product-300", "product", ["M300x300:uniform:37", "M300x300:uniform:38"]),
    ("product-1000", "product", [BIG, BIG]),
    ("sum-1", "sum", ["M1x1:uniform:41", "M1x1:uniform:42"]),
    ("sum-specials-13x11", "sum", ["M13x11:specials:43", "M13x11:specials:44"]),
    ("sum-zeros-97x300", "sum", ["M97x300:zeros:45", "M97x300:zeros:46"]),
    ("sum-300x301", "sum", ["M300x301:uniform:47", "M300x301:uniform:48"]),
    ("scale-1", "scale", ["0.1", "M1x1:uniform:51"]),
    ("scale-specials-13x11", "scale", ["0.1", "M13x11:specials:52"]),
    ("scale-negative-zero-97x300", "scale", ["-0.0", "M97x300:zeros:53"]),
    ("scale-infinity-7", "scale", ["inf", "M7x7:zeros:54"]),
    ("scale-1000", "scale", ["0.1", BIG]),
    ("transpose-1", "transpose", ["M1x1:uniform:61"]),
    ("transpose-specials-13x11", "transpose", ["M13x11:specials:62"]),
    ("transpose-97x300", "transpose", ["M97x300:uniform:63"]),
    ("transpose-1000", "transpose", [BIG]),
    ("matvec-1", "matvec", ["M1x1:uniform:71", "V1:uniform:72"]),
    ("matvec-specials-13x11", "matvec", ["M13x11:specials:73", "V11:specials:97"]),
    ("matvec-zeros-7x3", "matvec", ["M7x3:zeros:78", "V3:zeros:79"]),
    ("matvec-zeros-97x300", "matvec", ["M97x300:zeros:75", "V300:zeros:76"]),
    ("matvec-1000", "matvec", [BIG, "V1000:uniform:77"]),
    ("inverse-1", "inverse", ["M1x1:uniform:81"]),
    ("inverse-7", "inverse", ["M7x7:uniform:82"]),
    ("inverse-16", "inverse", ["M16x16:uniform:83"]),
    ("inverse-17", "inverse", ["M17x17:uniform:84"]),
    ("inverse-33", "inverse", ["M33x33:uniform:85"]),
    ("inverse-64", "inverse", ["M64x64:uniform:86"]),
    ("inverse-65", "inverse", ["M65x65:uniform:87"]),
    ("inverse-97", "inverse", ["M97x97:uniform:88"]),
    ("inverse-130", "inverse", ["M130x130:uniform:89"]),
    ("inverse-huge-7", "inverse", ["M7x7:specials:114"]),
    ("inverse-nan-7", "inverse", ["M7x7:specials:98"]),
    ("inverse-zeros-20", "inverse", ["M20x20:zeros:93"]),
    ("inverse-zeroblock-20", "inverse", ["M20x20:zeroblock8:92"]),
    ("inverse-zeroblock-130", "inverse", ["M130x130:zeroblock65:93"]),
    ("inverse-300", "inverse", ["M300x300:zeroblock100:94"]),
    ("inverse-1000", "inverse", [BIG]),
]

# Above this many rounded operations, plain Python takes too long for a test.
PLAIN_LIMIT = 5_000_000


def cost(operation, operands):
    """Rounded operations of the plain-Python loops, roughly."""
    shapes = [op[1:-1] for op in operands if op[0] != "scalar"]
    if operation == "product":
        (m, k), (_, n) = shapes
        return m * k * n
    if operation == "inverse":
        return 2 * shapes[0][0] ** 3
    return shapes[0][0] * shapes[0][-1]


def dense(operand):
    """An operand as tests/reference.py takes it."""
    if operand[0] == "scalar":
        return operand[1]
    if operand[0] == "vector":
        return list(operand[2])
    _, rows, cols, flat = operand
    return reference.Dense(rows, cols, tuple(tuple(flat[i * cols:(i + 1) * cols]) for i in range(rows)))


PLAIN = {
    "sum": reference.matrix_sum,
    "scale": reference.scalar_multiple,
    "product": reference.product,
    "matvec": reference.matrix_vector,
    "transpose": reference.transpose,
    "inverse": reference.inverse,
}


def plain_elements(operation, operands):
    """The result's elements row after row, by the plain loops."""
    result = PLAIN[operation](*map(dense, operands))
    if result is None:
        raise ValueError(f"{operation} of a singular matrix")
    if isinstance(result, tuple) and not isinstance(result, reference.Dense):
        return list(result)
    return [x for row in result.rows for x in row]


def plain_digest(operation, operands):
    return verify.digest(array.array("d", plain_elements(operation, operands)).tobytes())


def same(x, y):
    """Equal bits, any NaN matching any other."""
    return reference.bits(x) == reference.bits(y)


def product_rows(a, b, rows):
    """Rows of a product by the plain loops, for a product too large for them whole."""
    _, _, k, fa = a
    _, _, n, fb = b
    rows_a = tuple(tuple(fa[i * k:(i + 1) * k]) for i in rows)
    rows_b = tuple(tuple(fb[q * n:(q + 1) * n]) for q in range(k))
    product = reference.product(reference.Dense(len(rows), k, rows_a), reference.Dense(k, n, rows_b))
    return product.rows


def main():
    operands = verify.Operands()
    lines = []
    for name, operation, texts in CASES:
        parsed = [operands[text] for text in texts]
        converted = [verify.to_vorn(op) for op in parsed]
        data = verify.vorn_bytes(operation, converted)
        with ParallelComputing():
            parallel = verify.vorn_bytes(operation, converted)
        sha = verify.digest(data)
        assert verify.digest(parallel) == sha, f"{name}: vorn differs inside a ParallelComputing block"
        got = array.array("d")
        got.frombytes(data)
        if cost(operation, parsed) <= PLAIN_LIMIT:
            plain = plain_digest(operation, parsed)
            assert plain == sha, f"{name}: vorn differs from the plain loops"
            check = "plain Python"
        elif operation == "product":
            m = parsed[0][1]
            rows = sorted({0, m // 2, m - 1})
            n = parsed[1][2]
            for i, row in zip(rows, product_rows(parsed[0], parsed[1], rows)):
                assert all(same(x, got[i * n + j]) for j, x in enumerate(row)), f"{name} row {i}"
            check = (f"vorn; rows {', '.join(map(str, rows))} against plain Python, "
                     "all against a plain loop in reference_test.cpp")
        elif operation == "inverse" and parsed[0][1] <= 300:
            print(f"{name}: plain-Python inverse, a minute or so", file=sys.stderr)
            assert plain_digest(operation, parsed) == sha, f"{name}: vorn differs from the plain loops"
            check = "vorn; all against plain Python once, and a plain loop in reference_test.cpp"
        else:
            check = "vorn; all against a plain loop in reference_test.cpp"
        lines.append((name, sha, " ".join([operation, *texts]), check))
        print(f"{name}: {check}", file=sys.stderr)

    width = max(len(line[0]) for line in lines)
    operation_width = max(len(line[2]) for line in lines)
    with open(verify.TABLE, "w") as out:
        out.write(HEADER)
        for name, sha, description, check in lines:
            out.write(f"{name:<{width}}  {sha}  {description:<{operation_width}}  # {check}\n")


HEADER = """\
# Reference results: what every machine must compute, bit for bit.
# Written by scripts/make_reference.py; checked by `make verify`
# (scripts/verify.py), tests/test_reference_results.py and
# tests/cpp/reference_test.cpp.
#
# name  sha256  operation  operands  # how the hash was checked
#
# The hash is SHA-256 of the result's elements in row-major order as
# little-endian binary64, every NaN replaced by 0x7ff8000000000000.
# Operations: sum A B = A + B, scale s A = s * A, product A B = A * B,
# matvec A v = A * v, transpose A = A.T(), inverse A = A.I().
# Operands: M<rows>x<cols>:<fill>:<seed>, V<size>:<fill>:<seed>, or a number.
# Draw p of splitmix64 started at state <seed> makes element p, row-major;
# the fills are defined in scripts/verify.py. "plain Python" means the hash is
# that of tests/reference.py's plain loops, which vorn matched when the table
# was written.
"""


if __name__ == "__main__":
    main()
