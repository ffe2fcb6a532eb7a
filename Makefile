# Entry points for ombrixdb_core. Every target that builds runs the set-up first; the set-up
# installs only what is missing, so it is quick once done.
#   make demo   set up, build the module, run examples/demo.py (text search on the memory stores)
#   make demo-native   set up, build, run the C++ tour examples/demo
#   make test   set up, build (release and sanitizer builds), start the test servers,
#               run ctest and pytest, stop the servers

BUILD_DIR := build
SANITIZER_BUILD_DIR := build-asan
JOBS ?= $(shell nproc)
PYTHON ?= python3

CONFIGURE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: setup configure build build-asan demo demo-native test bench-python services-start services-stop bench clean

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

demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ombrixdb_core
	HF_HUB_OFFLINE=1 PYTHONPATH="$(BUILD_DIR)/src/python$${PYTHONPATH:+:$$PYTHONPATH}" $(PYTHON) examples/demo.py

demo-native: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target demo
	$(BUILD_DIR)/examples/demo

test: build build-asan
	bash scripts/run_tests.sh $(BUILD_DIR) $(SANITIZER_BUILD_DIR)

bench-python: build
	bash scripts/setup.sh --bench
	$(PYTHON) bench/python_index_bench.py --build $(BUILD_DIR)

services-start: setup
	bash scripts/services.sh start

services-stop:
	bash scripts/services.sh stop

bench: build
	@echo "Benchmark programs (run one with --benchmark_filter=... to pick cases):"
	@find $(BUILD_DIR)/bench -maxdepth 1 -type f -name '*_bench' -perm -u+x | sort

clean: services-stop
	rm -rf $(BUILD_DIR) $(SANITIZER_BUILD_DIR)
