#!/usr/bin/env bash
# The unit suite under AddressSanitizer + UndefinedBehaviorSanitizer and
# under ThreadSanitizer, the fuzzer's seed corpus, then a bounded fuzz run
# from it. Any finding fails. Needs clang-14 and libclang-rt-14-dev.
#
#   scripts/hardening.sh                 everything, fuzzing for 60 s
#   BRENVIK_FUZZ_SECONDS=600 scripts/hardening.sh fuzz
#   scripts/hardening.sh asan tsan       only the named steps
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${BRENVIK_FUZZ_SECONDS:-60}
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(asan tsan fuzz)

timings=()
timed() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  timings+=("$(printf '%-28s %4d s' "$name" $((SECONDS - start)))")
}

sanitized_suite() {
  local preset=$1
  timed "$preset: configure + build" \
    bash -c "cmake --preset $preset >/dev/null && cmake --build --preset $preset -j $jobs"
  timed "$preset: unit suite" ctest --preset "$preset" -j "$jobs"
}

fuzz() {
  timed "fuzz: configure + build" \
    bash -c "cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $jobs"
  timed "fuzz: seed corpus" ctest --preset fuzz
  # Fuzz a copy so that the committed seeds stay as they are; a finding is
  # written to build-fuzz/findings/ and fails the run.
  local run=build-fuzz/run
  rm -rf "$run"
  mkdir -p "$run/corpus" build-fuzz/findings
  cp fuzz/corpus/* "$run/corpus/"
  timed "fuzz: ${fuzz_seconds} s from the seeds" \
    build-fuzz/bin/brenvik_fuzz -max_total_time="$fuzz_seconds" -timeout=10 \
      -print_final_stats=1 -artifact_prefix=build-fuzz/findings/ "$run/corpus"
}

for step in "${steps[@]}"; do
  case "$step" in
    asan | tsan) sanitized_suite "$step" ;;
    fuzz) fuzz ;;
    *) echo "unknown step: $step (asan, tsan or fuzz)" >&2; exit 2 ;;
  esac
done

echo "== times"
printf '%s\n' "${timings[@]}"
