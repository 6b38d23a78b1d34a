import importlib.util
import re
import shutil
import subprocess

import pytest

# A fused multiply-add rounds once where the results promise two roundings, so
# not one may appear in the built module, in any kernel it dispatches to.
FUSED = re.compile(r"\sv?f(n)?m(add|sub|addsub|subadd)\d*[ps][sd]\s")


def test_module_has_no_fused_multiply_add():
    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.skip("objdump is not installed")
    library = importlib.util.find_spec("vorn").origin
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", library],
                             capture_output=True, text=True, check=True).stdout
    assert "vmulpd" in listing  # the disassembly really holds the kernels
    assert FUSED.findall(listing) == []


def test_module_exports_only_its_init_function():
    # Anything else exported could be bound to, or bind, another library's
    # symbol of the same name in a host that loads extensions RTLD_GLOBAL.
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    library = importlib.util.find_spec("vorn").origin
    listing = subprocess.run([nm, "-D", "--defined-only", library],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_vorn"]
