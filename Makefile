# Two entry points for a fresh Debian 12 machine:
#   make run   installs what is missing, builds and starts the service
#   make test  installs what is missing, builds and runs every test
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: deps build test run bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/run-tests.sh $(BUILD)

run: build
	./$(BUILD)/src/app/kivo $(ARGS)

clean:
	rm -rf $(BUILD)
