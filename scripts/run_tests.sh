#!/usr/bin/env bash
# Runs every test suite against freshly started servers: the C++ suites of the release build
# (ctest), the Python tests (pytest), a short run of every fuzz target (when a fuzz build is
# given), the C++ suites and the Python binding tests of the sanitizer build and, when a GPU build
# is given, its host-side tests (ctest label "gpu"; there is no GPU here) and its kernels run on
# the host against their CPU twins (label "gpu-emulated"). The servers are stopped at the end, also
# when a suite fails or the run is interrupted. Exits non-zero when any suite fails; every suite
# runs either way.
#
# Usage: scripts/run_tests.sh <build dir> <sanitizer build dir> [<GPU build dir> [<fuzz build dir>]]
#        (all built; an empty GPU build dir skips the GPU suites). OMBRIX_PYTHON names the
#        interpreter of the Python tests (default .venv/bin/python, made by scripts/setup.sh).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:?build dir}")
sanitizer_build=$(realpath "${2:?sanitizer build dir}")
gpu_build=${3:+$(realpath "$3")}
fuzz_build=${4:+$(realpath "$4")}
# The interpreter the modules were built for: the set-up's virtual environment unless told otherwise.
python=${OMBRIX_PYTHON:-$root/.venv/bin/python}
# Seconds each fuzz target runs here; `make fuzz` runs longer.
fuzz_seconds=${OMBRIX_TEST_FUZZ_SECONDS:-15}
# A fixed seed keeps the test run repeatable; `make fuzz` explores with fresh seeds.
fuzz_seed=${OMBRIX_TEST_FUZZ_SEED:-1}
jobs=$(nproc)
export OMBRIX_SERVICES_ENV=${OMBRIX_SERVICES_ENV:-$root/build/services.env}
# Embedding models load from the packages on disk only; nothing is downloaded while testing.
export HF_HUB_OFFLINE=1

trap 'bash "$root/scripts/services.sh" stop' EXIT
bash "$root/scripts/services.sh" start || exit 1
# shellcheck source=/dev/null
source "$OMBRIX_SERVICES_ENV"

run_ctest() {
  ctest --test-dir "$1" --output-on-failure --no-tests=error --timeout 300 -j "$jobs" "${@:2}"
}

# pytest exits with 5 when it collects no test: that is not a failure while tests/python is empty.
run_pytest() {
  local status=0
  (cd "$root" && OMBRIX_BUILD_DIR="$build" PYTHONPATH="$build/src/python${PYTHONPATH:+:$PYTHONPATH}" \
    "$python" -m pytest tests/python) || status=$?
  if [ "$status" -eq 5 ]; then
    echo "pytest: no Python tests collected"
    return 0
  fi
  return "$status"
}

run_sanitizer_ctest() {
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    run_ctest "$sanitizer_build"
}

# The binding and conversion tests again, against the sanitizer build's module. The interpreter is
# not instrumented, so the sanitizer's runtime is preloaded, with the C++ library whose exception
# calls it intercepts; CPython's own allocations at exit are not leaks of ours. Tests that need
# PyTorch skip themselves here (OMBRIX_SANITIZED).
sanitizer_python_tests=(tests/python/test_binding_hardening.py tests/python/test_index_data_errors.py
                        tests/python/test_module_rules.py tests/python/test_embedding_bridge.py
                        tests/python/test_argument_rules.py)
run_sanitizer_pytest() {
  local module libraries runtime
  module=$(compgen -G "$sanitizer_build/src/python/ombrixdb_core*.so") || {
    echo "no ombrixdb_core module in $sanitizer_build"
    return 1
  }
  libraries=$(ldd "$module")
  runtime="$(awk '/libasan/ { print $3 }' <<<"$libraries") $(awk '/libstdc\+\+/ { print $3 }' <<<"$libraries")"
  (cd "$root" && OMBRIX_BUILD_DIR="$sanitizer_build" OMBRIX_SANITIZED=1 LD_PRELOAD="$runtime" \
    ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    PYTHONPATH="$sanitizer_build/src/python${PYTHONPATH:+:$PYTHONPATH}" \
    "$python" -m pytest -p no:cacheprovider "${sanitizer_python_tests[@]}")
}

# The GPU build's extension module must load with its CUDA libraries (once src/python has sources).
run_gpu_module_import() {
  if ! compgen -G "$gpu_build/src/python/ombrixdb_core*.so" >/dev/null; then
    echo "GPU build: no ombrixdb_core module to import yet"
    return 0
  fi
  (cd "$root" && PYTHONPATH="$gpu_build/src/python" "$python" -c 'import ombrixdb_core')
}

failed=()
run_suite() {
  local name=$1
  shift
  echo "=== $name"
  "$@" || failed+=("$name")
}

run_suite "C++ tests ($build)" run_ctest "$build"
run_suite "Python tests" run_pytest
if [ -n "$fuzz_build" ]; then
  run_suite "Fuzz targets, ${fuzz_seconds} s each ($fuzz_build)" \
    bash "$root/scripts/run_fuzzers.sh" "$fuzz_build" "$fuzz_seconds" "$fuzz_seed"
fi
run_suite "C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer ($sanitizer_build)" run_sanitizer_ctest
run_suite "Python binding tests with AddressSanitizer and UndefinedBehaviorSanitizer ($sanitizer_build)" \
  run_sanitizer_pytest
if [ -n "$gpu_build" ]; then
  run_suite "Host-side tests of the GPU build ($gpu_build)" run_ctest "$gpu_build" -L '^gpu$'
  run_suite "GPU kernels run on the host ($gpu_build)" run_ctest "$gpu_build" -L gpu-emulated
  run_suite "Import of the GPU build's module" run_gpu_module_import
fi

if [ "${#failed[@]}" -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "All test suites passed."
