# Thin wrapper over CMake presets.  `make run` and `make test` set up a fresh machine first.
#
#   make run      build the kernel and boot it in QEMU on this terminal (quit: Ctrl-A X)
#   make test     every test: host unit tests, QEMU boot tests, fuzzer smoke runs; builds the
#                 benchmarks too, so that every configuration stays buildable
#   make kernel   build vmnorvu and vmnorvu-test
#   make host     build the host unit tests
#   make tsan     build the lock tests under ThreadSanitizer
#   make bench    build and run the benchmarks (host, then the test image's own figures)
#   make fuzz     build the fuzzers
#   make clean    remove build/
#
# Variables for `make run`: APPEND="..." (kernel command line), INITRD=file, ACCEL=tcg|kvm,
# SMP=n, MEM=size, IMAGE=vmnorvu|vmnorvu-test, GDB=1 (wait for gdb on port 1234).

JOBS ?= $(shell nproc)
APPEND ?= console=ttyS0
ACCEL ?= tcg
MEM ?= 256M
SMP ?= 1
IMAGE ?= vmnorvu
BUILD := build

.PHONY: all deps kernel host tsan bench bench-build fuzz run test test-host test-tsan test-kernel test-fuzz clean

all: kernel

deps:
	@./scripts/install-deps

kernel:
	@cmake --preset kernel >/dev/null
	@cmake --build --preset kernel -j $(JOBS)
	@ln -sf $(BUILD)/kernel/compile_commands.json compile_commands.json

host:
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

tsan:
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target kernel_locking_test

bench-build:
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)

bench: bench-build kernel
	@$(BUILD)/bench/tests/bench/norvu-bench
	@python3 tests/boot/qemu.py bench --image $(BUILD)/kernel/vmnorvu-test

fuzz:
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

run: deps kernel
	@python3 tests/boot/qemu.py run --image $(BUILD)/kernel/$(IMAGE) --accel $(ACCEL) \
		--memory $(MEM) --smp $(SMP) --append "$(APPEND)" \
		$(if $(INITRD),--initrd $(INITRD)) $(if $(GDB),--gdb)

test-host: host
	@ctest --preset host

test-tsan: tsan
	@ctest --preset tsan

test-kernel: kernel
	@ctest --preset kernel

test-fuzz: fuzz
	@ctest --test-dir $(BUILD)/fuzz --output-on-failure

test: deps
	@$(MAKE) --no-print-directory bench-build
	@$(MAKE) --no-print-directory test-fuzz
	@$(MAKE) --no-print-directory test-host
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-kernel

clean:
	rm -rf $(BUILD) compile_commands.json
