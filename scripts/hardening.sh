#!/usr/bin/env bash
# The unit suite under AddressSanitizer + UndefinedBehaviorSanitizer and
# under ThreadSanitizer, then the fuzzers, each for a bounded time from its
# seeds: the library's target from fuzz/corpus/, the DEFLATE walk's from
# fuzz/deflate_corpus/, the picture and metadata targets from the files the
# tool tests make (kept by the asan suite, or made by its tool tests when
# run alone). Any finding fails. Needs clang-14
# and libclang-rt-14-dev.
#
#   scripts/hardening.sh                 everything, each fuzzer for 60 s
#   BRENVIK_FUZZ_SECONDS=600 scripts/hardening.sh fuzz
#   scripts/hardening.sh asan tsan       only the named steps
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
# Leaks of libraries that are not ours (the presets set the same for ctest).
export LSAN_OPTIONS="suppressions=$PWD/cmake/lsan_suppressions.txt:print_suppressions=0"
fuzz_seconds=${BRENVIK_FUZZ_SECONDS:-60}
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(asan tsan fuzz)

timings=()
timed() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  timings+=("$(printf '%-36s %4d s' "$name" $((SECONDS - start)))")
}

# The picture fuzzers' seeds: every small file the tool tests make.
seeds=build-fuzz/seeds

sanitized_suite() {
  local preset=$1
  timed "$preset: configure + build" \
    bash -c "cmake --preset $preset >/dev/null && cmake --build --preset $preset -j $jobs"
  if [ "$preset" = asan ]; then
    rm -rf "$seeds" && mkdir -p "$seeds"
    timed "$preset: unit suite" env BRENVIK_FUZZ_SEEDS="$PWD/$seeds" \
      ctest --preset "$preset" -j "$jobs"
  else
    timed "$preset: unit suite" ctest --preset "$preset" -j "$jobs"
  fi
}

# Fuzzes a copy of the seeds, so that they stay as they are; a finding is
# written to build-fuzz/findings/ and fails the run.
run_fuzzer() {
  local name=$1 from=$2
  shift 2
  local run=build-fuzz/run/$name
  rm -rf "$run"
  mkdir -p "$run" build-fuzz/findings
  cp "$from"/* "$run/"
  timed "fuzz: $name, ${fuzz_seconds} s" \
    build-fuzz/bin/"$name" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
      -artifact_prefix=build-fuzz/findings/"$name"- "$@" "$run"
}

# What one picture file may take: the heap of its pixels at 16 bytes each
# for the largest the picture fuzzers read (64 MP, 1 GB), with room for the
# sanitizer's own; no allocation larger than 4 of its bitmaps; and a few
# seconds (reading and converting 64 MP takes 4 s here). A 16 KB PNG that
# took 3 GB, or a 190 KB JPEG that took 20 s, is a finding. The same limits
# replay past findings (fuzz/CMakeLists.txt).
picture_limits=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 -max_len=65536)

fuzz() {
  timed "fuzz: configure + build" \
    bash -c "cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $jobs"
  timed "fuzz: seeds and past findings" ctest --preset fuzz
  if [ -z "$(ls -A "$seeds" 2>/dev/null)" ]; then
    mkdir -p "$seeds"
    timed "fuzz: seeds from the tool tests" bash -c "
      cmake --preset asan >/dev/null &&
      cmake --build --preset asan -j $jobs --target brenvik_picture_file_tests brenvik_tool_tests &&
      BRENVIK_FUZZ_SEEDS='$PWD/$seeds' build-asan/bin/brenvik_picture_file_tests >/dev/null &&
      BRENVIK_FUZZ_SEEDS='$PWD/$seeds' build-asan/bin/brenvik_tool_tests >/dev/null"
  fi
  run_fuzzer brenvik_fuzz fuzz/corpus -timeout=10
  run_fuzzer brenvik_deflate_fuzz fuzz/deflate_corpus -timeout=10 -max_len=65536
  run_fuzzer brenvik_picture_fuzz "$seeds" "${picture_limits[@]}"
  run_fuzzer brenvik_metadata_fuzz "$seeds" "${picture_limits[@]}"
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
