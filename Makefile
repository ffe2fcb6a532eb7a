# Entry points for ombrixdb_core. Every target that builds runs the set-up first; the set-up
# installs only what is missing, so it is quick once done.
#   make demo   set up, build, run examples/demo
#   make test   set up, build (release, sanitizer and fuzz builds), start the test servers,
#               run ctest and pytest, fuzz each target briefly, stop the servers
#   make fuzz   set up, build the libFuzzer targets of fuzz/ with clang, run each for
#               FUZZ_SECONDS (default 60) on its seed corpus

BUILD_DIR := build
SANITIZER_BUILD_DIR := build-asan
FUZZ_BUILD_DIR := build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
PYTHON ?= python3

CONFIGURE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: setup configure build build-asan build-fuzz fuzz demo test services-start services-stop bench clean

setup:
	bash scripts/setup.sh

configure: setup
	$(CONFIGURE) -B $(BUILD_DIR) -DOMBRIX_BUILD_PYTHON=ON \
	  -DPython_EXECUTABLE="$$($(PYTHON) -c 'import sys; print(sys.executable)')"

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-asan: setup
	$(CONFIGURE) -B $(SANITIZER_BUILD_DIR) -DOMBRIX_SANITIZE=ON -DOMBRIX_BUILD_BENCH=OFF
	cmake --build $(SANITIZER_BUILD_DIR) -j $(JOBS)

build-fuzz: setup
	CC=clang CXX=clang++ $(CONFIGURE) -B $(FUZZ_BUILD_DIR) -DOMBRIX_FUZZ=ON \
	  -DOMBRIX_BUILD_TESTS=OFF -DOMBRIX_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzzers

fuzz: build-fuzz
	bash scripts/run_fuzzers.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target demo
	$(BUILD_DIR)/examples/demo

test: build build-asan build-fuzz
	bash scripts/run_tests.sh $(BUILD_DIR) $(SANITIZER_BUILD_DIR) $(FUZZ_BUILD_DIR)

services-start: setup
	bash scripts/services.sh start

services-stop:
	bash scripts/services.sh stop

bench: build
	@echo "Benchmark programs (run one with --benchmark_filter=... to pick cases):"
	@find $(BUILD_DIR)/bench -maxdepth 1 -type f -name '*_bench' -perm -u+x | sort

clean: services-stop
	rm -rf $(BUILD_DIR) $(SANITIZER_BUILD_DIR) $(FUZZ_BUILD_DIR)
