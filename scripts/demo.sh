#!/usr/bin/env bash
# Builds the command-line tool and runs it: on its built-in sample picture
# (brenvik --sample) when given no arguments, otherwise with the arguments
# given, in the caller's folder (relative paths mean what they mean there):
#
#   scripts/demo.sh                              # brenvik-out/sample*.png here
#   scripts/demo.sh -m sepia -o out/ photo.jpg
#
# Installs the packages the tool needs when they are missing (the tool group
# of packages.txt), and builds nothing else: no tests, no benchmark.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"

brenvik_install tool

jobs=$(nproc 2>/dev/null || echo 2)
# build/ is shared with scripts/test.sh: a folder it has set up keeps its
# options (the tool is one target among the others there); a new one gets
# the tool alone, so that neither GoogleTest nor the benchmark is needed.
options=()
if [ ! -f "$root/build/CMakeCache.txt" ]; then
  options=(-DBRENVIK_BUILD_TESTS=OFF -DBRENVIK_BUILD_BENCH=OFF -DBRENVIK_BUILD_TOOL=ON)
  # Ninja when it is there.
  command -v ninja >/dev/null 2>&1 && options+=(-G Ninja)
fi

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release "${options[@]}" >/dev/null
cmake --build "$root/build" -j "$jobs" --target brenvik_tool >/dev/null
if [ $# -eq 0 ]; then
  set -- --sample
fi
exec "$root/build/bin/brenvik" "$@"
