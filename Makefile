# Set-up and test entry points. `make test` does everything on a fresh machine: it creates
# .venv with Python 3.13, installs the build and test dependencies, builds the core and the
# extension, runs the C++ tests with ctest and the Python tests with pytest against the
# installed package.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

VENV ?= .venv
BUILD_DIR ?= build/cpp
BUILD_TYPE ?= Release
SANITIZE ?= OFF
# ON turns every compiler warning into an error (CI sets it).
WERROR ?= OFF
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PY := $(VENV)/bin/python

.PHONY: bench bench-accuracy bench-losses test demo venv lock gtest cpp-build cpp-test install py-test quick asan lint format stub \
        tidy fuzz-build fuzz fuzz-coverage docs wheel-smoke clean

test: cpp-test py-test

venv: $(VENV)/.deps-installed

$(VENV)/.deps-installed: requirements-dev.txt requirements-dev.lock pyproject.toml
	@if [ ! -x "$(PY)" ]; then \
	  PY313=$$(bash tools/find_python313.sh); \
	  echo "Creating $(VENV) with $$PY313"; \
	  "$$PY313" -m venv "$(VENV)"; \
	fi
	@$(PY) -c 'import sys; assert sys.version_info[:2] == (3, 13), "$(VENV) is not Python 3.13: remove it"'
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-dev.txt -c requirements-dev.lock
	@touch $@

# Re-pins requirements-dev.lock to what requirements-dev.txt resolves to today, in a new
# environment (build/lock-venv) so that nothing installed by hand slips in.
lock:
	rm -rf build/lock-venv
	"$$(bash tools/find_python313.sh)" -m venv build/lock-venv
	build/lock-venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	{ sed -n '1,3p' requirements-dev.lock; build/lock-venv/bin/python -m pip freeze; } > build/requirements-dev.lock
	mv build/requirements-dev.lock requirements-dev.lock

gtest:
	@bash tools/ensure_gtest.sh

cpp-build: venv gtest
	$(VENV)/bin/cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DARDENTREE_BUILD_TESTS=ON -DARDENTREE_SANITIZE=$(SANITIZE) \
	  -DARDENTREE_WERROR=$(WERROR) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	$(VENV)/bin/cmake --build $(BUILD_DIR) -j $(JOBS)

cpp-test: cpp-build
	$(VENV)/bin/ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(JOBS)

install: venv
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation .

py-test: install
	$(PY) -m pytest -q tests/python

# The demo: installs the package into $(VENV) and runs `ardentree demo`, which trains on
# scikit-learn's bundled data sets and writes its models and plot to a temporary directory.
demo: install
	$(PY) -m ardentree demo

# Development loop: C++ tests, then the Python tests against the module in BUILD_DIR and
# the package sources, without installing anything.
quick: cpp-test
	PYTHONPATH=$(abspath $(BUILD_DIR)):$(abspath python) $(PY) -m pytest -q tests/python

# C++ tests under AddressSanitizer and UBSan.
asan:
	$(MAKE) cpp-test BUILD_DIR=build/asan BUILD_TYPE=Debug SANITIZE=ON

# Lint, formatting and type checks: ruff and mypy over the Python code, clang-format over the
# C++ sources. mypy finds "<module>-stubs" packages only in
# site-packages, so the committed stub of the core is linked into build/typing, which
# pyproject.toml puts on mypy's path: the checks see the stub in the tree, installed or not.
PY_SOURCES := python tests tools docs bench
# The C++ sources clang-format checks (.clang-format at the root says how).
CPP_SOURCES = $(shell find src tests/cpp tests/fuzz -name '*.cpp' -o -name '*.h')
lint: venv
	$(VENV)/bin/ruff check $(PY_SOURCES)
	$(VENV)/bin/ruff format --check $(PY_SOURCES)
	@echo "clang-format --dry-run --Werror (src/, tests/cpp/, tests/fuzz/)"
	@$(VENV)/bin/clang-format --dry-run --Werror $(CPP_SOURCES)
	@mkdir -p build/typing
	@ln -sf ../../python/_ardentree_core-stubs/__init__.pyi build/typing/_ardentree_core.pyi
	$(VENV)/bin/mypy

# What lint asks for, done: import order and the other safe fixes, then formatting.
format: venv
	$(VENV)/bin/ruff check --fix-only $(PY_SOURCES)
	$(VENV)/bin/ruff format $(PY_SOURCES)
	$(VENV)/bin/clang-format -i $(CPP_SOURCES)

# Regenerate the core's type stub from the module in BUILD_DIR (commit the result; a test
# checks that it is current).
stub: cpp-build
	PYTHONPATH=$(abspath $(BUILD_DIR)) $(PY) tools/gen_stub.py

# clang-tidy over src/ with the compile database of BUILD_DIR; .clang-tidy says which checks
# and why, and makes every finding an error. The compile commands are GCC's, so clang is told
# two things: clang 14 does not report its __atomic builtins to __has_builtin, which would
# stop Python's headers with an #error, and the LTO flags pybind11 adds to release builds
# (-fno-fat-lto-objects) mean nothing to it.
TIDY_ARGS := -extra-arg=-D_Py_USE_GCC_BUILTIN_ATOMICS=1 -extra-arg=-Wno-ignored-optimization-argument
tidy: cpp-build
	@bash tools/ensure_clang_tidy.sh
	@status=0; \
	run-clang-tidy -p $(BUILD_DIR) -j $(JOBS) -quiet $(TIDY_ARGS) \
	  '$(abspath src)/' >$(BUILD_DIR)/clang-tidy.log 2>&1 || status=$$?; \
	grep -v -E '^(clang-tidy|[0-9]+ warnings? generated|Suppressed [0-9]+ warnings|Use -header-filter|Running clang-tidy)' \
	  $(BUILD_DIR)/clang-tidy.log || true; \
	if [ $$status -ne 0 ]; then echo "clang-tidy: findings above (log: $(BUILD_DIR)/clang-tidy.log)"; exit 1; fi; \
	echo "clang-tidy: no findings in src/"

# The libFuzzer target over the model stream reader and prediction (tests/fuzz), built with
# clang under ASan and UBSan into build/fuzz, then run for FUZZ_SECONDS on one core. New inputs
# go to build/fuzz/corpus, a failing input to build/fuzz/artifacts; the committed seeds in
# tests/fuzz/corpus are only read. A finding stops the run with a non-zero status.
FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 60
# Inputs of at most 8 KiB; a single allocation of 1 MiB is a finding, since no stream may make
# the reader allocate more than a small multiple of its length; so is an input that runs 10 s.
FUZZ_FLAGS ?= -max_len=8192 -malloc_limit_mb=1 -timeout=10 -print_final_stats=1
FUZZ_CMAKE = $(VENV)/bin/cmake -S . -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARDENTREE_BUILD_PYTHON=OFF -DARDENTREE_BUILD_FUZZ=ON

fuzz-build: venv
	CXX=$$(bash tools/ensure_clang.sh); \
	$(FUZZ_CMAKE) -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER="$$CXX" >/dev/null
	$(VENV)/bin/cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_model_stream

fuzz: fuzz-build
	mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/artifacts
	$(FUZZ_DIR)/fuzz_model_stream $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) \
	  -dict=tests/fuzz/model_stream.dict -artifact_prefix=$(FUZZ_DIR)/artifacts/ \
	  $(FUZZ_DIR)/corpus tests/fuzz/corpus

# Line coverage of src/io, src/predict and src/model reached by the seeds and by what `make fuzz`
# has added to build/fuzz/corpus: each input runs once in a build with clang's source-based
# coverage in place of the sanitizers.
fuzz-coverage: venv
	CXX=$$(bash tools/ensure_clang.sh); \
	$(FUZZ_CMAKE) -B $(FUZZ_DIR)-coverage -DARDENTREE_FUZZ_COVERAGE=ON -DCMAKE_CXX_COMPILER="$$CXX" >/dev/null
	$(VENV)/bin/cmake --build $(FUZZ_DIR)-coverage -j $(JOBS) --target fuzz_model_stream
	mkdir -p $(FUZZ_DIR)/corpus
	rm -f $(FUZZ_DIR)-coverage/*.profraw
	LLVM_PROFILE_FILE=$(abspath $(FUZZ_DIR))-coverage/run.profraw \
	  $(FUZZ_DIR)-coverage/fuzz_model_stream -runs=0 $(FUZZ_DIR)/corpus tests/fuzz/corpus
	CXX=$$(bash tools/ensure_clang.sh); BIN=$$(dirname "$$(readlink -f "$$CXX")"); \
	PROFDATA=$$(command -v "$$BIN/llvm-profdata" || command -v llvm-profdata); \
	COV=$$(command -v "$$BIN/llvm-cov" || command -v llvm-cov); \
	"$$PROFDATA" merge -o $(FUZZ_DIR)-coverage/run.profdata $(FUZZ_DIR)-coverage/run.profraw; \
	"$$COV" report $(FUZZ_DIR)-coverage/fuzz_model_stream \
	  -instr-profile=$(FUZZ_DIR)-coverage/run.profdata src/io src/predict src/model

# The documentation site, from the package installed in $(VENV), into docs/_build/html. Warnings
# are errors; --keep-going reports all of them before failing. Then every Python example of the
# pages and docstrings runs under the doctest builder, and every shell example through
# docs/check_console_examples.py. The html build starts from nothing (-E) so that a warning of
# an unchanged page shows here as it would in a fresh clone; the doctest build reuses its read.
SPHINX := $(VENV)/bin/sphinx-build -W --keep-going -q -d docs/_build/doctrees
docs: install
	rm -rf docs/api/generated
	$(SPHINX) -E -b html docs docs/_build/html
	$(SPHINX) -b doctest docs docs/_build/doctest
	$(PY) docs/check_console_examples.py docs
	@echo "docs: open docs/_build/html/index.html"

# Builds the sdist and, from it, the wheel into build/dist, installs the wheel with its
# dependencies into a new virtual environment outside the source tree and runs it there: what
# a file missing from the wheel or a dependency missing from pyproject.toml would break.
wheel-smoke: venv
	bash tools/wheel_smoke_test.sh $(PY)

clean:
	rm -rf build docs/_build docs/api/generated

# Fit and predict times against LightGBM, XGBoost and HistGradientBoosting on one thread, with
# the exponent of fit time in n and the peak memory of a fit; prints a table and writes
# bench/results/boosting.json. BENCH_ARGS=--quick for a short run.
bench: install
	$(PY) bench/bench_boosting.py $(BENCH_ARGS)

# The accuracy benchmark: 5-fold log-loss / RMSE of ardentree against LightGBM, XGBoost,
# HistGradientBoosting, CatBoost and YDF (oblique) on 41 public tables bundled with packages
# of the index, at three budgets and three seeds, in at most 6 processes of one thread each.
# Resumes from bench/results/accuracy_cache.jsonl and writes bench/results/accuracy.json.
# BENCH_ARGS=--quick for a few minutes' run; BENCH_ARGS="--configs all --write-docs" for the
# user guide's tables; bench/bench_accuracy.py --help for the rest.
bench-accuracy: install
	$(PY) bench/bench_accuracy.py $(BENCH_ARGS)

# Each regression loss against LightGBM's and HistGradientBoosting's same loss on data where it
# matters, one thread each, and Huber's delta at multiples of its default; prints, writes
# bench/results/losses.json and the table docs/user_guide/losses.rst includes.
bench-losses: install
	$(PY) bench/bench_losses.py $(BENCH_ARGS)
