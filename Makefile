# Developer entry points. `make bench` and `make test` work from a fresh clone:
# they make .venv with CPython 3.12, install the tools, build the module into
# kelvaroth/drummelin/qez/ and run.
PYTHON312 ?= $(shell tools/find-python312)
VENV      := .venv
PY        := $(VENV)/bin/python
BUILD     ?= build/dev
WERROR    ?= OFF
SANITIZE  ?= OFF
PYTEST_ARGS ?=
BENCH_ARGS  ?=

.PHONY: all build test bench bench-quick clean

all: build

$(VENV)/.stamp: requirements/dev.txt
	@test -n "$(PYTHON312)" || { echo "error: CPython 3.12 is needed (see above)" >&2; exit 1; }
	$(PYTHON312) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements/dev.txt
	touch $@

build: $(VENV)/.stamp
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DPython_EXECUTABLE=$(abspath $(PY)) -DQEZ_INPLACE=ON \
	    -DQEZ_WERROR=$(WERROR) -DQEZ_SANITIZE=$(SANITIZE) >/dev/null
	$(VENV)/bin/cmake --build $(BUILD)

test: build
	$(PY) -m pytest $(PYTEST_ARGS)

$(VENV)/.bench-stamp: $(VENV)/.stamp requirements/bench.txt
	$(PY) -m pip install --quiet -r requirements/bench.txt
	touch $@

bench: build $(VENV)/.bench-stamp
	$(PY) bench/run.py $(BENCH_ARGS)

bench-quick: build $(VENV)/.bench-stamp
	$(PY) bench/run.py --quick $(BENCH_ARGS)

clean:
	rm -rf build kelvaroth/drummelin/qez/*.so
