# Thin entry points; the work is done by CMake, pip and pytest.
PYTHON ?=
# One venv and one build dir per interpreter: .venv and build for the default 3.9,
# .venv-3.X and build-3.X for PYTHON=/path/to/python3.X.
PYVER := $(if $(PYTHON),$(shell "$(PYTHON)" -c 'import sys; print("%d.%d" % sys.version_info[:2])'),3.9)
ifeq ($(PYVER),3.9)
VENV ?= .venv
BUILD_DIR ?= build
else
VENV ?= .venv-$(PYVER)
BUILD_DIR ?= build-$(PYVER)
endif
export PYTHON VENV BUILD_DIR

.PHONY: setup build test test-pythons bench demo clean test-asan soak fuzz

setup:
	tools/setup.sh

build: setup
	tools/build.sh

test: build
	$(VENV)/bin/python -m pytest -q

# The whole suite on each of 3.9 to 3.13 from pyenv (PYTHONS="3.9 3.13" for fewer).
test-pythons:
	tools/test-pythons.sh

bench: build
	$(VENV)/bin/python bench/run.py

# The bench on the oldest and the newest supported interpreter, then one table of the targets
# with a column per interpreter (a minor version means pyenv's newest patch release of it).
BENCH_PYTHONS ?= 3.9 3.13
.PHONY: bench-pythons
bench-pythons:
	tools/bench-pythons.sh $(BENCH_PYTHONS)

demo: build
	$(VENV)/bin/python examples/demo.py

# Hardening: sanitizer build and suite with a bounded fuzz run; long-running checks.
test-asan: setup
	tools/test-asan.sh

soak: build
	$(VENV)/bin/python tests/stress/soak.py && $(VENV)/bin/python tests/stress/events.py

fuzz: setup
	tools/fuzz.sh

clean:
	rm -rf build build-* dist
