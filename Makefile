# Thin entry points; the work is done by CMake, pip and pytest.
PYTHON ?=
export PYTHON

.PHONY: setup build test bench demo clean test-asan soak fuzz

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

# Hardening: sanitizer build and suite with a bounded fuzz run; long-running checks.
test-asan: setup
	tools/test-asan.sh

soak: build
	.venv/bin/python tests/stress/soak.py && .venv/bin/python tests/stress/events.py

fuzz: setup
	tools/fuzz.sh

clean:
	rm -rf build build-* dist
