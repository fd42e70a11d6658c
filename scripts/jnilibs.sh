#!/usr/bin/env bash
# Builds libbrenvik.so for the four Android ABIs without the NDK
# (cross/android-<abi>.cmake, each in build-android-<abi>/) and lays them
# out as an app's src/main/jniLibs/ expects:
#
#   scripts/jnilibs.sh OUT      OUT/<abi>/libbrenvik.so for armeabi-v7a,
#                               arm64-v8a, x86 and x86_64
#
# The libraries are built with debug information, which stays in the build
# folders (for symbolising a device's stack traces), and copied stripped of
# it; the six JNI exports are checked in every copy.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: scripts/jnilibs.sh OUT" >&2
  exit 2
fi
mkdir -p -- "$1"
out=$(cd -- "$1" && pwd)
cd "$(dirname "$0")/.."

abis=(armeabi-v7a arm64-v8a x86 x86_64)
exports=(
  Java_com_korvath_brenvik_Vuduv_1oduze_convertirGrises
  Java_com_korvath_brenvik_Vuduv_1oduze_convertirMarco
  Java_com_korvath_brenvik_Vuduv_1oduze_convertirSepia
  Java_com_korvath_brenvik_Vuzir_1ovuve_convertirGrises
  Java_com_korvath_brenvik_Vuzir_1ovuve_convertirMarco
  Java_com_korvath_brenvik_Vuzir_1ovuve_convertirSepia
)

# The first of the names that is installed.
tool() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then
      echo "$name"
      return
    fi
  done
}
missing=()
for name in cmake clang clang++ ld.lld; do
  command -v "$name" >/dev/null 2>&1 || missing+=("$name")
done
strip=$(tool llvm-strip llvm-strip-14)
readelf=$(tool llvm-readelf llvm-readelf-14)
[ -n "$strip" ] || missing+=(llvm-strip)
[ -n "$readelf" ] || missing+=(llvm-readelf)
if ((${#missing[@]} > 0)); then
  echo "jnilibs.sh: ${missing[*]} not installed (apt-get install cmake clang lld llvm)" >&2
  exit 1
fi

jobs=${BRENVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}
for abi in "${abis[@]}"; do
  build=build-android-$abi
  generator=()
  if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_TOOLCHAIN_FILE=cross/android-$abi.cmake" >/dev/null
  cmake --build "$build" -j "$jobs" --target brenvik >/dev/null

  mkdir -p "$out/$abi"
  "$strip" --strip-debug -o "$out/$abi/libbrenvik.so" "$build/lib/libbrenvik.so"

  # Defined dynamic symbols, global or weak: exactly the six JNI names.
  kept=$("$readelf" --dyn-syms --wide "$out/$abi/libbrenvik.so" |
    awk '$5 ~ /GLOBAL|WEAK/ && $7 != "UND" { print $8 }' | sed 's/@.*//' | sort -u)
  if [ "$kept" != "$(printf '%s\n' "${exports[@]}")" ]; then
    echo "jnilibs.sh: $abi: the exports are not the six JNI names:" >&2
    echo "$kept" >&2
    exit 1
  fi
  if "$readelf" --sections --wide "$out/$abi/libbrenvik.so" | grep -q '\.debug_'; then
    echo "jnilibs.sh: $abi: debug information left in the copy" >&2
    exit 1
  fi
  printf '%-12s %7d bytes (%d in %s)\n' "$abi" "$(stat -c %s "$out/$abi/libbrenvik.so")" \
    "$(stat -c %s "$build/lib/libbrenvik.so")" "$build/lib"
done
echo "$out: copy its folders into the app's src/main/jniLibs/"
