# Developer targets.  The extension must be installed in the venv first.
PYTHON ?= .venv/bin/python

# Long differential run of the extension against the plain-Python model in
# tests/model: random programs of up to FUZZ_STEPS calls each, in batches of
# at most FUZZ_EXAMPLES sized to what is left, until FUZZ_OPS operations have
# been compared (the last batch ends a little past the count).  Prints
# the number of operations and divergences (with the first program that showed
# each kind of divergence) and fails if there was any divergence.
FUZZ_EXAMPLES ?= 1000
FUZZ_STEPS ?= 50
FUZZ_OPS ?= 100000

.PHONY: fuzz fuzz-strict bench

fuzz:
	PM_FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) PM_FUZZ_STEPS=$(FUZZ_STEPS) PM_FUZZ_OPS=$(FUZZ_OPS) \
		$(PYTHON) -m pytest tests/test_differential.py -q -s -k test_extension_matches_model

# The same run, stopping at the first divergence and shrinking it to a
# minimal program of calls.
fuzz-strict:
	PM_FUZZ_STRICT=1 PM_FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) PM_FUZZ_STEPS=$(FUZZ_STEPS) PM_FUZZ_OPS=$(FUZZ_OPS) \
		$(PYTHON) -m pytest tests/test_differential.py -q -s -k test_extension_matches_model

# The benchmark against the plain-Python model, its Cython build and the bare
# dict walk on each interpreter of BENCH_PYTHON (names of SUPPORTED_PYTHONS in
# scripts/lib.sh, e.g. BENCH_PYTHON="3.11 3.12"; unset: $PM_BENCH_PYTHON, else
# 3.10), each in a venv of its own (.venv-bench-pyX.Y); prints one table per
# interpreter.
# BENCH_ARGS=--quick for short runs, --all for every interpreter.
BENCH_PYTHON ?=
BENCH_ARGS ?=

bench:
	bash scripts/dev.sh bench $(foreach v,$(BENCH_PYTHON),--python $(v)) $(BENCH_ARGS)
