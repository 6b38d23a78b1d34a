"""Times vorn and NumPy side by side in one run and prints their ratios.

    .venv/bin/python benchmarks/bench.py [--quick] [--runs N] [--json FILE] [--plot FILE]
                                         [--peak PROBE]

Each figure is the best of repeated runs within a time budget per case. The
ratio is NumPy's time over vorn's, so above 1 vorn is faster. "1 thread" rows
limit NumPy's BLAS to one thread and run vorn outside ParallelComputing; "pool"
rows give NumPy every core and run vorn inside a ParallelComputing block, and
say how much faster vorn ran there than on one thread. Products and inverses
also show vorn's rate as a fraction of what its cores can reach with a separate
multiply and add (vorn never fuses them): the probe PROBE (the vorn_peak
target of a developer build) measures one core's rate before each sweep, and the
highest of those counts.
Run it on an idle machine: with two cores, a parallel figure collapses when
anything else runs.
"""

import argparse
import contextlib
import json
import os
import pathlib
import platform
import subprocess
import time

import numpy as np

from vorn import Matrix, ParallelComputing, Vector

try:
    from threadpoolctl import threadpool_info, threadpool_limits
except ImportError:  # the figures then let NumPy use all its threads
    threadpool_info = threadpool_limits = None


def best_time(fn, budget):
    fn()  # warm-up: first touches of fresh pages are not what we measure
    best, spent, runs = float("inf"), 0.0, 0
    while True:
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best, spent, runs = min(best, elapsed), spent + elapsed, runs + 1
        # Slow cases stop after one run over budget, fast ones get many runs.
        if elapsed >= budget or (runs >= 5 and spent >= budget):
            return best


def to_vorn(a):
    m = Matrix(*a.shape)
    np.asarray(m)[:] = a
    return m


def to_vector(values):
    v = Vector(len(values))
    for i, x in enumerate(values):
        v[i] = float(x)
    return v


def setup(n, rng):
    a = rng.uniform(-1, 1, (n, n)) + n * np.eye(n)  # well conditioned for the inverse
    b = rng.uniform(-1, 1, (n, n))
    return a, b, to_vorn(a), to_vorn(b)


# name, sizes (full, quick), work in flops or bytes per call, unit, vorn, NumPy
def cases():
    def product(n, rng):
        a, b, A, B = setup(n, rng)
        return lambda: A * B, lambda: a @ b

    def inverse(n, rng):
        a, _, A, _ = setup(n, rng)
        return lambda: A.I(), lambda: np.linalg.inv(a)

    def total(n, rng):
        a, b, A, B = setup(n, rng)
        return lambda: A + B, lambda: a + b

    def scale(n, rng):
        a, _, A, _ = setup(n, rng)
        return lambda: A * 1.5, lambda: a * 1.5

    def transpose(n, rng):
        a, _, A, _ = setup(n, rng)
        return lambda: A.T(), lambda: a.T.copy()

    def block(n, rng):
        a, _, A, _ = setup(n + 2, rng)
        return lambda: A[1:n + 1, 1:n + 1], lambda: a[1:n + 1, 1:n + 1].copy()

    def matvec(n, rng):
        a, _, A, _ = setup(n, rng)
        x = rng.uniform(-1, 1, n)
        X = to_vector(x)
        return lambda: A * X, lambda: a @ x

    def read(n, rng):
        a, _, A, _ = setup(n, rng)
        return lambda: A[1, 2], lambda: a[1, 2]

    def write(n, rng):
        a, _, A, _ = setup(n, rng)

        def ours():
            A[1, 2] = 0.5

        def theirs():
            a[1, 2] = 0.5

        return ours, theirs

    flops = ("GFLOP/s", 1e9)
    bytes_ = ("GB/s", 1e9)
    return [
        ("product", [4, 64, 256, 512, 1024, 2048], [4, 256], lambda n: 2 * n**3, flops, product),
        ("inverse", [4, 64, 256, 1024], [4, 256], lambda n: 2 * n**3, flops, inverse),
        ("sum", [4, 1024, 2048, 4096], [4, 1024], lambda n: 24 * n * n, bytes_, total),
        ("scalar multiple", [4, 1024, 2048, 4096], [1024], lambda n: 16 * n * n, bytes_, scale),
        ("transpose", [4, 1024, 2048, 4096], [1024], lambda n: 16 * n * n, bytes_, transpose),
        ("block copy", [1024, 2048, 4096], [1024], lambda n: 16 * n * n, bytes_, block),
        ("matrix-vector", [1024, 4096], [1024], lambda n: 8 * n * n, bytes_, matvec),
        ("element read", [4], [4], None, None, read),
        ("element write", [4], [4], None, None, write),
    ]


def measure_peak(probe):
    """One core's GFLOP/s with separate multiply and add, and the vectors used."""
    rate, isa = subprocess.run([probe], capture_output=True, text=True, check=True).stdout.split()
    return float(rate), isa


def numpy_threads(limit):
    if threadpool_limits is None:
        return contextlib.nullcontext()
    return threadpool_limits(limits=limit)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a few sizes only")
    parser.add_argument("--budget", type=float, default=0.5, help="seconds per case and side")
    parser.add_argument("--runs", type=int, default=1,
                        help="sweep this many times and keep each side's best time per row: on a"
                             " shared machine a single sweep catches some rows at a bad moment")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--plot", help="draw throughput against n into this PNG (needs matplotlib)")
    parser.add_argument("--peak", default=pathlib.Path(__file__).parent.parent / "build" / "dev" / "vorn_peak",
                        help="the peak probe to run (default: %(default)s)")
    args = parser.parse_args()

    blas = "unknown BLAS"
    if threadpool_info is not None:
        blas = ", ".join(f"{p.get('internal_api')} {p.get('version')} ({p.get('architecture')})"
                         for p in threadpool_info() if p.get("user_api") == "blas") or blas
    machine = (f"{platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()},"
               f" NumPy {np.__version__} with {blas}")
    print(f"machine: {machine}")
    # Measured before each sweep, while nothing else of the run is running;
    # like a timing, the figure only ever loses to a busy moment of the host,
    # so the highest counts.
    peak, isa = 0.0, None
    cores = os.cpu_count()
    rows = []
    rng = np.random.default_rng(1)
    best = {}  # (operation, n, threads) -> [vorn seconds, NumPy seconds]
    for run in range(args.runs):
        rate, isa = measure_peak(args.peak)
        peak = max(peak, rate)
        if run == args.runs - 1:
            print(f"peak: {peak:.1f} GFLOP/s per core with separate multiply and add ({isa}),"
                  f" the highest of {args.runs} probes")
            print(f"{'operation':<16}{'n':>6}{'threads':>9}{'vorn µs':>13}{'NumPy µs':>13}{'NumPy/vorn':>12}"
                  f"{'vorn rate':>16}{'of peak':>9}{'block/1':>9}")
        for name, sizes, quick_sizes, work, unit, make in cases():
            for n in quick_sizes if args.quick else sizes:
                ours, theirs = make(n, rng)
                for threads in ("1", "pool"):
                    # NumPy's BLAS threads spin for a while after each call, and
                    # vorn's workers spin inside the block: on a small machine
                    # either would steal the other's cores. So BLAS gets time to
                    # fall asleep before vorn runs, and vorn's workers are joined
                    # before NumPy runs.
                    time.sleep(0.3)
                    if threads == "pool":
                        with ParallelComputing():
                            t_ours = best_time(ours, args.budget)
                    else:
                        t_ours = best_time(ours, args.budget)
                    with numpy_threads(1 if threads == "1" else None):
                        t_theirs = best_time(theirs, args.budget)
                    times = best.setdefault((name, n, threads), [t_ours, t_theirs])
                    times[:] = min(times[0], t_ours), min(times[1], t_theirs)
                    if run == args.runs - 1:
                        # The pool row follows the one-thread row of its case.
                        alone = best[(name, n, "1")][0] if threads == "pool" else None
                        peak_here = peak * (cores if threads == "pool" else 1)
                        report(rows, name, n, threads, *times, work, unit, peak_here, alone)

    if args.json:
        with open(args.json, "w") as out:
            json.dump({"machine": machine, "peak_gflops_per_core": peak, "peak_isa": isa, "rows": rows},
                      out, indent=1)
    if args.plot:
        plot(rows, machine, peak, args.plot)


def report(rows, name, n, threads, t_ours, t_theirs, work, unit, peak, alone):
    rate = work(n) / t_ours / unit[1] if work else None
    # Only flops have a peak to compare with; bytes have none measured here.
    of_peak = rate / peak if unit and unit[0] == "GFLOP/s" else None
    speedup = alone / t_ours if alone is not None else None
    rows.append({"operation": name, "n": n, "threads": threads, "vorn_s": t_ours,
                 "numpy_s": t_theirs, "unit": unit[0] if unit else None, "vorn_rate": rate,
                 "numpy_rate": work(n) / t_theirs / unit[1] if work else None,
                 "vorn_of_peak": of_peak, "block_speedup": speedup})
    rate_text = f"{rate:.2f} {unit[0]}" if work else ""
    peak_text = f"{of_peak:.0%}" if of_peak is not None else ""
    speedup_text = f"{speedup:.2f}" if speedup is not None else ""
    print(f"{name:<16}{n:>6}{threads:>9}{t_ours * 1e6:>13.2f}{t_theirs * 1e6:>13.2f}"
          f"{t_theirs / t_ours:>12.2f}{rate_text:>16}{peak_text:>9}{speedup_text:>9}", flush=True)


def plot(rows, machine, peak, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = [("product", "GFLOP/s"), ("inverse", "GFLOP/s"), ("sum", "GB/s"), ("transpose", "GB/s")]
    fig, axes = plt.subplots(1, len(shown), figsize=(4.2 * len(shown), 3.6))
    for ax, (name, unit) in zip(axes, shown):
        for threads, style in (("1", "-"), ("pool", "--")):
            picked = [r for r in rows if r["operation"] == name and r["threads"] == threads and r["n"] > 4]
            if not picked:
                continue
            sizes = [r["n"] for r in picked]
            ax.plot(sizes, [r["vorn_rate"] for r in picked], "o" + style, color="C0", label=f"vorn, {threads}")
            ax.plot(sizes, [r["numpy_rate"] for r in picked], "s" + style, color="C1", label=f"NumPy, {threads}")
        if unit == "GFLOP/s":
            # What the cores reach with separate multiply and add, as vorn computes.
            ax.axhline(peak, color="gray", linestyle=":", linewidth=1, label="peak, 1 core")
            ax.axhline(peak * os.cpu_count(), color="gray", linestyle="--", linewidth=1, label="peak, all cores")
        ax.set_xscale("log", base=2)
        ax.set_title(name)
        ax.set_xlabel("n")
        ax.set_ylabel(unit)
        ax.legend(fontsize=7)
    fig.suptitle(machine, fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main()
