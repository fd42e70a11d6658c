#!/usr/bin/env bash
# Builds the project and runs every test: the suite on this machine, then
# the same suite on the armeabi-v7a and arm64-v8a libraries under qemu and
# on the x86_64 and x86 libraries natively, when their tools are installed.
# Without them it says so in one line and passes, unless
# BRENVIK_REQUIRE_ARM=1 (as in CI), which makes it fail.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${BRENVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Also the sub-build that makes each Android-ABI library.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

suite() {  # build folder, then extra configure arguments
  local build=$1
  shift
  # Ninja when it is there, unless the build folder was set up otherwise.
  local generator=()
  if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "$@"
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" -j "$jobs" --output-on-failure
}

suite build

arm_tools=(qemu-arm qemu-aarch64 arm-linux-gnueabi-g++ aarch64-linux-gnu-g++ clang clang++ ld.lld g++)
missing=()
for tool in "${arm_tools[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
# The x86 suite's programs are g++ -m32 ones, which need Debian's i386 libraries.
probe=$(mktemp)
if ! echo 'int main() {}' | g++ -m32 -x c++ - -o "$probe" >/dev/null 2>&1; then
  missing+=("lib32stdc++-12-dev libc6-dev-i386")
fi
rm -f "$probe"
if ((${#missing[@]} > 0)); then
  why="${missing[*]} not installed (apt-get install qemu-user g++-arm-linux-gnueabi g++-aarch64-linux-gnu clang lld lib32stdc++-12-dev libc6-dev-i386)"
  if [[ ${BRENVIK_REQUIRE_ARM:-0} == 1 ]]; then
    echo "ARM suites required by BRENVIK_REQUIRE_ARM=1 but cannot run: $why" >&2
    exit 1
  fi
  echo "ARM suites skipped: $why"
  exit 0
fi

for abi in armeabi-v7a arm64-v8a x86_64 x86; do
  echo "== The unit suite on the Android $abi libbrenvik.so"
  suite "build-$abi" "-DCMAKE_TOOLCHAIN_FILE=cross/test-$abi.cmake"
done
