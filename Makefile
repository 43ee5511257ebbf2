# Thin entry points; the work is done by CMake, pip and pytest.
PYTHON ?=
# PYTHON: a path or a command, or a bare version X.Y (pyenv's newest X.Y, else the Debian
# testing root of tools/testing-root.sh, inside which the recipes then run, on this folder).
# One venv and one build dir per interpreter: .venv and build for the default 3.9,
# .venv-3.X and build-3.X for any other.
ifneq ($(strip $(PYTHON)),)
FOUND := $(shell tools/find-python.sh "$(PYTHON)")
ifeq ($(FOUND),)
$(error PYTHON=$(PYTHON) names no interpreter)
endif
override PYTHON := $(word 2,$(FOUND))
endif
PYVER := $(if $(FOUND),$(word 1,$(FOUND)),3.9)
IN_ROOT := $(if $(word 3,$(FOUND)),tools/testing-root.sh run)
ifeq ($(PYVER),3.9)
VENV ?= .venv
BUILD_DIR ?= build
else
VENV ?= .venv-$(PYVER)
BUILD_DIR ?= build-$(PYVER)
endif
export PYTHON VENV BUILD_DIR

# The interpreters make wheels builds for (an interpreter outside pyproject's requires-python
# is skipped with a message).
WHEEL_PYTHONS ?= 3.9 3.10 3.11 3.12 3.13 3.14 3.15
export WHEEL_PYTHONS

.PHONY: help setup build test test-pythons bench bench-pythons demo clean test-asan soak fuzz wheels \
	wheels-check ci-cold format format-check

help:  ## list the targets
	@grep -E '^[a-z-]+:.*## ' $(MAKEFILE_LIST) | sed 's/:.*## /\t/' | expand -t 16

setup:  ## Debian packages and the venv (PYTHON=/path/to/python3.X or PYTHON=3.X for another)
	$(IN_ROOT) tools/setup.sh

build: setup  ## set up, build and install the modules and stand-ins into the venv
	$(IN_ROOT) tools/build.sh

test: build  ## build and run the whole suite
	$(IN_ROOT) $(VENV)/bin/python -m pytest -q

# The whole suite on each of 3.9 to 3.15 (PYTHONS="3.9 3.15" for fewer).
test-pythons:  ## the whole suite on each supported interpreter, one line each
	tools/test-pythons.sh

bench: build  ## build and run the benchmarks
	$(IN_ROOT) $(VENV)/bin/python bench/run.py

# The bench on the oldest and the newest supported interpreter, then one table of the targets
# with a column per interpreter (a minor version means pyenv's newest patch release of it,
# else the Debian testing root's).
BENCH_PYTHONS ?= 3.9 3.15
bench-pythons:  ## the bench on BENCH_PYTHONS, one table with a column per interpreter
	tools/bench-pythons.sh $(BENCH_PYTHONS)

demo: build  ## build and run the example strategy against the stand-ins
	$(IN_ROOT) $(VENV)/bin/python examples/demo.py

# Hardening: sanitizer build and suite with a bounded fuzz run; long-running checks.
test-asan: setup  ## sanitizer build, the suite under it, short soak and fuzz runs
	$(IN_ROOT) tools/test-asan.sh

soak: build  ## full leak and reference soak, event stress
	$(IN_ROOT) $(VENV)/bin/python tests/stress/soak.py && $(IN_ROOT) $(VENV)/bin/python tests/stress/events.py

fuzz: setup  ## longer fuzz session of both targets
	$(IN_ROOT) tools/fuzz.sh

# Portable wheels into dist/, built in a Debian 11 root; the proof in clean Debian 11 and 13 roots.
wheels:  ## manylinux wheels for WHEEL_PYTHONS into dist/
	tools/wheels.sh

wheels-check:  ## install the 3.9 and 3.13 wheels in clean Debian 11 and 13 roots and smoke-test them
	tools/wheels-check.sh

# CI as on a new machine: a fresh clone, empty roots folder, no ccache, no pip cache.
ci-cold:  ## run .ci/run from a fresh clone of HEAD with no roots and no caches; prints its time
	tools/ci-cold.sh

# C and C++ sources against .clang-format (Debian's clang-format).
CLANG_FORMAT_FILES = git ls-files '*.c' '*.h' '*.cpp' '*.cc'
format:  ## reformat the C and C++ sources
	tools/apt-ensure.sh clang-format
	$(CLANG_FORMAT_FILES) | xargs clang-format -i

format-check:  ## fail when a C or C++ source differs from .clang-format
	tools/apt-ensure.sh clang-format
	$(CLANG_FORMAT_FILES) | xargs clang-format --dry-run --Werror

clean:  ## remove build folders, wheels and what the suite leaves
	rm -rf build build-* dist .mypy_cache .pytest_cache
