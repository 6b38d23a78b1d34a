import os
import time

import pytest

import vorn
from helpers import run_python, settled
from vorn import NumThreads, ParallelComputing

H = os.cpu_count()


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
