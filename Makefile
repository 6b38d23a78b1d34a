# The two entry points of the README's Quick start; each does all set-up first.
.PHONY: setup demo test bench

setup:
	scripts/setup.sh

demo: setup
	.venv/bin/python examples/demo.py

test: setup
	scripts/test.sh

bench: setup
	.venv/bin/python benchmarks/bench.py
