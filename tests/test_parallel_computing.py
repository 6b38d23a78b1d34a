import json
import os
import time

import pytest

import vorn
from helpers import CHILD_PRELUDE, run_python, settled
from vorn import NumThreads, ParallelComputing

# What ParallelComputing sizes its pool by: the CPUs this process may run on.
H = len(os.sched_getaffinity(0))


def threads(expected=None):
    """Threads of this process, workers included. A joined thread leaves /proc
    a moment after its join has returned, so given the count expected, this
    waits up to five seconds for the listing to reach it."""
    deadline = time.monotonic() + 5
    count = len(os.listdir("/proc/self/task"))
    while expected is not None and count != expected and time.monotonic() < deadline:
        time.sleep(0.001)
        count = len(os.listdir("/proc/self/task"))
    return count


@pytest.fixture
def baseline():
    before = settled()
    yield before
    # Whatever a test did, no worker may outlive it.
    assert threads(before) == before
    assert NumThreads() == 0


def test_no_workers_configured_after_import():
    result = run_python("import vorn; print(vorn.NumThreads())")
    assert result.stdout == "0\n" and result.returncode == 0


def test_num_threads_through_a_block(baseline):
    pc = ParallelComputing()
    assert NumThreads() == H and threads() == baseline
    with pc as bound:
        assert bound is None
        assert NumThreads() == H and threads() == baseline + H
    assert NumThreads() == 0 and threads(baseline) == baseline
    # The count was reset on the way out, so entering the same object again
    # starts nobody until a new ParallelComputing is made.
    with pc:
        assert NumThreads() == 0 and threads(baseline) == baseline


@pytest.mark.parametrize("allowed", [1, 2, 3, 5])
def test_the_pool_has_a_worker_per_cpu_the_process_may_use(allowed):
    # As under taskset or in a container's cpuset: the machine has more CPUs
    # than the process may run on, and a spinning worker more than those
    # would only take turns with the others.
    if H < allowed:
        pytest.skip(f"this process may run on {H} CPUs")
    result = run_python("""
        import numpy as np
        from vorn import Matrix, NumThreads, ParallelComputing, Vector

        allowed = int(sys.argv[1])
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:allowed])
        rng = np.random.default_rng(allowed)
        def random(rows, cols):
            m = Matrix(rows, cols)
            np.asarray(m)[:] = rng.standard_normal((rows, cols))
            return m
        # Odd shapes, so that the rows and panels of a product end part way.
        A, B, S = random(301, 257), random(257, 203), random(301, 257)
        D = random(120, 120)
        np.asarray(D)[:] += 200 * np.eye(120)
        v = Vector(257)
        for j in range(257):
            v[j] = 1.0 / (j + 1)
        operations = [lambda: A * B, lambda: A + S, lambda: 0.3 * A, lambda: A.T(),
                      lambda: D.I(), lambda: A * v, lambda: A[3:290, 5:250]]
        outside = [operation().__getstate__() for operation in operations]
        base = settled()
        pc = ParallelComputing()
        seen = [NumThreads()]
        with pc:
            seen += [NumThreads(), threads() - base]
            seen.append([operation().__getstate__() for operation in operations] == outside)
        report(seen)
    """, allowed, prelude=CHILD_PRELUDE)
    assert result.returncode == 0, result.stdout + result.stderr
    assert json.loads(result.stdout) == [allowed, allowed, allowed, True]


def test_exception_in_the_block_propagates_after_the_workers_stop(baseline):
    error = KeyError("raised inside")
    with pytest.raises(KeyError) as caught:
        with ParallelComputing():
            raise error
    assert caught.value is error


def test_nested_blocks_share_one_pool(baseline):
    with ParallelComputing():
        with ParallelComputing():
            assert threads() == baseline + 2 * H
        # Leaving the inner block stopped every worker, the outer's too.
        assert NumThreads() == 0 and threads(baseline) == baseline
        m = vorn.Matrix(3, 3)
        m[:, :] = 1.0
        assert (m * m)[0, 0] == 3.0


def test_double_enter_is_stopped_by_one_exit(baseline):
    pc = ParallelComputing()
    pc.__enter__()
    pc.__enter__()
    assert threads() == baseline + 2 * H
    pc.__exit__(None, None, None)


@pytest.mark.parametrize("args", [(None, None, None), (ValueError, ValueError("x"), object()), (1, "a", [])])
def test_exit_takes_any_three_objects(baseline, args):
    pc = ParallelComputing()
    pc.__enter__()
    assert pc.__exit__(*args) is None


@pytest.mark.parametrize("args", [(None, None), (None, None, None, None)])
def test_exit_rejects_other_arities(args):
    with pytest.raises(TypeError):
        ParallelComputing().__exit__(*args)


def test_construction_takes_no_arguments():
    with pytest.raises(TypeError):
        ParallelComputing(2)
    assert NumThreads.__doc__.startswith("NumThreads() -> int")
    assert "Get number of threads used" in NumThreads.__doc__
