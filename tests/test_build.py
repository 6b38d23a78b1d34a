import re

from helpers import run_on_module

# A fused multiply-add rounds once where the results promise two roundings, so
# not one may appear in the built module, in any kernel it dispatches to.
FUSED = re.compile(r"\sv?f(n)?m(add|sub|addsub|subadd)\d*[ps][sd]\s")


def test_module_has_no_fused_multiply_add():
    listing = run_on_module("objdump", "-d", "--no-show-raw-insn")
    assert "vmulpd" in listing  # the disassembly really holds the kernels
    assert FUSED.findall(listing) == []


def test_module_exports_only_its_init_function():
    # Anything else exported could be bound to, or bind, another library's
    # symbol of the same name in a host that loads extensions RTLD_GLOBAL.
    listing = run_on_module("nm", "-D", "--defined-only")
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_vorn"]
