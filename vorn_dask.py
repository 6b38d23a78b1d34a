"""vorn's products on Dask arrays, with the bits of vorn's products on one machine.

Dask's own ``a @ b`` computes each output block as a sum over the blocks of
k, added as a tree whose shape follows the chunking: another chunking, other
bits. Here k is never split. Each output block (i, j) is one vorn product of
the whole row panel i of ``a`` (its rows of chunk i, every column) by the
whole column panel j of ``b``, so each element is vorn's sum over all of k in
vorn's order, whatever the chunks, the workers, their threads or their
machines.

Sums, scalar multiples and transposes need nothing of this module: each
element of ``a + b`` or ``s * a`` is one rounding of its operands, and a
transpose only moves elements, so Dask's own ``a + b``, ``s * a`` and ``a.T``
already have the bits of vorn's ``A + B``, ``s * A`` and ``A.T()``.

The inverse is not distributed: every column of it depends on the whole
matrix. Compute it on one machine with ``vorn.Matrix.I``.

Memory. The task of an r x c output block holds vorn's copies of an r x k
and a k x c panel and the r x c result: 8 * (r*k + k*c + r*c) bytes, beside
the input blocks that Dask keeps on the worker. Choose r and c so that this
fits each worker thread's share of its memory; by default every task fits
Dask's ``array.chunk-size`` setting (see ``matmul``).

Layout. vorn holds the interpreter lock for the whole of an operation, so the
threads of one worker process compute its products one at a time. Run worker
processes with one thread each (``LocalCluster(processes=True,
threads_per_worker=1)``, ``dask worker --nthreads 1``) and, with
``parallel=True``, let vorn's pool in each process use that process's CPUs:
one worker process per machine, or per group of CPUs the process is bound to.
"""

try:
    import dask
    import dask.array as da
    import numpy as np
except ImportError as error:
    raise ImportError("vorn_dask needs Dask: pip install 'vorn[dask]'") from error

import math

import vorn

__all__ = ["matmul", "matvec"]

_DOUBLE = 8


def _describe(x):
    if isinstance(x, da.Array):
        return f"a {x.ndim}-D {x.dtype} Dask array"
    return f"{type(x).__module__}.{type(x).__qualname__}"


def _check(name, x, ndim):
    if not (isinstance(x, da.Array) and x.ndim == ndim and x.dtype == np.float64):
        raise TypeError(f"{name} must be a {ndim}-D float64 Dask array, not {_describe(x)}")
    if any(math.isnan(size) for size in x.shape):
        raise ValueError(f"{name} has chunks of unknown size; call its compute_chunk_sizes() first")


def _split(chunks, most):
    """The chunks, each cut into nearly equal pieces of at most most."""
    pieces = []
    for size in chunks:
        count = max(1, -(-size // most))
        pieces += [size // count + (p < size % count) for p in range(count)]
    return tuple(pieces)


def _budget():
    return dask.utils.parse_bytes(dask.config.get("array.chunk-size")) // _DOUBLE


def _fit(rows, cols, k):
    """rows and cols split until a task of r x c holds r*k + k*c + r*c
    doubles within array.chunk-size: square blocks of side s, the largest with
    2*s*k + s*s doubles in the budget (at least 1)."""
    side = max(1, math.isqrt(k * k + _budget()) - k)
    return _split(rows, side), _split(cols, side)


def _panel(blocks, axis, shape):
    """A vorn Matrix of the given shape filled, through its buffer, with the
    blocks laid side by side along axis."""
    panel = vorn.Matrix(*shape)
    view = np.asarray(panel)
    start = 0
    for block in blocks:
        stop = start + block.shape[axis]
        if axis:
            view[:, start:stop] = block
        else:
            view[start:stop] = block
        start = stop
    return panel


def _product_block(a_blocks, b_blocks, parallel):
    a = _panel(a_blocks, 1, (a_blocks[0].shape[0], sum(block.shape[1] for block in a_blocks)))
    b = _panel(b_blocks, 0, (a.ncols, b_blocks[0].shape[1]))
    if parallel:
        with vorn.ParallelComputing():
            c = a * b
    else:
        c = a * b
    # The view keeps c alive as its base: the result is not copied again.
    return np.asarray(c)


def _vector_block(a_blocks, x_blocks, parallel):
    x = np.concatenate(x_blocks)
    a = _panel(a_blocks, 1, (a_blocks[0].shape[0], len(x)))
    v = vorn.Vector.__new__(vorn.Vector)
    v.__setstate__((len(x), x.tobytes()))
    if parallel:
        with vorn.ParallelComputing():
            y = a * v
    else:
        y = a * v
    size, data = y.__getstate__()
    return np.frombuffer(data, dtype=np.float64, count=size)


def matmul(a, b, *, chunks=None, parallel=False):
    """The product of two 2-D float64 Dask arrays, a Dask array with, in every
    element, the bits of vorn's ``A * B`` for the same operands

    Each output block is one vorn product of a whole row panel of ``a`` by a
    whole column panel of ``b``: k is never split, so neither the chunks nor
    the scheduler nor the workers change a bit.

    chunks: the output's chunks, in any form Dask's ``chunks=`` takes, for
    ``(rows, cols)``. By default rows follow ``a``'s row chunks and columns
    ``b``'s column chunks, each cut into nearly equal pieces where a task would
    hold more than Dask's ``array.chunk-size`` (128 MiB unless configured):
    the task of an r x c block holds 8 * (r*k + k*c + r*c) bytes, so with k
    inner columns, square blocks of side s = sqrt(k*k + budget/8) - k fit.
    Larger blocks read the panels fewer times (``a`` is read once per column
    chunk, ``b`` once per row chunk); choose the largest whose task fits a
    worker thread's memory.

    parallel: compute each task's product inside ``vorn.ParallelComputing()``,
    on a pool of one thread per CPU of the worker's machine. vorn holds the
    interpreter lock for the whole product, so use worker processes with one
    thread each.

    Raises TypeError when ``a`` or ``b`` is not a 2-D float64 Dask array, and
    ValueError with vorn's own message when ``a``'s columns are not ``b``'s
    rows.
    """
    _check("a", a, 2)
    _check("b", b, 2)
    (m, k), (k_b, n) = a.shape, b.shape
    if k != k_b:
        raise ValueError(f"matrix shapes do not match: {(m, k)} * {(k_b, n)}")
    if chunks is None:
        rows, cols = _fit(a.chunks[0], b.chunks[1], k)
    else:
        rows, cols = da.core.normalize_chunks(chunks, (m, n), dtype=np.float64)
    # Both operands take the coarser of their chunkings of k, so that their
    # blocks meet as they are, and Dask need not align them (which would refine
    # them, and warn about a graph that has as many tasks as output blocks by
    # design). With concatenate=False each task receives the lists of blocks
    # along k and lays them into vorn's panels itself, in one copy.
    inner = min(a.chunks[1], b.chunks[0], key=len)
    a = a.rechunk({0: rows, 1: inner})
    b = b.rechunk({0: inner, 1: cols})
    return da.blockwise(_product_block, "ij", a, "ik", b, "kj", dtype=np.float64,
                        align_arrays=False, concatenate=False, parallel=parallel,
                        meta=np.empty((0, 0), dtype=np.float64))


def matvec(a, x, *, chunks=None, parallel=False):
    """The product of a 2-D float64 Dask array and a 1-D one, a Dask array
    with, in every element, the bits of vorn's ``A * x`` for the same operands

    Each output block is one vorn product of a whole row panel of ``a`` by the
    whole of ``x``. chunks: the output's chunks; by default ``a``'s row chunks,
    cut where a task would hold more than ``array.chunk-size``
    (8 * (r*k + k + r) bytes for r rows). parallel, the errors and the layout
    are those of ``matmul``.
    """
    _check("a", a, 2)
    _check("x", x, 1)
    (m, k), (k_x,) = a.shape, x.shape
    if k != k_x:
        raise ValueError(f"matrix and vector sizes do not match: {(m, k)} * {k_x}")
    if chunks is None:
        rows = _split(a.chunks[0], max(1, (_budget() - k) // (k + 1)))
    else:
        (rows,) = da.core.normalize_chunks(chunks, (m,), dtype=np.float64)
    inner = min(a.chunks[1], x.chunks[0], key=len)
    a = a.rechunk({0: rows, 1: inner})
    x = x.rechunk({0: inner})
    return da.blockwise(_vector_block, "i", a, "ik", x, "k", dtype=np.float64,
                        align_arrays=False, concatenate=False, parallel=parallel,
                        meta=np.empty((0,), dtype=np.float64))
