#!/usr/bin/env bash
# Builds the command-line tool and runs it on its built-in sample picture.
# Installs the packages the tool needs when they are missing (the tool group
# of packages.txt), and builds nothing else: no tests, no benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

brenvik_install tool

jobs=$(nproc 2>/dev/null || echo 2)
# build/ is shared with scripts/test.sh: a folder it has set up keeps its
# options (the tool is one target among the others there); a new one gets
# the tool alone, so that neither GoogleTest nor the benchmark is needed.
options=()
if [ ! -f build/CMakeCache.txt ]; then
  options=(-DBRENVIK_BUILD_TESTS=OFF -DBRENVIK_BUILD_BENCH=OFF -DBRENVIK_BUILD_TOOL=ON)
  # Ninja when it is there.
  command -v ninja >/dev/null 2>&1 && options+=(-G Ninja)
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "${options[@]}" >/dev/null
cmake --build build -j "$jobs" --target brenvik_tool >/dev/null
build/bin/brenvik "$@"
