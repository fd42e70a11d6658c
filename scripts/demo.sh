#!/usr/bin/env bash
# Builds the command-line tool and runs it on its built-in sample picture.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
# Ninja when it is there, unless the build folder was set up otherwise.
generator=()
if [ ! -f build/CMakeCache.txt ] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi

cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs" --target brenvik_tool >/dev/null
build/bin/brenvik "$@"
