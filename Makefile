# Thin entry points; the work is done by CMake, pip and pytest.
PYTHON ?=
export PYTHON

.PHONY: setup build test bench demo clean

setup:
	tools/setup.sh

build: setup
	tools/build.sh

test: build
	.venv/bin/python -m pytest -q

bench: build
	.venv/bin/python bench/run.py

demo: build
	.venv/bin/python examples/demo.py

clean:
	rm -rf build build-* dist
