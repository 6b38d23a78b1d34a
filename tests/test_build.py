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
