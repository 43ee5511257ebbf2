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

.PHONY: setup build test test-pythons bench demo clean test-asan soak fuzz

setup:
	$(IN_ROOT) tools/setup.sh

build: setup
	$(IN_ROOT) tools/build.sh

test: build
	$(IN_ROOT) $(VENV)/bin/python -m pytest -q

# The whole suite on each of 3.9 to 3.15 (PYTHONS="3.9 3.15" for fewer).
test-pythons:
	tools/test-pythons.sh

bench: build
	$(IN_ROOT) $(VENV)/bin/python bench/run.py

demo: build
	$(IN_ROOT) $(VENV)/bin/python examples/demo.py

# Hardening: sanitizer build and suite with a bounded fuzz run; long-running checks.
test-asan: setup
	$(IN_ROOT) tools/test-asan.sh

soak: build
	$(IN_ROOT) $(VENV)/bin/python tests/stress/soak.py && $(IN_ROOT) $(VENV)/bin/python tests/stress/events.py

fuzz: setup
	$(IN_ROOT) tools/fuzz.sh

clean:
	rm -rf build build-* dist
