"""vorn inside the programs that use it: forked children, limits on memory and
threads, Ctrl-C, NumPy scalars and subinterpreters.

Whatever could abort or hang runs in a child interpreter with a timeout, and
reports what it saw as one JSON line."""

import functools
import json
import os
import resource
import signal

import numpy as np
import pytest

from helpers import CHILD_PRELUDE, SANITIZED, matrix, run_python, vector
from vorn import Matrix, Vector

# What ParallelComputing sizes its pool by: the CPUs this process may run on.
H = len(os.sched_getaffinity(0))

PRELUDE = CHILD_PRELUDE + """
import resource, signal
import vorn
from vorn import Matrix, NumThreads, ParallelComputing, Vector

# Python keeps SIGINT ignored when it starts with it ignored, as everything
# started from a script's background job (`make test &`) does; a terminal's
# interpreter raises KeyboardInterrupt, and that is the one these children play.
signal.signal(signal.SIGINT, signal.default_int_handler)

def limit_address_space(spare):
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + spare, resource.RLIM_INFINITY))

def ctrl_c_soon(delay=0.01):
    # A SIGINT to the whole process, as a terminal's Ctrl-C is, delay seconds
    # after this is called; returns that moment on time.monotonic's clock. The
    # kernel sends it, from a one-shot timer: a process started to send it must
    # first be given a core, which a block's spinning workers can hold for
    # longer than the operation the signal should land in.
    import ctypes
    librt = ctypes.CDLL("librt.so.1", use_errno=True)
    # struct sigevent: sigev_value, sigev_signo, sigev_notify (SIGEV_SIGNAL,
    # 0), then a union that is unused here; struct itimerspec: interval, value,
    # the value an absolute time (TIMER_ABSTIME) on the clock time.monotonic
    # reads, so that the moment returned is the one the timer fires at.
    event = (ctypes.c_int * 16)()
    event[2] = signal.SIGINT
    timer = ctypes.c_void_p()
    due = time.monotonic() + delay
    when = (ctypes.c_long * 4)(0, 0, int(due), int(due % 1 * 1e9))
    if (librt.timer_create(time.CLOCK_MONOTONIC, event, ctypes.byref(timer)) != 0
            or librt.timer_settime(timer, 1, when, None) != 0):
        raise OSError(ctypes.get_errno(), "timer_create")
    return due

def filled(rows, cols, seed):
    m = Matrix(rows, cols)
    m[:, :] = 0.0
    for i in range(rows):
        m[i, (i * seed) % cols] = 1.0 + i % 7
    return m
"""

run_child = functools.partial(run_python, prelude=PRELUDE)


def reported(result):
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout.splitlines()[-1])


# ---------------------------------------------------------------- fork

def test_a_child_forked_inside_a_block_starts_with_no_workers():
    result = run_child("""
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        A = filled(300, 300, 7)
        expected = (A * A).__getstate__()
        with ParallelComputing():
            # Forks at once: the fork waits until every worker is in its loop,
            # holding no lock of an allocator (a sanitizer's is not fork-safe).
            base = threads()
            pid = os.fork()
            if pid == 0:
                seen = [NumThreads(), threads(), (A * A).__getstate__() == expected]
                with ParallelComputing():
                    seen += [NumThreads(), (A * A).__getstate__() == expected]
                seen.append(NumThreads())
                print(json.dumps(seen), flush=True)
                sys.exit(7)  # from inside the block the parent forked in
            _, status = os.waitpid(pid, 0)
            parent = [os.waitstatus_to_exitcode(status), NumThreads(), threads() - base,
                      (A * A).__getstate__() == expected]
        report(parent)
    """, timeout=60)
    child, parent = (json.loads(line) for line in result.stdout.splitlines())
    assert child == [0, 1, True, H, True, 0]
    assert reported(result) == [7, H, 0, True]
    assert "Error" not in result.stderr, result.stderr


def test_children_forked_as_a_block_starts_never_hang():
    # Workers still starting allocate, and now and then one holds an
    # allocator's lock; a child forked at that moment, with an allocator not
    # made safe across fork (a sanitizer's), would wait on it for ever.
    result = run_child("""
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        A = filled(40, 40, 3)
        expected = (A * A).__getstate__()
        codes = []
        for _ in range(30):
            with ParallelComputing():
                pid = os.fork()
                if pid == 0:
                    with ParallelComputing():
                        same = (A * A).__getstate__() == expected
                    os._exit(0 if same else 1)
                codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        report(codes)
    """, timeout=120)
    assert reported(result) == [0] * 30


def test_a_fork_pool_made_inside_a_block_runs_blocks_in_its_tasks():
    result = run_child("""
        import multiprocessing
        A = filled(300, 300, 5)
        expected = (A * A).__getstate__()

        def task(k):
            with ParallelComputing():
                same = (A * A).__getstate__() == expected
            return same, NumThreads()

        with ParallelComputing():
            with multiprocessing.get_context("fork").Pool(2) as pool:
                outcomes = pool.map(task, range(6))
            after = (A * A).__getstate__() == expected
        report([outcomes, after])
    """, timeout=120)
    assert reported(result) == [[[True, 0]] * 6, True]


# ---------------------------------------------------------------- limits

@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator reserves its address space up front")
@pytest.mark.skipif(H < 2, reason="needs a second worker to fail")
def test_a_block_that_fails_to_start_leaves_no_worker_running():
    def limits():
        # Room for one worker's stack of 250 MB, not for a second.
        resource.setrlimit(resource.RLIMIT_STACK, (250_000 * 1024, resource.RLIM_INFINITY))
        resource.setrlimit(resource.RLIMIT_AS, (400_000 * 1024, resource.RLIM_INFINITY))

    result = run_child("""
        base = threads()
        try:
            with ParallelComputing():
                outcome = "started"
        except RuntimeError as error:
            outcome = str(error)
        settle(base)
        A = filled(200, 200, 3)
        report([outcome, NumThreads(), (A * A)[0, 0]])
    """, timeout=60, preexec_fn=limits)
    assert reported(result) == ["Resource temporarily unavailable", 0, 1.0]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator reserves its address space up front")
@pytest.mark.parametrize("spare", [0, 4 << 10, 8 << 10, 12 << 10, 16 << 10, 64 << 10])
def test_a_block_short_of_memory_for_its_workers_raises_or_starts(spare):
    # Room for one worker's stack of 8 MiB and a few KiB: the first worker
    # starts with next to nothing left for its first allocations, the C
    # library's thread-local storage among them, and no second one starts.
    def limits():
        resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, resource.RLIM_INFINITY))

    result = run_child("""
        A = filled(300, 300, 3)
        expected = (A * A)[0, 0]
        base = threads()
        pc = ParallelComputing()
        limit_address_space((8 << 20) + int(sys.argv[1]))
        try:
            with pc:
                try:
                    outcome = (A * A)[0, 0] == expected
                except MemoryError:
                    outcome = "MemoryError"
        except RuntimeError as error:
            outcome = str(error)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        settle(base)
        report([outcome, NumThreads(), (A * A)[0, 0] == expected])
    """, spare, timeout=60, preexec_fn=limits)
    outcome, workers, same = reported(result)
    assert outcome in ("Resource temporarily unavailable", "MemoryError", True)
    assert (workers, same) == (0, True)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator reserves its address space up front")
def test_memory_running_out_as_a_block_starts_is_a_memory_error():
    # The limit comes as soon as the block is entered: every worker has then
    # finished starting, and a product, which needs scratch on each of them,
    # is right or a MemoryError. Each run is a fresh process, whose workers
    # are the first threads to start there.
    for _ in range(8):
        result = run_child("""
            A = filled(300, 300, 3)
            expected = (A * A).__getstate__()
            pc = ParallelComputing()
            pc.__enter__()
            limit_address_space(0)
            try:
                outcome = (A * A).__getstate__() == expected
            except MemoryError:
                outcome = "MemoryError"
            pc.__exit__(None, None, None)
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            report([outcome, NumThreads(), (A * A).__getstate__() == expected])
        """, timeout=60)
        outcome, workers, same = reported(result)
        assert outcome in ("MemoryError", True) and (workers, same) == (0, True)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator reserves its address space up front")
@pytest.mark.parametrize("make", [
    "Matrix(6000, 6000); x[:, :] = 0.5",
    "Vector(36_000_000); x[:] = 0.5",
])
def test_text_is_whole_or_a_memory_error(make):
    # "0.5, " per element: 180 MB of text, while 150 MB are left.
    result = run_child(f"""
        x = {make}
        limit_address_space(150 << 20)
        try:
            text = str(x)
            outcome = [len(text), text[-8:]]
        except MemoryError:
            outcome = "MemoryError"
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        report([outcome, len(str(x))])
    """, timeout=120)
    outcome, whole = reported(result)
    assert outcome == "MemoryError"
    assert whole >= 36_000_000 * 5 - 2


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's operator new ends the process on a size it cannot "
                                      "allocate, where the C++ library's throws")
def test_text_that_cannot_fit_fails_at_once():
    # 2 TiB of "\n " for a matrix that exists: refused before any is written.
    result = run_child("""
        try:
            str(Matrix(2**40, 0))
            outcome = "built"
        except MemoryError:
            outcome = "MemoryError"
        report(outcome)
    """, timeout=60)
    assert reported(result) == "MemoryError"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator reserves its address space up front")
def test_pickled_states_and_copies_under_memory_pressure_are_memory_errors():
    result = run_child("""
        import copy, pickle
        M = Matrix(2000, 2000)
        M[:, :] = 0.25
        v = Vector(4_000_000)
        v[:] = 0.25
        state = M.__getstate__()
        limit_address_space(8 << 20)
        outcomes = []
        for attempt in (M.__getstate__, lambda: pickle.dumps(M), lambda: copy.copy(M),
                        lambda: copy.deepcopy(M), v.__getstate__, lambda: pickle.dumps(v)):
            try:
                attempt()
                outcomes.append("done")
            except MemoryError:
                outcomes.append("MemoryError")
            except Exception as error:
                outcomes.append(f"{type(error).__name__}: {error}")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        report([outcomes, M.__getstate__() == state])
    """, timeout=60)
    assert reported(result) == [["MemoryError"] * 6, True]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator reserves its address space up front")
@pytest.mark.parametrize("where", ["serial", "block"])
def test_a_products_scratch_is_in_proportion_to_its_operands(where):
    # Thin, wide and tall products, with room for the result, a quarter of the
    # operands and 16 MiB. A column of B packed 24 wide took 12 times the
    # operands of 1 x 4e6 by 4e6 x 1, and a few rows of A kept all of B packed.
    shapes = [(1, 4_000_000, 1), (8, 1_000_000, 1), (30, 200_000, 1), (1, 1_000_000, 5),
              (1, 4000, 3000), (2000, 1, 2000), (4000, 300, 1)]
    result = run_child(f"""
        import contextlib
        outcomes = []
        # A block starts once every worker has made what it allocates for
        # itself, so the limits below meet only the products.
        with ParallelComputing() if {where == "block"} else contextlib.nullcontext():
            for m, k, n in {shapes}:
                A, B = Matrix(m, k), Matrix(k, n)
                A[:, :] = 0.5
                B[:, :] = 0.5
                limit_address_space(m * n * 8 + (m * k + k * n) * 8 // 4 + (16 << 20))
                try:
                    C = A * B
                    outcomes.append([C[0, 0], C[m - 1, n - 1]])
                except MemoryError:
                    outcomes.append("MemoryError")
                resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                del A, B
                C = None
        report(outcomes)
    """, timeout=120)
    assert reported(result) == [[k / 4, k / 4] for _, k, _ in shapes]


@pytest.mark.skipif(SANITIZED, reason="sanitizer builds keep no freed result, so that they catch its reads")
def test_a_blocks_freed_results_serve_the_next_and_go_when_it_ends_or_memory_runs_short():
    # 128 MB a result: a freed one is kept for the next of its size, a result
    # of another size that has no room for itself beside it has it let go
    # first, and the block's end lets go of whatever is still kept.
    result = run_child("""
        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * resource.getpagesize()
        mb = 1 << 20
        with ParallelComputing():
            A = Matrix(4000, 4000)
            A[:, :] = 0.5
            B = A * 2.0
            del B
            kept = resident()
            B = A * 2.0
            reused = resident() - kept
            del B
            limit_address_space(100 * mb)
            C = Matrix(4500, 4500)
            C[:, :] = 1.0
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            del C
            B = A * 2.0
            del B
            before_end = resident()
        after_end = resident()
        report([reused < 16 * mb, before_end - after_end > 100 * mb, A[3999, 3999]])
    """, timeout=120)
    assert reported(result) == [True, True, 0.5]


# ---------------------------------------------------------------- Ctrl-C

# Each operation is timed first, as a repeated call meets it: its work, and
# then the release of its result apart. A Ctrl-C (SIGINT to the process, as a
# terminal sends it) then arrives a tenth of the way into the work. The
# operation must stop within half of its work, plus the release of the result
# it was writing, taken twice for slack: under the sanitizer, releasing a
# large result inside a block costs about as much as a memory-bound sum
# computes (the sanitizer marks its memory freed, page by page, and every
# page it touches first makes every core that runs a worker flush its TLB),
# and that cost stays the same whether the work stopped or not. The stopped
# operation must leave the operands and the block's workers as they were, and
# bind no result. The size given grows until the work takes a fifth of a
# second, as long as a matrix stays within 1 GiB; a sanitizer makes the
# operations many times slower, so there the size starts at a quarter of the
# one given. Within 1 GiB a memory-bound sum in a block takes only a few
# hundredths of a second, and on a loaded host the calling thread, which must
# see the signal first, can wait for a core longer than that: an operation
# interrupted in time but stopped late is tried again, up to five times. One
# that never stops fails every time.
INTERRUPTED = """
import hashlib
n = int(sys.argv[1])
in_block = sys.argv[3] == "block"
if in_block:
    pc = ParallelComputing()
    pc.__enter__()
base = threads()

def digest(m):
    return hashlib.sha256(m.__getstate__()[2]).hexdigest()

def timed(operation):
    # The work of a call, and the release of its result apart.
    start = time.monotonic()
    result = operation()
    work = time.monotonic() - start
    start = time.monotonic()
    del result
    return work, time.monotonic() - start

while True:
    A = filled(n, n, 7)  # a permutation with weights: invertible
    state = digest(A)
    operation = {"product": lambda: A * A, "inverse": lambda: A.I(), "sum": lambda: A + A}[sys.argv[2]]
    # A first call faults in its pages, so a repeated one, which is what the
    # Ctrl-C meets, can be many times faster.
    expected = digest(operation())
    work, release = timed(operation)
    grown = int(n * 1.3)
    if work >= 0.2 or grown * grown * 8 > 1 << 30:
        break
    n = grown
timings = []
for attempt in range(5):
    if attempt:
        # Timed again right before: a busy host slows the work and the stop alike.
        work, release = timed(operation)
    result = None
    try:
        due = ctrl_c_soon(work / 10)
        result = operation()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    stopped = time.monotonic() - due
    prompt = stopped < work / 2 + 2 * release
    timings.append({"work": work, "release": release, "stopped": stopped})
    if outcome != "KeyboardInterrupt" or result is not None or prompt:
        break
after = [outcome, prompt, result is None, digest(A) == state,
         NumThreads(), threads() - base, digest(operation()) == expected]
if in_block:
    pc.__exit__(None, None, None)
print(json.dumps({"n": n, "attempts": timings}), file=sys.stderr)
report(after)
"""


@pytest.mark.parametrize(("operation", "n"), [("product", 2000), ("inverse", 1800), ("sum", 8000)])
@pytest.mark.parametrize("where", ["serial", "block"])
def test_ctrl_c_stops_a_long_operation(operation, n, where):
    result = run_child(INTERRUPTED, n // 4 if SANITIZED else n, operation, where, timeout=300)
    workers = H if where == "block" else 0
    assert reported(result) == ["KeyboardInterrupt", True, True, True, workers, 0, True], result.stderr


@pytest.mark.parametrize("where", ["serial", "block"])
@pytest.mark.parametrize("handler", ["raises", "returns"])
def test_ctrl_c_during_matrix_vector_products(handler, where):
    # Products of a few milliseconds each, one after another: the Ctrl-C lands
    # in one of them, almost surely, whose tasks stop between chunks of rows.
    # The default handler's KeyboardInterrupt ends the loop; a handler that
    # returns lets that product run again from the start, and the loop ends
    # once it has.
    result = run_child("""
        A = filled(2000, 2000, 7)
        v = Vector(2000)
        for i in range(2000):
            v[i] = 1.0 + i % 3
        expected = (A * v).__getstate__()
        calls = []
        if sys.argv[2] == "returns":
            signal.signal(signal.SIGINT, lambda number, frame: calls.append(number))
        in_block = sys.argv[1] == "block"
        if in_block:
            pc = ParallelComputing()
            pc.__enter__()
        base = threads()
        outcome, same, deadline = "finished", True, time.monotonic() + 30
        try:
            # Inside the try: on a busy machine this thread may lose its core
            # for longer than the delay before it reaches the loop.
            ctrl_c_soon()
            while not calls and time.monotonic() < deadline:
                same = same and (A * v).__getstate__() == expected
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        after = [outcome, calls, same, NumThreads(), threads() - base, (A * v).__getstate__() == expected]
        if in_block:
            pc.__exit__(None, None, None)
        report(after)
    """, where, handler, timeout=120)
    outcome, calls = ("KeyboardInterrupt", []) if handler == "raises" else ("finished", [signal.SIGINT])
    assert reported(result) == [outcome, calls, True, H if where == "block" else 0, 0, True], result.stderr


def test_a_signal_handler_that_returns_lets_the_operation_finish():
    # The handler runs as soon as every task has stopped; since it raised
    # nothing, the operation is done again from the start and returns.
    result = run_child("""
        A = filled(1500, 1500, 3)
        expected = (A * A).__getstate__()
        calls = []
        signal.signal(signal.SIGINT, lambda number, frame: calls.append(number))
        with ParallelComputing():
            ctrl_c_soon()
            same = [(A * A).__getstate__() == expected for _ in range(3)]
        report([same, calls])
    """, timeout=300)
    assert reported(result) == [[True] * 3, [signal.SIGINT]]


# ---------------------------------------------------------------- NumPy

SCALARS = [np.float64(2.5), np.float32(-0.75), np.int64(3), np.float64(-0.0)]


def small_operands():
    return matrix(3, 4, lambda i, j: (i - 1.5) * (j + 0.25)), vector([1.0 / (j + 3) for j in range(4)])


@pytest.mark.parametrize("scalar", SCALARS, ids=repr)
def test_numpy_scalars_on_the_left_give_what_a_float_gives(scalar):
    A, v = small_operands()
    product = scalar * A
    assert type(product) is Matrix
    assert product.__getstate__() == (float(scalar) * A).__getstate__()
    scaled = scalar * v
    assert type(scaled) is Vector
    assert scaled.__getstate__() == (float(scalar) * v).__getstate__()
    # The product of the two is a matrix-vector product, not elementwise.
    mv = (scalar * A) * v
    assert type(mv) is Vector
    assert mv.__getstate__() == ((float(scalar) * A) * v).__getstate__()


def test_numpy_views_a_matrix_but_its_ufuncs_refuse_one():
    A, _ = small_operands()
    view = np.asarray(A)
    view[2, 3] = 42.0
    assert A[2, 3] == 42.0 and np.shares_memory(view, np.asarray(A))
    for ufunc_call in (lambda: np.sin(A), lambda: np.add(A, 1.0), lambda: np.ones((3, 4)) * A):
        with pytest.raises(TypeError):
            ufunc_call()
    assert np.sin(np.asarray(A))[2, 3] == np.sin(42.0)


# ---------------------------------------------------------------- subinterpreters

SUBINTERPRETER = """
import json, sys
import _xxsubinterpreters as interpreters
if sys.argv[1] == "main-first":
    import vorn
interp = interpreters.create(isolated=False)
interpreters.run_string(interp, '''
import pickle
try:
    import vorn
    vorn.Matrix(2, 2)
    seen = "imported"
except ImportError as error:
    seen = str(error)
open(OUT, "w").write(seen)
'''.replace("OUT", repr(sys.argv[2])))
interpreters.destroy(interp)
from vorn import Matrix
A = Matrix(2, 2)
A[:, :] = 1.5
print(json.dumps((A * A)[1, 1]))
"""


@pytest.mark.parametrize("order", ["main-first", "sub-first"])
def test_a_subinterpreter_cannot_import_vorn(order, tmp_path):
    out = tmp_path / "seen"
    result = run_python(SUBINTERPRETER, order, out, timeout=60)
    assert out.read_text() == "vorn can only be imported in the main interpreter, not in a subinterpreter"
    assert reported(result) == 4.5
