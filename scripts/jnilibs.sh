#!/usr/bin/env bash
# Builds libbrenvik.so for the four Android ABIs as an app's Gradle build
# makes it (cmake/gradle.cmake: the NDK's toolchain, Release, with
# -DANDROID_STL=none), each in build-gradle-<abi>/, and lays the libraries
# out as an app's src/main/jniLibs/ expects:
#
#   scripts/jnilibs.sh OUT [SYMBOLS]
#
#   OUT/<abi>/libbrenvik.so       for armeabi-v7a, arm64-v8a, x86 and x86_64,
#                                 stripped of debug information
#   SYMBOLS/<abi>/libbrenvik.so   the same libraries with it, the native
#                                 debug symbols Play Console takes
#
# The NDK is the stand-in of cross/ndk/ unless ANDROID_NDK names a real one.
# A stripped copy keeps the build ID of its unstripped library, and its six
# JNI exports are checked. The bytes depend neither on the checkout's path
# nor on the time.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ -z "$1" ]; then
  echo "usage: scripts/jnilibs.sh OUT [SYMBOLS]" >&2
  exit 2
fi
absolute() { mkdir -p -- "$1" && (cd -- "$1" && pwd); }
out=$(absolute "$1")
symbols=
[ $# -eq 2 ] && symbols=$(absolute "$2")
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

export CMAKE_BUILD_PARALLEL_LEVEL=${BRENVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}
for abi in "${abis[@]}"; do
  build=$PWD/build-gradle-$abi
  library=$build/obj/$abi/libbrenvik.so
  cmake "-DANDROID_ABI=$abi" -DCMAKE_BUILD_TYPE=Release "-DBINARY_DIR=$build" \
    "-DOUTPUT_DIR=$build/obj/$abi" ${ANDROID_NDK:+"-DANDROID_NDK=$ANDROID_NDK"} \
    -DARGUMENTS=-DANDROID_STL=none -P cmake/gradle.cmake

  mkdir -p "$out/$abi"
  "$strip" --strip-debug -o "$out/$abi/libbrenvik.so" "$library"
  if [ -n "$symbols" ]; then
    mkdir -p "$symbols/$abi"
    cp "$library" "$symbols/$abi/libbrenvik.so"
  fi

  # Defined dynamic symbols, global or weak: exactly the six JNI names.
  kept=$("$readelf" --dyn-syms --wide "$out/$abi/libbrenvik.so" |
    awk '$5 ~ /GLOBAL|WEAK/ && $7 != "UND" { print $8 }' | sed 's/@.*//' | sort -u)
  if [ "$kept" != "$(printf '%s\n' "${exports[@]}")" ]; then
    echo "jnilibs.sh: $abi: the exports are not the six JNI names:" >&2
    echo "$kept" >&2
    exit 1
  fi
  if [[ $("$readelf" --sections --wide "$out/$abi/libbrenvik.so") == *.debug_* ]]; then
    echo "jnilibs.sh: $abi: debug information left in the copy" >&2
    exit 1
  fi
  printf '%-12s %7d bytes (%d with debug information)\n' "$abi" \
    "$(stat -c %s "$out/$abi/libbrenvik.so")" "$(stat -c %s "$library")"
done
echo "$out: the app's src/main/jniLibs/"
