# Entry points for ombrixdb_core. Every target that builds runs the set-up first; the set-up
# installs only what is missing, so it is quick once done.
#   make demo   set up, build the module, run examples/demo.py (text search on the memory stores)
#   make demo-native   set up, build, run the C++ tour examples/demo
#   make test   set up, build (release, sanitizer and fuzz builds, and the GPU build for CI's
#               architectures), start the test servers, run ctest and pytest, fuzz each target
#               briefly, stop the servers
#   make fuzz   set up, build the libFuzzer targets of fuzz/ with clang, run each for
#               FUZZ_SECONDS (default 60) on its seed corpus
#   make gpu    set up with the GPU packages, build the GPU configuration for every architecture
# The Python packages live in the virtual environment .venv that the set-up makes; every target
# builds for and runs its interpreter.

BUILD_DIR := build
SANITIZER_BUILD_DIR := build-asan
FUZZ_BUILD_DIR := build-fuzz
FUZZ_SECONDS ?= 60
GPU_BUILD_DIR := build-gpu
CI_GPU_BUILD_DIR := build-gpu-ci
# Device code of `make gpu`: every architecture that CUDA 13 builds. `make test` builds one, whose
# PTX the driver compiles for any later device.
GPU_ARCHITECTURES ?= all
CI_GPU_ARCHITECTURES ?= 75
JOBS ?= $(shell nproc)
PYTHON := $(CURDIR)/.venv/bin/python

CONFIGURE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: setup setup-gpu configure build build-asan build-fuzz fuzz gpu build-gpu-ci demo demo-native test \
  bench-python services-start services-stop bench clean

setup:
	bash scripts/setup.sh

setup-gpu:
	OMBRIX_GPU=1 bash scripts/setup.sh

configure: setup
	$(CONFIGURE) -B $(BUILD_DIR) -DOMBRIX_BUILD_PYTHON=ON \
	  -DPython_EXECUTABLE="$(PYTHON)"

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The sanitizer build has its own Python module too: the binding tests run against it.
build-asan: setup
	$(CONFIGURE) -B $(SANITIZER_BUILD_DIR) -DOMBRIX_SANITIZE=ON -DOMBRIX_BUILD_BENCH=OFF -DOMBRIX_BUILD_PYTHON=ON \
	  -DPython_EXECUTABLE="$(PYTHON)"
	cmake --build $(SANITIZER_BUILD_DIR) -j $(JOBS)

build-fuzz: setup
	CC=clang CXX=clang++ $(CONFIGURE) -B $(FUZZ_BUILD_DIR) -DOMBRIX_FUZZ=ON \
	  -DOMBRIX_BUILD_TESTS=OFF -DOMBRIX_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzzers

fuzz: build-fuzz
	bash scripts/run_fuzzers.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

# The GPU configuration: the same libraries and module with the CUDA twins in place of the stubs.
GPU_CONFIGURE = $(CONFIGURE) -DOMBRIX_GPU=ON -DOMBRIX_BUILD_BENCH=OFF -DOMBRIX_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$(PYTHON)"

gpu: setup-gpu
	$(GPU_CONFIGURE) -B $(GPU_BUILD_DIR) -DOMBRIX_GPU_ARCHITECTURES="$(GPU_ARCHITECTURES)"
	cmake --build $(GPU_BUILD_DIR) -j $(JOBS)

# What CI runs of the GPU build: its host-side tests, its kernels compiled and run on the host
# (ctest -L gpu-emulated), and its Python module.
build-gpu-ci: setup-gpu
	$(GPU_CONFIGURE) -B $(CI_GPU_BUILD_DIR) -DOMBRIX_GPU_ARCHITECTURES="$(CI_GPU_ARCHITECTURES)"
	cmake --build $(CI_GPU_BUILD_DIR) -j $(JOBS) --target ombrix_gpu_host_checks

demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ombrixdb_core
	HF_HUB_OFFLINE=1 PYTHONPATH="$(BUILD_DIR)/src/python$${PYTHONPATH:+:$$PYTHONPATH}" $(PYTHON) examples/demo.py

demo-native: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target demo
	$(BUILD_DIR)/examples/demo

test: build build-asan build-gpu-ci build-fuzz
	OMBRIX_PYTHON="$(PYTHON)" bash scripts/run_tests.sh $(BUILD_DIR) $(SANITIZER_BUILD_DIR) $(CI_GPU_BUILD_DIR) $(FUZZ_BUILD_DIR)

bench-python: build
	OMBRIX_BENCH=1 bash scripts/setup.sh
	$(PYTHON) bench/python_index_bench.py --build $(BUILD_DIR)

services-start: setup
	bash scripts/services.sh start

services-stop:
	bash scripts/services.sh stop

bench: build
	@echo "Benchmark programs (run one with --benchmark_filter=... to pick cases):"
	@find $(BUILD_DIR)/bench -maxdepth 1 -type f -name '*_bench' -perm -u+x | sort

clean: services-stop
	rm -rf $(BUILD_DIR) $(SANITIZER_BUILD_DIR) $(FUZZ_BUILD_DIR) $(GPU_BUILD_DIR) $(CI_GPU_BUILD_DIR)
