"""Times vorn and NumPy side by side in one run and prints their ratios.

    .venv/bin/python benchmarks/bench.py [--sizes 4 64 256 1024] [--budget 0.3]

Each figure is the best of repeated runs within a time budget per case. A ratio
is vorn's time over NumPy's: below 1 vorn is faster. Run it on an idle machine;
with two cores a parallel figure collapses when anything else runs.
"""

import argparse
import os
import platform
import time

import numpy as np

from vorn import Matrix, ParallelComputing, Vector


def best_time(fn, budget):
    fn()  # warm-up: first touches of fresh pages are not what we measure
    best, spent, runs = float("inf"), 0.0, 0
    while True:
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best, spent, runs = min(best, elapsed), spent + elapsed, runs + 1
        # Slow cases stop after one run over budget, fast ones get many runs.
        if elapsed >= budget or (runs >= 3 and spent >= budget):
            return best


def to_vorn(a):
    m = Matrix(*a.shape)
    np.asarray(m)[:] = a
    return m


def vector(values):
    v = Vector(len(values))
    for i, x in enumerate(values):
        v[i] = float(x)
    return v


def cases(n, rng):
    a = rng.uniform(-1, 1, (n, n)) + n * np.eye(n)  # well conditioned for the inverse
    b = rng.uniform(-1, 1, (n, n))
    x = rng.uniform(-1, 1, n)
    A, B, X = to_vorn(a), to_vorn(b), vector(x)
    h = n // 2
    yield "product", lambda: A * B, lambda: a @ b
    yield "inverse", lambda: A.I(), lambda: np.linalg.inv(a)
    yield "sum", lambda: A + B, lambda: a + b
    yield "scalar multiple", lambda: A * 1.5, lambda: a * 1.5
    yield "transpose", lambda: A.T(), lambda: a.T.copy()
    yield "block copy", lambda: A[h // 2:h // 2 + h, h // 2:h // 2 + h], lambda: a[h // 2:h // 2 + h, h // 2:h // 2 + h].copy()
    yield "matrix-vector", lambda: A * X, lambda: a @ x
    yield "element read", lambda: A[1, 2], lambda: a[1, 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[4, 64, 256, 1024])
    parser.add_argument("--budget", type=float, default=0.3, help="seconds per case")
    args = parser.parse_args()

    print(f"machine: {platform.processor() or platform.machine()}, {os.cpu_count()} cores,"
          f" Python {platform.python_version()}, NumPy {np.__version__}")
    print(f"{'operation':<16}{'n':>6}{'threads':>9}{'vorn µs':>14}{'NumPy µs':>14}{'ratio':>9}")
    rng = np.random.default_rng(1)
    for n in args.sizes:
        for name, ours, theirs in cases(n, rng):
            for parallel in (False, True):
                if parallel:
                    with ParallelComputing():
                        t_ours = best_time(ours, args.budget)
                    threads = "pool"
                else:
                    t_ours = best_time(ours, args.budget)
                    threads = "1"
                t_theirs = best_time(theirs, args.budget)
                print(f"{name:<16}{n:>6}{threads:>9}{t_ours * 1e6:>14.2f}{t_theirs * 1e6:>14.2f}"
                      f"{t_ours / t_theirs:>9.2f}", flush=True)


if __name__ == "__main__":
    main()
