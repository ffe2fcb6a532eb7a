#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, starting from its seed corpus
# (fuzz/corpus/<target>, only read). Inputs the fuzzer finds interesting go to a temporary corpus
# that is removed afterwards; an input that fails a target is kept as
# <fuzz build>/fuzz-artifacts/<target>-crash-... and the tail of the target's output is shown.
# Exits non-zero when any target failed. With a seed, each target draws its mutations from that
# seed, so a run repeats the same inputs in the same order (a slower machine runs a prefix of them).
#
# Usage: scripts/run_fuzzers.sh <fuzz build dir> [seconds per target [seed]]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:?fuzz build dir}")
seconds=${2:-60}
seed_option=${3:+-seed=$3}
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"

passed=0
failed=0
for seeds in "$root"/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  program=$build/fuzz/${name}_fuzzer
  work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-fuzz-$name.XXXXXX")
  log=$work.log
  if [ -x "$program" ] &&
    "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 $seed_option \
      -artifact_prefix="$artifacts/$name-" "$work" "$seeds" >"$log" 2>&1; then
    echo "fuzz: $name: $(grep -o 'Done [0-9]* runs[^$]*' "$log" | tail -n 1)"
    passed=$((passed + 1))
  else
    echo "fuzz: $name FAILED${program:+ ($program)}"
    tail -n 40 "$log" 2>/dev/null
    failed=$((failed + 1))
  fi
  rm -rf "$work" "$log"
done
echo "fuzzing: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
