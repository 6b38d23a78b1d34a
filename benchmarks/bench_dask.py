"""Times a product on a Dask cluster: vorn_dask.matmul against Dask's own a @ b.

    .venv/bin/python benchmarks/bench_dask.py [--n N] [--workers W] [--chunks C ...] [--runs R]

A LocalCluster of W worker processes with one thread each, on loopback, and
two n x n operands made on the workers once and then rechunked for each
chunking (a rechunk only moves values, so every chunking multiplies the same
numbers). For each chunking it prints the best time of R runs of each product,
Dask's time over vorn_dask's (above 1, vorn_dask is faster), and the SHA-256
of each result; at the end, whether each product's bits were the same for
every chunking, and whether vorn_dask's were those of vorn's product on one
machine. The workers limit NumPy's BLAS to their one thread, as Dask sets
them up by default. Not a test: the times vary with the machine and whatever
else runs on it.
"""

import argparse
import hashlib
import time

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, wait

import vorn
import vorn_dask


def forgotten(client, key):
    return not client.run_on_scheduler(lambda dask_scheduler: key in dask_scheduler.tasks)


def best_time(client, make, runs):
    """The best time of runs computations of make()'s graph, each to its
    blocks in the workers' memory, and the result of the last, gathered. Each
    run's blocks are released before the next: the graphs share their keys,
    and blocks still held would be taken as they are without computing."""
    best = float("inf")
    for run in range(runs):
        start = time.perf_counter()
        product = client.persist(make())
        wait(product)
        best = min(best, time.perf_counter() - start)
        if run < runs - 1:
            key = product.__dask_keys__()[0][0]
            del product
            while not forgotten(client, key):
                time.sleep(0.01)
    return best, product.compute()


def sha256(array):
    return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=4096)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--chunks", type=int, nargs="+", default=[512, 1024, 2048])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    n = args.n

    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}) as cluster, \
            Client(cluster) as client:
        rng = da.random.default_rng(2027)
        a = rng.standard_normal((n, n), chunks=1024).persist()
        b = rng.standard_normal((n, n), chunks=1024).persist()
        wait([a, b])
        print(f"{n} x {n} product, {args.workers} worker processes x 1 thread, best of {args.runs}")
        print(f"{'chunks':>8} {'vorn_dask s':>12} {'a @ b s':>10} {'Dask/vorn_dask':>15}  SHA-256 vorn_dask / a @ b")
        hashes = {"vorn_dask": set(), "a @ b": set()}
        for chunks in args.chunks:
            ca, cb = a.rechunk(chunks).persist(), b.rechunk(chunks).persist()
            wait([ca, cb])
            ours, ours_c = best_time(client, lambda: vorn_dask.matmul(ca, cb), args.runs)
            theirs, theirs_c = best_time(client, lambda: ca @ cb, args.runs)
            hashes["vorn_dask"].add(sha256(ours_c))
            hashes["a @ b"].add(sha256(theirs_c))
            print(f"{chunks:>8} {ours:>12.3f} {theirs:>10.3f} {theirs / ours:>15.2f}  "
                  f"{sha256(ours_c)[:16]} / {sha256(theirs_c)[:16]}")
            del ca, cb
        for name, found in hashes.items():
            verdict = "the same for every chunking" if len(found) == 1 else f"{len(found)} different results"
            print(f"{name}: {verdict}")

        A, B = vorn.Matrix(n, n), vorn.Matrix(n, n)
        np.asarray(A)[...] = a.compute()
        np.asarray(B)[...] = b.compute()
        with vorn.ParallelComputing():
            C = A * B
        same = hashes["vorn_dask"] == {sha256(np.asarray(C))}
        print(f"vorn_dask is vorn's product on one machine: {'yes' if same else 'NO'}")


if __name__ == "__main__":
    main()
