"""The worker pool under load: thousands of starts and stops, several Python
threads at once, exceptions, nesting, and an interpreter that ends with workers
still spinning.

Each run happens in a child interpreter with a timeout, so that a hang fails
its test instead of stalling the whole run, and an abort shows as an exit code.
The children print their figures as one JSON line.
"""

import functools
import json
import textwrap

import pytest

from helpers import CHILD_PRELUDE, SANITIZED, run_python

# Resident memory is measured on the plain build only: under a sanitizer every
# thread that starts and ends leaves some of the sanitizer's own bookkeeping
# behind, whoever starts it, so there it says nothing about the module.
MiB = 1 << 20

# Helpers and operands of every child. Each operation is large enough to be
# split into tasks, and its result is compared, as bytes, with the result
# computed before any worker ran.
PRELUDE = CHILD_PRELUDE + """
import threading
import vorn
from vorn import Matrix, NumThreads, ParallelComputing, Vector

def filled(rows, cols, seed, diagonal=0.0):
    m = Matrix(rows, cols)
    for i in range(rows):
        for j in range(cols):
            m[i, j] = ((i * 7 + j * 13 + seed) % 17 - 8) / 16 + (diagonal if i == j else 0.0)
    return m

A, B = filled(200, 200, 1), filled(200, 200, 2)
P, Q = filled(64, 64, 3), filled(64, 64, 4, diagonal=8.0)
N = filled(200, 8, 5)
v = Vector(200)
v[:] = 0.5

OPS = [
    lambda: A + B,
    lambda: 2.5 * A,
    lambda: A.T(),
    lambda: A[3:190, 5:200],
    lambda: P * Q,
    lambda: A * N,
    lambda: Q.I(),
    lambda: A * v,
]

def state(result):
    if isinstance(result, Vector):
        return [result[k] for k in range(len(result))]
    return result.__getstate__()

EXPECTED = [state(op()) for op in OPS]

# A sanitizer's runtime may start a thread of its own with the first worker;
# one block first, so that counts taken after it see only workers come and go.
with ParallelComputing():
    pass
"""


run_child = functools.partial(run_python, prelude=PRELUDE)


def figures(result):
    assert (result.returncode, result.stderr) == (0, ""), result.stdout + result.stderr
    measured = json.loads(result.stdout.splitlines()[-1])
    print(measured)
    return measured


CYCLES = 10_000
WARM_UP = 1_000

# The timeouts of the runs of many blocks only tell a hang from slowness. Each
# block waits for a core for each of its workers twice, as they start and as
# they stop, and on a busy machine under the sanitizer a thousand blocks of
# two starts each took 110 s and ten thousand blocks over three minutes
# before the start was waited for as well: the timeouts are several times
# that.
HANG = 1800


@pytest.mark.timeout(HANG + 60)
def test_ten_thousand_blocks_each_with_an_operation():
    result = run_child(f"""
        base = settled()
        looks = 0
        for cycle in range({CYCLES}):
            k = cycle % len(OPS)
            with ParallelComputing():
                assert threads() == base + len(os.sched_getaffinity(0))
                r = OPS[k]()
            looks = max(looks, settle(base))
            assert NumThreads() == 0
            assert state(r) == EXPECTED[k], (cycle, k)
            if cycle == {WARM_UP} - 1:
                before = rss()
        print(json.dumps({{"cycles": cycle + 1, "growth": rss() - before, "looks": looks, "base": base}}))
    """, timeout=HANG)
    measured = figures(result)
    assert measured["cycles"] == CYCLES
    if not SANITIZED:
        assert measured["growth"] < MiB


def test_python_threads_share_the_pool():
    # Half of the threads run their operations inside blocks of their own;
    # the first block to end stops every worker, as the pool is process-wide.
    # Frequent switches between the threads mix every enter, exit and task.
    result = run_child("""
        sys.setswitchinterval(1e-5)
        base = settled()
        wrong = []

        def work(index):
            for round in range(400):
                k = (index + round) % len(OPS)
                if index % 2:
                    r = OPS[k]()
                else:
                    with ParallelComputing():
                        r = OPS[k]()
                if state(r) != EXPECTED[k]:
                    wrong.append((index, round, k))

        workers = [threading.Thread(target=work, args=(i,)) for i in range(6)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        settle(base)
        print(json.dumps({"wrong": wrong, "threads": len(workers), "num_threads": NumThreads()}))
    """, timeout=600)
    measured = figures(result)
    assert measured == {"wrong": [], "threads": 6, "num_threads": 0}


# Ways to leave or misuse a block; after each, every worker must be joined.
BLOCKS = {
    "exception": """
        try:
            with ParallelComputing():
                r = OPS[k]()
                raise KeyError(cycle)
        except KeyError as error:
            assert error.args == (cycle,)
    """,
    "nested": """
        with ParallelComputing():
            with ParallelComputing():
                assert threads() == base + 2 * len(os.sched_getaffinity(0))
                r = OPS[k]()
            assert state(OPS[k]()) == EXPECTED[k]
    """,
    "exception-in-nested": """
        try:
            with ParallelComputing():
                with ParallelComputing():
                    r = OPS[k]()
                    raise KeyError(cycle)
        except KeyError:
            pass
    """,
    "double-enter": """
        pc = ParallelComputing()
        pc.__enter__()
        pc.__enter__()
        assert threads() == base + 2 * len(os.sched_getaffinity(0))
        r = OPS[k]()
        pc.__exit__(None, None, None)
    """,
    "exit-twice": """
        pc = ParallelComputing()
        pc.__enter__()
        r = OPS[k]()
        pc.__exit__(None, None, None)
        pc.__exit__(None, None, None)
    """,
}


@pytest.mark.timeout(HANG + 60)
@pytest.mark.parametrize("block", BLOCKS.values(), ids=BLOCKS.keys())
def test_workers_are_always_joined(block):
    result = run_child(f"""
        base = settled()
        for cycle in range(1000):
            k = cycle % len(OPS)
{textwrap.indent(textwrap.dedent(block), " " * 12)}
            settle(base)
            assert NumThreads() == 0
            assert state(r) == EXPECTED[k]
        print(json.dumps({{"cycles": cycle + 1}}))
    """, timeout=HANG)
    assert figures(result) == {"cycles": 1000}


# A product of 3.4 MiB whose tasks need scratch memory of their own, run with
# the pool under a limit on the address space that leaves room for the result
# and a part of the scratch, or less, or all of it. The result must then be
# right or a MemoryError, and the process must go on unharmed: an allocation
# that fails inside one task must not leave another task running on memory the
# caller has given up.
PRESSURE = """
import resource

a, b = Matrix(200, 300), Matrix(300, 2100)
a[:, :] = 0.5
b[:, :] = 0.25
# The first exception a thread throws sets up state that needs memory, and the
# C library ends the process when it cannot have it: one here, before the limit.
try:
    Vector(1)[1]
except IndexError:
    pass
ParallelComputing().__enter__()
# A worker sets up its thread-local storage in its first moments, and the C
# library ends the process if that fails; so the limit comes only once every
# worker has run for a millisecond and is long past that.
def ran_a_millisecond(tid):
    return int(open(f"/proc/self/task/{tid}/schedstat").read().split()[0]) > 1_000_000
while not all(ran_a_millisecond(tid) for tid in os.listdir("/proc/self/task")):
    time.sleep(0.001)
limit = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + int(sys.argv[1]), limit[1]))
try:
    c = a * b
    outcome = [c[0, 0], c[199, 2099]]
except MemoryError:
    outcome = "MemoryError"
resource.setrlimit(resource.RLIMIT_AS, limit)
print(json.dumps(outcome))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator reserves its address space up front")
def test_operation_under_memory_pressure_fails_cleanly():
    outcomes = set()
    for slack in range(0, 10 << 20, 1 << 19):
        result = run_child(PRESSURE, slack, timeout=60)
        assert (result.returncode, result.stderr) == (0, ""), f"{slack} bytes to spare: {result.stderr}"
        outcome = json.loads(result.stdout)
        assert outcome in ("MemoryError", [37.5, 37.5]), slack
        outcomes.add(str(outcome))
    # The sweep must reach both sides, or it tested nothing in between.
    assert len(outcomes) == 2


# Programs that end while workers still run; each must exit with 0 and
# write nothing on standard error.
ENDINGS = {
    "entered-twice": """
        pc = ParallelComputing()
        pc.__enter__()
        pc.__enter__()
        assert state(OPS[4]()) == EXPECTED[4]
    """,
    "sys-exit-in-block": """
        ParallelComputing().__enter__()
        assert state(OPS[0]()) == EXPECTED[0]
        print(json.dumps("done"))
        sys.exit(0)
    """,
    "daemon-thread-in-blocks": """
        def spin():
            while True:
                with ParallelComputing():
                    OPS[4]()
        threading.Thread(target=spin, daemon=True).start()
        time.sleep(0.2)
    """,
    "daemon-thread-never-leaves": """
        def spin():
            ParallelComputing().__enter__()
            while True:
                OPS[5]()
        threading.Thread(target=spin, daemon=True).start()
        time.sleep(0.2)
    """,
    "atexit-handler": """
        import atexit
        def last():
            ParallelComputing().__enter__()
            assert state(OPS[6]()) == EXPECTED[6]
        atexit.register(last)
        ParallelComputing().__enter__()
    """,
    "thread-outlives-main": """
        def late():
            time.sleep(0.1)
            with ParallelComputing():
                for op in OPS:
                    op()
            ParallelComputing().__enter__()
        threading.Thread(target=late).start()
    """,
}


@pytest.mark.parametrize("run", range(3))
@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS.keys())
def test_interpreter_exits_cleanly_with_workers_running(ending, run):
    result = run_child(textwrap.dedent(ending) + 'print(json.dumps("done"))\n', timeout=120)
    assert figures(result) == "done"


# The plainest of those programs, with none of the operands above: the first
# block it enters is never left, and its workers must be stopped and joined at
# exit instead of aborting the process.
FIRST_BLOCK_NEVER_LEFT = """
import vorn
vorn.ParallelComputing().__enter__()
m = vorn.Matrix(40, 40)
m[:, :] = 0.5
print((m * m)[0, 0])
"""


def test_interpreter_exits_cleanly_from_a_first_block_never_left():
    result = run_python(FIRST_BLOCK_NEVER_LEFT)
    assert (result.returncode, result.stdout, result.stderr) == (0, "10.0\n", "")
