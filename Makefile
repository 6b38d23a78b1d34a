# The two entry points of the README's Quick start; each does its own set-up
# first: demo what the module needs, test (and setup) the test tools as well.
.PHONY: setup demo test wheel bench verify

setup:
	scripts/setup.sh --test

demo:
	scripts/setup.sh
	.venv/bin/python examples/demo.py

test: setup
	scripts/test.sh

# A manylinux wheel of vorn in dist/, repaired by auditwheel.
wheel:
	scripts/setup.sh
	scripts/wheel.sh

# Recomputes the stored reference results on this machine and compares every bit.
verify:
	scripts/setup.sh
	.venv/bin/python scripts/verify.py

# Not a test: timings vary with the machine and whatever else runs on it.
bench: setup
	.venv/bin/python -m pip install -q '.[bench]'
	scripts/dev-build.sh --target vorn_peak vorn_stream
	.venv/bin/python benchmarks/bench.py --peak build/dev/vorn_peak --stream build/dev/vorn_stream --runs 3 \
		--json benchmarks/results.json --plot benchmarks/results.png

# Not a test either: a product on a local cluster of worker processes,
# vorn_dask.matmul against Dask's own a @ b (the test extras install Dask).
.PHONY: bench-dask
bench-dask: setup
	.venv/bin/python benchmarks/bench_dask.py

# The C++ sources in the style of .clang-format, with Debian's clang-format-19
# (apt-get install clang-format-19); neither building nor testing needs it.
CLANG_FORMAT ?= clang-format-19
.PHONY: format
format:
	$(CLANG_FORMAT) -i $$(git ls-files '*.h' '*.cpp')
