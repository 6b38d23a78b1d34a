"""Times vorn and NumPy side by side in one run and prints their ratios.

    .venv/bin/python benchmarks/bench.py [--quick] [--runs N] [--json FILE] [--plot FILE]
                                         [--peak PROBE] [--stream PROBE] [--no-scaling]

Each figure is the best of repeated runs within a time budget per case. The
ratio is NumPy's time over vorn's, so above 1 vorn is faster. "1 thread" rows
limit NumPy's BLAS to one thread and run vorn outside ParallelComputing; "pool"
rows run vorn inside a ParallelComputing block and NumPy, with the block
closed, on H BLAS threads, H being the CPUs this process may run on (its
affinity mask, which also sizes the pool), and say how much faster vorn ran
there than on one thread. The "of bound" column gives vorn's rate as a
fraction of what its threads can reach. For products and inverses that is the
rate of a separate multiply and add (vorn never fuses them), one core's for
a 1 thread row and H times that for a pool row: the probe --peak (the
vorn_peak target of a developer build) measures it before each sweep, and the
highest of those counts. For the memory-bound rows it is the machine's STREAM
add bandwidth, on one thread or on H, which the probe --stream (vorn_stream)
measures the same way; both count 24 bytes for an element of a sum, the
write-allocate read of the result's lines not included.
After each sweep, one child process per CPU count (1, 2, 4, 8 and H) restricts
itself to that many CPUs before it starts a block and times the products at
n = 1024 and 2048 and the inverse at 1024, vorn in a block and NumPy on as
many BLAS threads, for the speedup against the count of CPUs allowed.
Set on some processors for older OpenBLAS builds, OPENBLAS_CORETYPE and
OPENBLAS_L2_SIZE make a current NumPy run an older kernel: the bench drops
both from its own environment before NumPy loads, and prints the kernel that
then runs.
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
import sys
import time

# Before NumPy loads its BLAS, which reads them once; the children inherit the
# environment without them.
DROPPED_ENV = {name: os.environ.pop(name) for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
               if name in os.environ}

import numpy as np  # noqa: E402

from vorn import Matrix, NumThreads, ParallelComputing, Vector  # noqa: E402

try:
    from threadpoolctl import threadpool_info, threadpool_limits
except ImportError:  # the figures then let NumPy use all its threads
    threadpool_info = threadpool_limits = None


def best_time(fn, budget):
    start = time.perf_counter()
    fn()  # warm-up: first touches of fresh pages are not what we measure
    warm_up = time.perf_counter() - start
    # A call of several budgets (the one-thread product at n = 4096 takes a
    # second or more) is timed once per sweep: its first touches cost a few
    # milliseconds of it, and the sweeps still give it several chances.
    if warm_up >= 4 * budget:
        return warm_up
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
        ("product", [4, 64, 256, 512, 1024, 2048, 4096], [4, 256], lambda n: 2 * n**3, flops, product),
        ("inverse", [4, 64, 256, 1024, 2048], [4, 256], lambda n: 2 * n**3, flops, inverse),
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


def measure_stream(probe, threads):
    """The machine's STREAM add bandwidth in GB/s on this many threads."""
    rate, _ = subprocess.run([probe, str(threads)], capture_output=True, text=True, check=True).stdout.split()
    return float(rate)


def numpy_threads(limit):
    if threadpool_limits is None:
        return contextlib.nullcontext()
    return threadpool_limits(limits=limit)


def blas_kernels():
    if threadpool_info is None:
        return "unknown BLAS"
    return ", ".join(f"{p.get('internal_api')} {p.get('version')} ({p.get('architecture')})"
                     for p in threadpool_info() if p.get("user_api") == "blas") or "unknown BLAS"


# The cases of the scaling plot: operation, n.
SCALING = [("product", 1024), ("product", 2048), ("inverse", 1024)]


def scaling_counts(cpus):
    return sorted({c for c in (1, 2, 4, 8) if c < cpus} | {cpus})


def scaling_child(budget):
    """Runs in a child restricted to some CPUs: the scaling cases' times as JSON.

    The child with one CPU also times vorn outside a block, the baseline of
    vorn's speedups; NumPy's is its time on one thread, in the same child.
    """
    cpus = len(os.sched_getaffinity(0))
    with ParallelComputing():
        pool = NumThreads()
    rng = np.random.default_rng(1)
    makers = {name: make for name, _, _, _, _, make in cases()}
    out = []
    for name, n in SCALING:
        ours, theirs = makers[name](n, rng)
        time.sleep(0.3)  # BLAS threads fall asleep before vorn runs
        with ParallelComputing():
            t_block = best_time(ours, budget)
        t_alone = best_time(ours, budget) if cpus == 1 else None
        with numpy_threads(cpus):
            t_theirs = best_time(theirs, budget)
        out.append({"operation": name, "n": n, "cpus": cpus, "pool_threads": pool,
                    "vorn_block_s": t_block, "vorn_alone_s": t_alone, "numpy_s": t_theirs})
    json.dump(out, sys.stdout)


def run_scaling(counts, budget, best):
    """One child per count, each restricted to the first CPUs of this process's."""
    allowed = sorted(os.sched_getaffinity(0))
    for count in counts:
        picked = set(allowed[:count])
        # Set in the child before it runs Python: every thread it starts,
        # NumPy's BLAS threads and vorn's workers, inherits the mask.
        child = subprocess.run([sys.executable, __file__, "--scaling-child", "--budget", str(budget)],
                               capture_output=True, text=True, check=True,
                               preexec_fn=lambda: os.sched_setaffinity(0, picked))
        for row in json.loads(child.stdout):
            key = (row["operation"], row["n"], row["cpus"])
            kept = best.setdefault(key, row)
            for field in ("vorn_block_s", "vorn_alone_s", "numpy_s"):
                if row[field] is not None:
                    kept[field] = min(kept[field], row[field])


def scaling_rows(best):
    """Each side's speedup over its own time on one CPU, by count of CPUs."""
    rows = []
    for (name, n, cpus), row in sorted(best.items()):
        base = best.get((name, n, 1))
        rows.append(dict(row, vorn_speedup=base["vorn_alone_s"] / row["vorn_block_s"] if base else None,
                         numpy_speedup=base["numpy_s"] / row["numpy_s"] if base else None))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a few sizes only, and no scaling children")
    parser.add_argument("--budget", type=float, default=0.5, help="seconds per case and side")
    parser.add_argument("--runs", type=int, default=1,
                        help="sweep this many times and keep each side's best time per row: on a"
                             " shared machine a single sweep catches some rows at a bad moment")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--plot", help="draw throughput against n into this PNG (needs matplotlib)")
    build = pathlib.Path(__file__).parent.parent / "build" / "dev"
    parser.add_argument("--peak", default=build / "vorn_peak",
                        help="the peak probe to run (default: %(default)s)")
    parser.add_argument("--stream", default=build / "vorn_stream",
                        help="the bandwidth probe to run (default: %(default)s)")
    parser.add_argument("--no-scaling", action="store_true", help="skip the children of the scaling plot")
    parser.add_argument("--scaling-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.scaling_child:
        scaling_child(args.budget)
        return

    cpus = len(os.sched_getaffinity(0))
    blas = blas_kernels()
    machine = (f"{platform.machine()}, {os.cpu_count()} cores, {cpus} allowed, Python {platform.python_version()},"
               f" NumPy {np.__version__} with {blas}")
    print(f"machine: {machine}")
    if DROPPED_ENV:
        print("NumPy's BLAS runs without " + ", ".join(f"{k}={v}" for k, v in DROPPED_ENV.items())
              + f": its kernel is {blas}")
    # Measured before each sweep, while nothing else of the run is running;
    # like a timing, the figure only ever loses to a busy moment of the host,
    # so the highest counts.
    peak, isa, stream_1, stream_all = 0.0, None, 0.0, 0.0
    rows = []
    rng = np.random.default_rng(1)
    best = {}  # (operation, n, threads) -> [vorn seconds, NumPy seconds]
    scaling = {}  # (operation, n, cpus) -> the child's row, best times kept
    counts = [] if args.no_scaling or args.quick else scaling_counts(cpus)
    for run in range(args.runs):
        rate, isa = measure_peak(args.peak)
        peak = max(peak, rate)
        stream_1 = max(stream_1, measure_stream(args.stream, 1))
        stream_all = max(stream_all, measure_stream(args.stream, cpus))
        if run == args.runs - 1:
            print(f"peak: {peak:.1f} GFLOP/s per core with separate multiply and add ({isa}),"
                  f" the highest of {args.runs} probes")
            print(f"STREAM add: {stream_1:.1f} GB/s on 1 thread, {stream_all:.1f} GB/s on {cpus},"
                  f" 24 bytes an element, write allocation not counted; the highest of {args.runs} probes")
            print(f"{'operation':<16}{'n':>6}{'threads':>9}{'vorn µs':>13}{'NumPy µs':>13}{'NumPy/vorn':>12}"
                  f"{'vorn rate':>16}{'of bound':>10}{'block/1':>9}")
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
                    with numpy_threads(1 if threads == "1" else cpus):
                        t_theirs = best_time(theirs, args.budget)
                    times = best.setdefault((name, n, threads), [t_ours, t_theirs])
                    times[:] = min(times[0], t_ours), min(times[1], t_theirs)
                    if run == args.runs - 1:
                        # The pool row follows the one-thread row of its case.
                        alone = best[(name, n, "1")][0] if threads == "pool" else None
                        bound = {"GFLOP/s": peak * (cpus if threads == "pool" else 1),
                                 "GB/s": stream_all if threads == "pool" else stream_1}
                        report(rows, name, n, threads, *times, work, unit, bound, alone)
        run_scaling(counts, args.budget, scaling)

    speedups = scaling_rows(scaling)
    if speedups:
        print("speedup over one CPU, vorn in a block and NumPy on as many BLAS threads:")
        print(f"{'operation':<16}{'n':>6}{'CPUs':>6}{'pool':>6}{'vorn µs':>13}{'NumPy µs':>13}{'NumPy/vorn':>12}"
              f"{'vorn':>8}{'NumPy':>8}")
        for r in speedups:
            print(f"{r['operation']:<16}{r['n']:>6}{r['cpus']:>6}{r['pool_threads']:>6}{r['vorn_block_s'] * 1e6:>13.0f}"
                  f"{r['numpy_s'] * 1e6:>13.0f}{r['numpy_s'] / r['vorn_block_s']:>12.2f}"
                  f"{r['vorn_speedup'] or 0:>8.2f}{r['numpy_speedup'] or 0:>8.2f}")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"machine": machine, "cpus_allowed": cpus, "numpy_env_dropped": DROPPED_ENV,
                       "peak_gflops_per_core": peak, "peak_isa": isa,
                       "stream_add_gbs": {"1": stream_1, str(cpus): stream_all},
                       "stream_bytes": "24 per element, write allocation not counted",
                       "rows": rows, "scaling": speedups},
                      out, indent=1)
    if args.plot:
        plot(rows, speedups, machine, peak, (stream_1, stream_all), cpus, args.plot)


def report(rows, name, n, threads, t_ours, t_theirs, work, unit, bound, alone):
    rate = work(n) / t_ours / unit[1] if work else None
    of_bound = rate / bound[unit[0]] if work and bound[unit[0]] else None
    speedup = alone / t_ours if alone is not None else None
    rows.append({"operation": name, "n": n, "threads": threads, "vorn_s": t_ours,
                 "numpy_s": t_theirs, "unit": unit[0] if unit else None, "vorn_rate": rate,
                 "numpy_rate": work(n) / t_theirs / unit[1] if work else None,
                 "vorn_of_peak": of_bound if unit and unit[0] == "GFLOP/s" else None,
                 "vorn_of_stream": of_bound if unit and unit[0] == "GB/s" else None,
                 "block_speedup": speedup})
    rate_text = f"{rate:.2f} {unit[0]}" if work else ""
    bound_text = f"{of_bound:.0%}" if of_bound is not None else ""
    speedup_text = f"{speedup:.2f}" if speedup is not None else ""
    print(f"{name:<16}{n:>6}{threads:>9}{t_ours * 1e6:>13.2f}{t_theirs * 1e6:>13.2f}"
          f"{t_theirs / t_ours:>12.2f}{rate_text:>16}{bound_text:>10}{speedup_text:>9}", flush=True)


def plot(rows, speedups, machine, peak, stream, cpus, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = [("product", "GFLOP/s"), ("inverse", "GFLOP/s"), ("sum", "GB/s"), ("transpose", "GB/s")]
    panels = len(shown) + (1 if speedups else 0)
    fig, axes = plt.subplots(1, panels, figsize=(4.2 * panels, 3.6))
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
            ax.axhline(peak * cpus, color="gray", linestyle="--", linewidth=1, label=f"peak, {cpus} cores")
        else:
            ax.axhline(stream[0], color="gray", linestyle=":", linewidth=1, label="STREAM add, 1 thread")
            ax.axhline(stream[1], color="gray", linestyle="--", linewidth=1, label=f"STREAM add, {cpus} threads")
        ax.set_xscale("log", base=2)
        ax.set_title(name)
        ax.set_xlabel("n")
        ax.set_ylabel(unit)
        ax.legend(fontsize=7)
    if speedups:
        ax = axes[-1]
        counts = sorted({r["cpus"] for r in speedups})
        ax.plot(counts, counts, ":", color="gray", linewidth=1, label="linear")
        for (name, n), marker in zip(SCALING, "o^s"):
            picked = [r for r in speedups if (r["operation"], r["n"]) == (name, n) and r["vorn_speedup"]]
            if not picked:
                continue
            shown_counts = [r["cpus"] for r in picked]
            ax.plot(shown_counts, [r["vorn_speedup"] for r in picked], marker + "-", color="C0",
                    label=f"vorn, {name} {n}")
            ax.plot(shown_counts, [r["numpy_speedup"] for r in picked], marker + "--", color="C1",
                    label=f"NumPy, {name} {n}")
        ax.set_title("speedup over one CPU")
        ax.set_xlabel("CPUs allowed")
        ax.set_ylabel("speedup")
        ax.set_xticks(counts)
        ax.legend(fontsize=6)
    fig.suptitle(machine, fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main()
