"""vorn_dask: products of Dask arrays with the bits of vorn's products on one
machine, on Dask's threaded scheduler and on local clusters of worker
processes, whatever the chunks, and after a worker dies mid-task."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

REASON = "Dask is not installed: pip install 'vorn[dask]'"
da = pytest.importorskip("dask.array", reason=REASON)
distributed = pytest.importorskip("distributed", reason=REASON)

import cloudpickle  # noqa: E402  (comes with Dask)
import dask  # noqa: E402
import numpy as np  # noqa: E402

import vorn  # noqa: E402
import vorn_dask  # noqa: E402
from helpers import AWKWARD, SANITIZED, run_python  # noqa: E402

# The workers cannot import this file: the functions that they run from it
# travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

# Crosses the kernel's blocks of rows, of columns and of k, none a multiple.
SHAPE = (97, 531, 263)

# ---------------------------------------------------------------------------
# Operands and what vorn computes from them on one machine


def matrix(array):
    m = vorn.Matrix(*array.shape)
    np.asarray(m)[...] = array
    return m


def vector(array):
    v = vorn.Vector.__new__(vorn.Vector)
    v.__setstate__((len(array), array.tobytes()))
    return v


def vorn_product(a, b):
    return np.asarray(matrix(a) * matrix(b))


def vorn_matvec(a, x):
    return np.frombuffer((matrix(a) * vector(x)).__getstate__()[1])


def operands(m, k, n, seed=0):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((m, k)), rng.standard_normal((k, n)), rng.standard_normal(k)


def special(m, k, n):
    """Operands with -0.0 (a row of it, by a column of positive values: zeros
    whose sign depends on how the sum starts), infinities and NaNs, each in a
    few rows or columns among ordinary values, since a NaN or an infinity
    taints the whole row or column of a product."""
    a, b, x = operands(m, k, n, seed=1)
    nan, other_nan, signalling = AWKWARD[0], AWKWARD[1], AWKWARD[2]
    a[1] = -0.0
    b[:, 2] = np.abs(b[:, 2])
    a[4, 10] = np.inf                                   # row 4: +-inf
    a[6, 11], a[6, 12] = np.inf, -np.inf                # row 6: inf - inf somewhere
    a[8, 13] = nan                                      # row 8: NaN
    b[30, 20], b[40, 21] = signalling, -np.inf          # columns 20 and 21
    b[50, 22] = other_nan
    x[:] = np.abs(x)
    x[9] = np.inf
    return a, b, x


def assert_bits(got, want):
    """Arithmetic's bits (the rule in helpers.py): every bit, +0.0 and -0.0
    apart, but every NaN one value."""
    assert got.shape == want.shape and got.dtype == want.dtype == np.float64
    nan = np.isnan(want)
    np.testing.assert_array_equal(np.isnan(got), nan)
    assert np.array_equal(got.view(np.uint64)[~nan], want.view(np.uint64)[~nan])


def ragged(n):
    """Chunks of uneven sizes, one of them a single element."""
    cuts = sorted({min(n, cut) for cut in (0, n, 1, n // 3, n // 3 + 1, (2 * n) // 3)})
    return tuple(b - a for a, b in zip(cuts, cuts[1:]) if b > a) or (0,)


# (name, a's chunks, b's chunks) as functions of (m, k, n).
CHUNKINGS = [
    ("one chunk", lambda m, k, n: (-1, -1), lambda m, k, n: (-1, -1)),
    ("ragged", lambda m, k, n: (ragged(m), ragged(k)), lambda m, k, n: (ragged(k)[::-1], ragged(n))),
    ("rows of one", lambda m, k, n: (1, 64), lambda m, k, n: (100, 131)),
    ("larger than the matrix", lambda m, k, n: (10 * m + 1, 10 * k + 1), lambda m, k, n: (10 * k + 1, 10 * n + 1)),
    ("k split unlike", lambda m, k, n: (40, 17), lambda m, k, n: (250, 90)),
]


def chunked(a, b, x, chunking):
    """a, b and x as Dask arrays; x is cut as b's rows are, not as a's columns."""
    _, for_a, for_b = chunking
    shape = (a.shape[0], a.shape[1], b.shape[1])
    b_chunks = for_b(*shape)
    return (da.from_array(a, chunks=for_a(*shape)), da.from_array(b, chunks=b_chunks),
            da.from_array(x, chunks=(b_chunks[0],)))


# ---------------------------------------------------------------------------
# Where the graphs run


@pytest.fixture(scope="module")
def cluster_3x1():
    yield from local_cluster(3, 1)


@pytest.fixture(scope="module")
def cluster_2x2():
    yield from local_cluster(2, 2)


def local_cluster(workers, threads):
    # All on loopback. The dashboard is off, but the scheduler serves its
    # health and metrics pages all the same: on a free port, not on 8787,
    # where another cluster would make it warn.
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}) as cluster, \
            distributed.Client(cluster, set_as_default=False) as client:
        # The workers run the vorn under test (under a sanitizer, its build).
        assert set(client.run(lambda: vorn.__file__).values()) == {vorn.__file__}
        yield client


def threads(arr):
    return arr.compute(scheduler="threads")


def on(client):
    return lambda arr: client.compute(arr).result(timeout=120)


SCHEDULERS = ["threads", "cluster_3x1", "cluster_2x2"]


@pytest.fixture(params=SCHEDULERS)
def compute(request):
    if request.param == "threads":
        return threads
    return on(request.getfixturevalue(request.param))


# ---------------------------------------------------------------------------
# The same bits


@pytest.mark.parametrize("chunking", CHUNKINGS, ids=[c[0] for c in CHUNKINGS])
@pytest.mark.parametrize("shape", [SHAPE, (1, 1, 1), (64, 128, 1), (3, 0, 2), (0, 5, 3), (4, 5, 0)], ids=str)
def test_products_have_vorn_bits_whatever_the_chunking(shape, chunking):
    a, b, x = operands(*shape)
    dask_a, dask_b, dask_x = chunked(a, b, x, chunking)
    product = vorn_dask.matmul(dask_a, dask_b)
    assert product.chunks == (dask_a.chunks[0], dask_b.chunks[1])
    assert_bits(threads(product), vorn_product(a, b))
    assert_bits(threads(vorn_dask.matvec(dask_a, dask_x)), vorn_matvec(a, x))


@pytest.mark.parametrize("values", [operands, special])
def test_products_have_vorn_bits_on_every_scheduler(compute, values):
    a, b, x = values(*SHAPE)
    want, want_x = vorn_product(a, b), vorn_matvec(a, x)
    if values is special:
        # The values really reach the results: all kinds of them.
        assert np.isnan(want).any() and np.isinf(want).any() and want[1, 2] == 0
        assert np.isnan(want_x).any() and np.isinf(want_x).any()
    for chunking in (CHUNKINGS[1], CHUNKINGS[4]):
        dask_a, dask_b, dask_x = chunked(a, b, x, chunking)
        assert_bits(compute(vorn_dask.matmul(dask_a, dask_b)), want)
        assert_bits(compute(vorn_dask.matvec(dask_a, dask_x)), want_x)


@pytest.mark.parametrize("scheduler", ["synchronous", "cluster_3x1"])
def test_parallel_products_have_the_same_bits(request, scheduler):
    # One thread per process: the layout the docstring prescribes for parallel=True.
    compute = (lambda arr: arr.compute(scheduler="synchronous")) if scheduler == "synchronous" \
        else on(request.getfixturevalue(scheduler))
    a, b, x = special(*SHAPE)
    dask_a, dask_b, dask_x = chunked(a, b, x, CHUNKINGS[1])
    assert_bits(compute(vorn_dask.matmul(dask_a, dask_b, parallel=True)), vorn_product(a, b))
    assert_bits(compute(vorn_dask.matvec(dask_a, dask_x, parallel=True)), vorn_matvec(a, x))


# inf + -inf on purpose: NumPy's warning about it, where the threaded
# scheduler runs NumPy in this process, is no fault.
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_dask_sums_scalar_multiples_and_transposes_are_vorn_bits(compute):
    a, b, _ = special(*SHAPE)
    b = b[:, :SHAPE[0]].T.copy()  # a's shape
    b[1] = -0.0
    A, B = matrix(a), matrix(b)
    dask_a, dask_b = da.from_array(a, chunks=(30, 200)), da.from_array(b, chunks=(45, 77))
    assert (np.signbit(np.asarray(A + B)) & (np.asarray(A + B) == 0)).any()  # -0.0 + -0.0
    assert_bits(compute(dask_a + dask_b), np.asarray(A + B))
    assert_bits(compute(-2.5 * dask_a), np.asarray(-2.5 * A))
    # A transpose only moves values: every bit, NaN payloads too.
    assert compute(dask_a.T).tobytes() == np.asarray(A.T()).tobytes()


@pytest.mark.parametrize("chunks", [(10, 20), ((50, 47), (1, 262)), 1000])
def test_chosen_output_chunks(chunks):
    a, b, x = operands(*SHAPE)
    product = vorn_dask.matmul(da.from_array(a, chunks=(30, 100)), da.from_array(b, chunks=77), chunks=chunks)
    assert product.chunks == da.core.normalize_chunks(chunks, (SHAPE[0], SHAPE[2]))
    assert_bits(threads(product), vorn_product(a, b))
    rows = chunks[0] if isinstance(chunks, tuple) else chunks
    matvec = vorn_dask.matvec(da.from_array(a, chunks=(30, 100)), da.from_array(x, chunks=77), chunks=rows)
    assert matvec.chunks == da.core.normalize_chunks(rows, (SHAPE[0],))
    assert_bits(threads(matvec), vorn_matvec(a, x))


def test_default_chunks_keep_each_task_within_the_chunk_size():
    a, b, x = operands(*SHAPE)
    with dask.config.set({"array.chunk-size": "256KiB"}):
        product = vorn_dask.matmul(da.from_array(a), da.from_array(b))
        matvec = vorn_dask.matvec(da.from_array(a), da.from_array(x))
    k, budget = SHAPE[1], 256 * 1024 // 8
    assert len(product.chunks[0]) > 1 and len(product.chunks[1]) > 1
    assert all(r * k + k * c + r * c <= budget for r in product.chunks[0] for c in product.chunks[1])
    assert len(matvec.chunks[0]) > 1 and all(r * k + k + r <= budget for r in matvec.chunks[0])
    assert_bits(threads(product), vorn_product(a, b))
    assert_bits(threads(matvec), vorn_matvec(a, x))


# ---------------------------------------------------------------------------
# A worker killed in the middle of a task


def gate(block, marks, block_id=None):
    """Passes a block on and notes in marks which process did it; the first
    call of all notes its process and block in "first" and then waits there
    until the process is killed."""
    name = "-".join(map(str, block_id))
    try:
        first = os.open(os.path.join(marks, "first"), os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    except FileExistsError:
        with open(os.path.join(marks, f"ran-{name}-{os.getpid()}"), "w"):
            pass
        return block
    os.write(first, f"{os.getpid()} {name}".encode())
    os.close(first)
    time.sleep(3600)
    raise AssertionError("the worker was not killed")


def test_a_worker_killed_mid_task_changes_no_bit(cluster_3x1, tmp_path):
    client = cluster_3x1
    a, b, x = special(*SHAPE)
    dask_a, dask_b, _ = chunked(a, b, x, CHUNKINGS[1])
    gated = dask_a.map_blocks(gate, marks=str(tmp_path), dtype=np.float64, meta=np.empty((0, 0)))
    future = client.compute(vorn_dask.matmul(gated, dask_b))

    first = tmp_path / "first"
    deadline = time.monotonic() + 120
    while not (first.exists() and first.read_text()):
        assert time.monotonic() < deadline, "no task reached the gate"
        time.sleep(0.01)
    pid, block = first.read_text().split()
    pid = int(pid)
    assert pid in client.run(os.getpid).values()  # a worker's own process waits in the task
    assert not future.done()
    os.kill(pid, signal.SIGKILL)

    assert_bits(future.result(timeout=120), vorn_product(a, b))
    # The killed task ran again, to its end, in another process, and the
    # nanny replaced the killed one.
    again = [int(path.name.rsplit("-", 1)[1]) for path in tmp_path.glob(f"ran-{block}-*")]
    assert again, "the killed task never ran again"
    client.wait_for_workers(3, timeout=60)
    assert pid not in client.run(os.getpid).values()


# ---------------------------------------------------------------------------
# Errors


def dask_of(shape, dtype=np.float64):
    return da.zeros(shape, dtype=dtype, chunks=2)


WRONG = [
    pytest.param(dask_of((3,)), id="1-D"),
    pytest.param(dask_of((2, 2, 2)), id="3-D"),
    pytest.param(dask_of((3, 3), np.float32), id="float32"),
    pytest.param(dask_of((3, 3), np.int64), id="int64"),
    pytest.param(np.zeros((3, 3)), id="numpy"),
    pytest.param(vorn.Matrix(3, 3), id="vorn"),
]


@pytest.mark.parametrize("wrong", WRONG)
def test_operands_of_the_wrong_kind_are_type_errors(wrong):
    good = dask_of((3, 3))
    with pytest.raises(TypeError, match=r"^a must be a 2-D float64 Dask array, not "):
        vorn_dask.matmul(wrong, good)
    with pytest.raises(TypeError, match=r"^b must be a 2-D float64 Dask array, not "):
        vorn_dask.matmul(good, wrong)
    with pytest.raises(TypeError, match=r"^a must be a 2-D float64 Dask array, not "):
        vorn_dask.matvec(wrong, dask_of((3,)))
    if getattr(wrong, "ndim", None) != 1 or wrong.dtype != np.float64:
        with pytest.raises(TypeError, match=r"^x must be a 1-D float64 Dask array, not "):
            vorn_dask.matvec(good, wrong)


def test_the_type_error_says_what_it_got():
    with pytest.raises(TypeError) as raised:
        vorn_dask.matmul(dask_of((3, 3), np.float32), dask_of((3, 3)))
    assert str(raised.value) == "a must be a 2-D float64 Dask array, not a 2-D float32 Dask array"


def vorn_message(operation):
    with pytest.raises(ValueError) as raised:
        operation()
    return str(raised.value)


def test_mismatched_inner_sizes_are_vorn_s_value_errors():
    want = vorn_message(lambda: vorn.Matrix(3, 3) * vorn.Matrix(2, 3))
    with pytest.raises(ValueError) as raised:
        vorn_dask.matmul(dask_of((3, 3)), dask_of((2, 3)))
    assert str(raised.value) == want
    want = vorn_message(lambda: vorn.Matrix(2, 3) * vorn.Vector(4))
    with pytest.raises(ValueError) as raised:
        vorn_dask.matvec(dask_of((2, 3)), dask_of((4,)))
    assert str(raised.value) == want


def test_unknown_chunk_sizes_are_refused():
    a = dask_of((4, 3))
    unknown = a[a[:, 0] == 0]
    with pytest.raises(ValueError, match="compute_chunk_sizes"):
        vorn_dask.matmul(unknown, dask_of((3, 3)))


def test_without_dask_import_vorn_works_and_vorn_dask_says_how_to_install():
    result = run_python("""
        import sys
        sys.modules["dask"] = None  # as if it were not installed
        import vorn
        assert vorn.Matrix(2, 2).shape == (2, 2)
        try:
            import vorn_dask
        except ImportError as error:
            print(error)
        else:
            raise SystemExit("vorn_dask imported without Dask")
        assert "dask" not in {name.split(".")[0] for name in sys.modules if sys.modules[name]}
    """)
    assert result.returncode == 0, result.stderr
    assert "pip install 'vorn[dask]'" in result.stdout


def test_mypy_reads_the_stubs(tmp_path):
    root = pathlib.Path(__file__).resolve().parent.parent
    (tmp_path / "mypy.ini").write_text(f"[mypy]\nmypy_path = {root}\n")
    (tmp_path / "uses.py").write_text(textwrap.dedent("""
        import dask.array as da
        import vorn_dask
        a = da.zeros((3, 3), chunks=2)
        reveal_type(vorn_dask.matmul(a, a, chunks=(1, 2), parallel=True))
        reveal_type(vorn_dask.matvec(a, a[0]))
        vorn_dask.matmul(a, 2.0)
    """))
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--config-file", "mypy.ini",
                             "--cache-dir", str(tmp_path / "cache"), "uses.py"],
                            cwd=tmp_path, capture_output=True, text=True, timeout=300)
    lines = result.stdout.splitlines()
    assert [line for line in lines if "Revealed type" in line] == \
        [f'uses.py:{n}: note: Revealed type is "dask.array.core.Array"' for n in (5, 6)], result.stdout
    assert any(line.startswith("uses.py:7: error:") for line in lines), result.stdout
