# Front for the everyday commands: `make run`, `make test`, `make check`,
# `make fuzz`.
# `make test` builds twice: the everyday build, and the sanitizer build
# (AddressSanitizer + UndefinedBehaviorSanitizer, clang) whose tests include
# a short run of every fuzz target.
BUILD := build
ASAN_BUILD := build-asan
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 600

# What `make run` starts: the client (its GTK module and job keeper come
# with it), the development control plane and the development sidecar.
RUN_TARGETS := veltrano-client vt-dev-control-plane vt-dev-sidecar
# `make check F=<folder>`: the unit tests of tests/unit/<folder> only.
F ?=

.PHONY: all deps configure build asan-configure asan-build test test-under-load check fuzz run bench clean

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake --preset default >/dev/null; fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

asan-configure: deps
	@if [ ! -f $(ASAN_BUILD)/build.ninja ]; then cmake --preset asan >/dev/null; fi

asan-build: asan-configure
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# The unit tests, built and run without the client and the other suites;
# with F=<folder> those of one folder.
check: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(if $(F),check_$(F),unit_tests)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 -L '^unit_$(if $(F),$(F)$$)'

test: build asan-build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# `make test` with a busy loop on every core, as on a loaded CI machine.
test-under-load:
	@bash scripts/test-under-load $(MAKE) --no-print-directory test

# Every fuzz target for FUZZ_SECONDS (default 600) on its corpus, side by side.
fuzz: asan-build
	@bash scripts/fuzz $(ASAN_BUILD) $(FUZZ_SECONDS) $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@bash scripts/run-dev

bench: build
	@bash bench/run

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BUILD)-unsupported
