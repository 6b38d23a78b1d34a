"""Time a matrix product on the calling thread and on the worker threads.

    python examples/timed_product.py [n]

The figures depend on the machine and on what else runs on it; the result does
not: both products are the same bits.
"""

import sys
import time

from vorn import Matrix, NumThreads, ParallelComputing


def filled(n: int) -> Matrix:
    m = Matrix(n, n)
    for i in range(n):
        for j in range(n):
            m[i, j] = ((7 * i + 13 * j) % 17) / 16.0 - 0.5
    return m


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    A = filled(n)

    start = time.perf_counter()
    serial = A * A
    serial_seconds = time.perf_counter() - start

    start = time.perf_counter()
    with ParallelComputing():  # starts one spinning worker per CPU it may run on
        started = time.perf_counter()
        workers = NumThreads()
        parallel = A * A
        parallel_seconds = time.perf_counter() - started
    block_seconds = time.perf_counter() - start  # including starting and joining workers

    print(f"{n} x {n} product")
    print(f"  calling thread alone:        {serial_seconds * 1e3:8.2f} ms")
    print(f"  with {workers} workers:              {parallel_seconds * 1e3:8.2f} ms"
          f"  (whole block {block_seconds * 1e3:.2f} ms)")
    identical = serial.__getstate__() == parallel.__getstate__()
    print("  bitwise identical:", identical)
    assert identical


if __name__ == "__main__":
    main()
