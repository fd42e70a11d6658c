#!/usr/bin/env bash
# Builds the project and runs every suite: the unit suite on this machine,
# the Java binding test, then the same unit suite on each Android ABI's
# libbrenvik.so (ARM under qemu), and the checks of the AAR and the jniLibs
# (scripts/check-aar.sh). Installs the packages the suites need when they
# are missing (packages.txt), and ends with a summary.
#
#   scripts/test.sh                      every suite
#   scripts/test.sh --skip arm           all but the ARM suites
#   BRENVIK_SKIP="java x86" scripts/test.sh
#
# Words to skip: host (and with it java), java, arm, x86, one ABI
# (armeabi-v7a, arm64-v8a, x86_64, x86), or aar. A skipped suite is named in
# the summary and its packages are not installed; nothing is skipped unless
# asked.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

# The Android ABIs whose libraries get the unit suite, each with its
# cross/test-<abi>.cmake and build-<abi>/ folder.
abis=(armeabi-v7a arm64-v8a x86_64 x86)

abi_group() {
  case $1 in
    armeabi-v7a | arm64-v8a) echo arm ;;
    x86_64 | x86) echo x86 ;;
    *) echo "no package group for ABI $1" >&2; return 2 ;;
  esac
}

skip=" ${BRENVIK_SKIP:-} "
while (($# > 0)); do
  case $1 in
    --skip) [ $# -ge 2 ] || { echo "--skip needs a suite" >&2; exit 2; }; skip+="$2 "; shift 2 ;;
    --skip=*) skip+="${1#--skip=} "; shift ;;
    -h | --help) sed -n '2,16s/^# \{0,1\}//p' scripts/test.sh; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
for word in $skip; do
  case " host java arm x86 ${abis[*]} aar " in
    *" $word "*) ;;
    *) echo "BRENVIK_SKIP/--skip: unknown suite '$word' (host java arm x86 ${abis[*]} aar)" >&2; exit 2 ;;
  esac
done
skipped() {  # suite name, then its group
  [[ $skip == *" $1 "* || $skip == *" ${2:-$1} "* ]]
}

# What the suites to run need, installed before anything is built.
groups=(tool tests)
skipped java || skipped host || groups+=(java)
for abi in "${abis[@]}"; do
  group=$(abi_group "$abi")
  if ! skipped "$abi" "$group" && [[ " ${groups[*]} " != *" $group "* ]]; then
    groups+=("$group")
  fi
done
skipped aar || groups+=(jnilibs aar)
brenvik_install "${groups[@]}"

jobs=${BRENVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Also the sub-build that makes each Android-ABI library.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

summary=()
passed=0 failed=0 skipped_count=0
report() {  # suite, result, seconds
  summary+=("$(printf '  %-14s %-8s %5s' "$1" "$2" "${3:+$3 s}" | sed 's/ *$//')")
  case $2 in
    passed) passed=$((passed + 1)) ;;
    skipped) skipped_count=$((skipped_count + 1)) ;;
    *) failed=$((failed + 1)) ;;
  esac
}

build() {  # build folder, then extra configure arguments
  local dir=$1
  shift
  # Ninja when it is there, unless the build folder was set up otherwise.
  local generator=()
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "$@" &&
    cmake --build "$dir" -j "$jobs"
}

run() {  # suite name, then the command
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  if "$@"; then
    report "$name" passed $((SECONDS - start))
  else
    report "$name" FAILED $((SECONDS - start))
  fi
}

java_tests='^java_'
# The tests, the tool and the benchmark are asked for by name: scripts/demo.sh
# may have set up build/ for the tool alone.
host() {
  build build -DBRENVIK_BUILD_TESTS=ON -DBRENVIK_BUILD_TOOL=ON -DBRENVIK_BUILD_BENCH=ON &&
    ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error -E "$java_tests"
}
java() {
  ctest --test-dir build --output-on-failure --no-tests=error -R "$java_tests"
}
android_abi() {
  build "build-$1" -DBRENVIK_BUILD_TESTS=ON "-DCMAKE_TOOLCHAIN_FILE=cross/test-$1.cmake" &&
    ctest --test-dir "build-$1" -j "$jobs" --output-on-failure --no-tests=error
}

host_ok=1
if skipped host; then
  report host skipped
else
  run host host
  [[ ${summary[-1]} == *passed* ]] || host_ok=0
fi
if skipped java || skipped host; then
  report java skipped
elif ((host_ok)); then
  run java java
else
  report java "not run"  # nothing to run it on
fi
for abi in "${abis[@]}"; do
  if skipped "$abi" "$(abi_group "$abi")"; then
    report "$abi" skipped
  else
    run "$abi" android_abi "$abi"
  fi
done

if skipped aar; then
  report aar skipped
else
  run aar scripts/check-aar.sh
fi

read -ra asked <<<"$skip"
echo "== summary${asked[*]:+ (skipped on request: ${asked[*]})}"
printf '%s\n' "${summary[@]}"
echo "suites: $passed passed, $failed failed, $skipped_count skipped"
((failed == 0))
