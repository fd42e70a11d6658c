#!/usr/bin/env bash
# Installs a build into a temporary prefix, moves the prefix elsewhere and
# runs the installed tool there on a picture: every library of the project it
# loads must come from inside the moved prefix, never from the build, and it
# must say the project's version (run by CTest as install.relocated).
#
#   scripts/check-install.sh BUILD_DIR PICTURE VERSION
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: scripts/check-install.sh BUILD_DIR PICTURE VERSION" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
picture=$2
version=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/installed" >/dev/null
mv "$tmp/installed" "$tmp/moved"
prefix=$tmp/moved
tool=$prefix/bin/brenvik

faults=0
fault() { echo "check-install: $*" >&2; faults=$((faults + 1)); }

for file in bin/brenvik lib/brenvik/libbrenvik.so lib/brenvik/libjnigraphics.so \
  lib/brenvik/liblog.so lib/brenvik/libbrenvik_heif.so share/man/man1/brenvik.1 share/doc/brenvik/LICENSE share/doc/brenvik/README.md; do
  [ -f "$prefix/$file" ] || fault "not installed: $file"
done
((faults == 0)) || exit 1

runpath=$(readelf -d "$tool" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')
[ "$runpath" = '$ORIGIN/../lib/brenvik' ] || fault "bin/brenvik has RUNPATH '$runpath'"

# Where the loader finds each library, without any search path from outside.
loaded=$(env -u LD_LIBRARY_PATH LD_TRACE_LOADED_OBJECTS=1 "$tool")
for lib in libbrenvik.so libjnigraphics.so liblog.so; do
  where=$(awk -v lib="$lib" '$1 == lib { print $3 }' <<<"$loaded")
  case $where in
    "$prefix"/*) ;;
    *) fault "$lib loaded from '${where:-nowhere}', not from the prefix" ;;
  esac
done
if grep -qF -- "$build" <<<"$loaded"; then
  fault "the installed tool loads from the build folder: $(grep -F -- "$build" <<<"$loaded")"
fi

said=$(env -u LD_LIBRARY_PATH "$tool" --version | head -n 1) || true
[ "$said" = "brenvik $version" ] || fault "brenvik --version says '$said', not 'brenvik $version'"

mkdir "$tmp/out"
if ! (cd "$tmp" && env -u LD_LIBRARY_PATH LD_DEBUG=files LD_DEBUG_OUTPUT="$tmp/libraries" \
  "$tool" -o "$tmp/out" "$picture" >"$tmp/log" 2>&1); then
  cat "$tmp/log" >&2
  fault "the installed tool failed on $picture"
fi
results=("$tmp"/out/*.png)
[ ${#results[@]} -eq 3 ] && [ -s "${results[0]}" ] ||
  fault "the installed tool wrote ${#results[@]} results, not 3: $(ls "$tmp/out")"
cat "$tmp"/libraries.* | grep -q 'libheif' && fault "a run on a PNG loaded libheif"

# A HEIF result: the module that writes it comes from the prefix too.
mkdir "$tmp/heif"
if ! (cd "$tmp" && env -u LD_LIBRARY_PATH LD_DEBUG=files LD_DEBUG_OUTPUT="$tmp/heif-libraries" \
  "$tool" -q -m gray --format heic -o "$tmp/heif" "$picture" >"$tmp/log" 2>&1); then
  cat "$tmp/log" >&2
  fault "the installed tool failed to write a HEIC result"
fi
module=$(cat "$tmp"/heif-libraries.* | sed -n 's/.*calling init: \(.*libbrenvik_heif\.so\)$/\1/p' | head -n 1)
[ -n "$module" ] && [ "$(realpath "$module")" = "$(realpath "$prefix/lib/brenvik/libbrenvik_heif.so")" ] ||
  fault "libbrenvik_heif.so loaded from '${module:-nowhere}', not from the prefix"

((faults == 0))
