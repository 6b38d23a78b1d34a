"""The reference results of tests/reference_results.txt: `make verify`'s script
finds every one on this machine, inside and outside a ParallelComputing block,
and names any that differs; and the entries written from plain Python are still
what the plain loops of reference.py give, so the table cannot drift from the
documented operation order."""

import pathlib
import subprocess
import sys

import pytest

from helpers import SANITIZED, child_env

SCRIPTS = pathlib.Path(__file__).resolve().parent.parent / "scripts"
sys.path.insert(0, str(SCRIPTS))
import make_reference  # noqa: E402
import verify  # noqa: E402

TABLE = verify.read_table()
PLAIN = [entry for entry in TABLE if entry.check == "plain Python"]
# Shared by the tests, so each operand is generated once: several share one.
OPERANDS = verify.Operands()


def run_verify(*args):
    return subprocess.run([sys.executable, str(SCRIPTS / "verify.py"), *map(str, args)], env=child_env(),
                          capture_output=True, text=True, timeout=600)


def test_generator_is_splitmix64():
    # The published first outputs from state 0.
    assert verify.draws(0, 4) == [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F, 0xF88BB8A8724C81EC]


def test_verify_finds_every_result_bitwise():
    result = run_verify()
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == f"{len(TABLE)} of {len(TABLE)} results bitwise identical to the reference"
    assert [line.split()[:2] for line in lines[1:-1]] == [["ok", entry.name] for entry in TABLE]


# A table line that must fail, and what verify says about it.
BAD_LINES = [
    # product-7's hash with its last bit flipped.
    ("product-7  bb23eef72161b45bf78ba81d9d291c0475ced1a232688bd054f2842e1c0a4200  product M7x7:uniform:13 "
     "M7x7:uniform:14",
     "outside the block gave bb23eef72161b45bf78ba81d9d291c0475ced1a232688bd054f2842e1c0a4201, "
     "expected bb23eef72161b45bf78ba81d9d291c0475ced1a232688bd054f2842e1c0a4200"),
    # All zeros: no pivot at all.
    ("zeros-2  " + "0" * 64 + "  inverse M2x2:zeroblock2:1",
     "inside the block raised ValueError: Matrix is singular, expected " + "0" * 64),
]


@pytest.mark.parametrize(("line", "message"), BAD_LINES, ids=["flipped-bit", "singular"])
def test_verify_names_a_result_that_differs(tmp_path, line, message):
    good = next(entry for entry in TABLE if entry.name == "sum-1")
    table = tmp_path / "table.txt"
    table.write_text(f"# one good line and one bad\n{good.name} {good.sha256} {good.description}\n{line}\n")
    result = run_verify(table)
    assert result.returncode == 1, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[1].startswith("ok      sum-1 ")
    assert lines[2].startswith(f"DIFFERS {line.split()[0]} ")
    assert message in result.stdout
    assert lines[-1] == "1 of 2 results bitwise identical to the reference"


# The plain-Python recomputation runs no code of the module, so under a
# sanitizer it would only take minutes longer; the plain run checks it.
@pytest.mark.skipif(SANITIZED, reason="runs no module code, only slower under a sanitizer")
@pytest.mark.parametrize("entry", PLAIN, ids=[entry.name for entry in PLAIN])
def test_plain_python_entry_is_the_plain_loops(entry):
    operands = [OPERANDS[text] for text in entry.operands]
    assert make_reference.plain_digest(entry.operation, operands) == entry.sha256
