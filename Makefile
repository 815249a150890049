# Front door: every target installs what it needs first, then builds
# everything with one CMake build tree under build/.
BUILD   ?= build
IMAGE   ?= ram
JOBS    ?= $(shell nproc)
EMU_ARGS ?=

.PHONY: all deps configure build test run bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	@$(BUILD)/bin/mpc555-emu $(EMU_ARGS) $(BUILD)/images/hello-$(IMAGE).elf

bench: build
	@cmake --build $(BUILD) --target bench-report

clean:
	@rm -rf $(BUILD)
