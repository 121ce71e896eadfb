# Two entry points for a fresh Debian 12 machine:
#   make run   installs what is missing, builds the executable alone and starts it
#   make test  installs what is missing, builds everything and runs every test
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: deps configure build kivo test run bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the service: a first start does not wait for the test suites.
kivo: configure
	cmake --build $(BUILD) -j $(JOBS) --target kivo

test: build
	bash scripts/run-tests.sh $(BUILD)

run: kivo
	./$(BUILD)/src/app/kivo $(ARGS)

clean:
	rm -rf $(BUILD)
