# Two entry points for a fresh Debian 12 machine:
#   make run   installs what is missing, builds the executable alone and starts it
#   make test  installs what is missing, builds everything and runs every test
# and for the output path's pace:
#   make bench builds bench_ws_output in Release ($(BENCH_BUILD)) and runs it,
#              idle and under a CPU load of its own making; BENCH_ARGS=output,
#              load or both runs only the judged figures, BENCH_CPUS=6,7 pins it
# The tests build with line tables for their backtraces in $(BUILD); what
# `make run` ships is built apart in $(RUN_BUILD) without debug information,
# so the executable a user runs stays small.
# Offline: KIVO_NPM_CACHE=<folder> names a folder of the pinned npm tarballs
# (scripts/npm-tarballs.sh fills one), used by both builds and by the test
# suites' npm installs in place of the registry. CMAKE_ARGS is given to both
# configure steps.
BUILD ?= build
RUN_BUILD ?= build-run
JOBS ?= $(shell nproc)
ARGS ?=
KIVO_NPM_CACHE ?=
CMAKE_ARGS ?=
# Absolute: the build and the npm installs use the folder from other directories.
npm_cache := $(if $(KIVO_NPM_CACHE),$(abspath $(KIVO_NPM_CACHE)))
npm_cache_arg := $(if $(npm_cache),-DKIVO_NPM_CACHE=$(npm_cache))
BENCH_BUILD ?= build-release
BENCH_ARGS ?=
BENCH_CPUS ?=

.PHONY: deps configure configure-run configure-bench build kivo test run bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(npm_cache_arg) $(CMAKE_ARGS) >/dev/null

configure-run: deps
	cmake -S . -B $(RUN_BUILD) -DCMAKE_BUILD_TYPE=Release $(npm_cache_arg) $(CMAKE_ARGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the service: a first start does not wait for the test suites.
kivo: configure-run
	cmake --build $(RUN_BUILD) -j $(JOBS) --target kivo

test: build
	KIVO_NPM_CACHE="$(npm_cache)" bash scripts/run-tests.sh $(BUILD)

run: kivo
	./$(RUN_BUILD)/src/app/kivo $(ARGS)

configure-bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release $(npm_cache_arg) $(CMAKE_ARGS) >/dev/null

bench: configure-bench
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_ws_output
	$(if $(BENCH_CPUS),taskset -c $(BENCH_CPUS)) ./$(BENCH_BUILD)/bench/bench_ws_output $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(RUN_BUILD) $(BENCH_BUILD)
