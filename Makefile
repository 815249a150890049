# Front door: every target installs what it needs first, then builds
# everything with one CMake build tree under build/ (the sanitizer build
# has its own, build-sanitize/).
BUILD   ?= build
SANITIZE_BUILD ?= build-sanitize
IMAGE   ?= ram
JOBS    ?= $(shell nproc)
EMU_ARGS ?=

# Builds show what they compile and link, and every error, but none of the
# per-target and per-directory lines (colour codes may stand before the
# text): with nothing to rebuild they print nothing, so `make run` goes
# straight to the console.
SHELL       := /bin/bash
.SHELLFLAGS := -o pipefail -c
QUIET_LINES := ^\[ *[0-9]+%\] .{0,12}(Built target|Performing build step|No install step|Completed ')
BUILD_IN     = cmake --build $(1) -j $(JOBS) $(2) -- --no-print-directory | { grep -v -E "$(QUIET_LINES)" || true; }
BUILD_CMD    = $(call BUILD_IN,$(BUILD),$(1))

.PHONY: all deps configure build test sanitize run bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@$(call BUILD_CMD)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The host code under AddressSanitizer and UndefinedBehaviorSanitizer, in a
# tree of its own (the firmware as in the plain build), and every test run
# there.
sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMPC555_SANITIZE=ON >/dev/null
	@$(call BUILD_IN,$(SANITIZE_BUILD))
	@ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# Only what the run needs: the emulator and the images. IMAGE: ram and
# flash boot the hello images, monitor the flash monitor, monitor-ram the
# SRAM one, irq-echo the interrupt-driven example.
IMAGE_FILE_ram = hello-ram
IMAGE_FILE_flash = hello-flash
IMAGE_FILE_monitor = monitor-flash
IMAGE_FILE_monitor-ram = monitor-ram
IMAGE_FILE_irq-echo = irq-echo

# An image's own name (hello-ram, example-app, ...) is taken too; any other
# name is refused with the valid ones.
RUN_IMAGE = $(BUILD)/images/$(or $(IMAGE_FILE_$(IMAGE)),$(IMAGE)).elf

run: configure
	@$(call BUILD_CMD,--target mpc555-emu firmware)
	@if [ ! -f "$(RUN_IMAGE)" ]; then \
	  echo "make run: no image '$(IMAGE)'; IMAGE is one of: ram flash monitor monitor-ram irq-echo," \
	    "or an image's name:" $$(ls $(BUILD)/images | sed -n 's/\.elf$$//p') >&2; \
	  exit 2; \
	fi
	@$(BUILD)/bin/mpc555-emu $(EMU_ARGS) $(RUN_IMAGE)

bench: build
	@$(call BUILD_CMD,--target bench-report)

clean:
	@rm -rf $(BUILD) $(SANITIZE_BUILD)
