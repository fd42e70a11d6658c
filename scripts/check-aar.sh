#!/usr/bin/env bash
# Checks what an app takes from scripts/aar.sh and scripts/jnilibs.sh (run
# by scripts/test.sh as the aar suite):
#
# - the same bytes from any checkout: this tree (its tracked and untracked
#   files, as they are now) is copied to two folders at paths of different
#   lengths, each makes the Maven repository and the jniLibs in build
#   folders of its own, one after the other, and every file of the two must
#   be equal; their checksums are printed;
# - the Maven layout and the POM's coordinates;
# - the AAR: exactly its manifest (minSdkVersion 21), the repository's
#   consumer rules, an empty classes.jar (no Vuduv_oduze: the app declares
#   it), R.txt and jni/<abi>/libbrenvik.so, the same bytes as the jniLibs;
# - native-debug-symbols.zip: <abi>/libbrenvik.so with debug information,
#   whose build IDs are those of the shipped libraries.
#
# Exits 1 and names each fault.
set -euo pipefail
cd "$(dirname "$0")/.."

for name in unzip git tar; do
  if ! command -v "$name" >/dev/null 2>&1; then
    echo "check-aar.sh: $name not installed" >&2
    exit 1
  fi
done
readelf=$(command -v llvm-readelf || command -v llvm-readelf-14 || true)
[ -n "$readelf" ] || { echo "check-aar.sh: llvm-readelf not installed (llvm)" >&2; exit 1; }

faults=0
fault() { echo "check-aar.sh: $*" >&2; faults=$((faults + 1)); }

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
version=$(sed -n 's/^project(brenvik VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
maven=com/korvath/brenvik/brenvik/$version
abis=(armeabi-v7a arm64-v8a x86 x86_64)

# Two copies of the tree, built one after the other.
copies=("$work/a/libbrenvik" "$work/a-longer-path/checkout/libbrenvik")
for copy in "${copies[@]}"; do
  mkdir -p "$copy"
  git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - | tar -xf - -C "$copy"
  echo "== building in $copy"
  "$copy/scripts/aar.sh" "$copy/out/maven"
  "$copy/scripts/jnilibs.sh" "$copy/out/jniLibs" >/dev/null
done

one=${copies[0]}/out
(cd "$one" && find . -type f | LC_ALL=C sort) >"$work/files"
if [ "$(wc -l <"$work/files")" -ne 7 ]; then
  fault "expected the AAR, the POM, the symbols and four jniLibs, made:"
  cat "$work/files" >&2
fi
echo "== sha256 (the same in both copies)"
while IFS= read -r file; do
  if ! cmp -s "$one/$file" "${copies[1]}/out/$file"; then
    fault "${file#./} differs between the two copies"
  fi
  (cd "$one" && sha256sum "${file#./}")
done <"$work/files"

aar=$one/maven/$maven/brenvik-$version.aar
pom=$one/maven/$maven/brenvik-$version.pom
symbols=$one/maven/$maven/native-debug-symbols.zip
for file in "$aar" "$pom" "$symbols"; do
  [ -f "$file" ] || fault "no ${file#"$one"/}"
done
((faults == 0)) || exit 1

for element in "<groupId>com.korvath.brenvik</groupId>" "<artifactId>brenvik</artifactId>" \
    "<version>$version</version>" "<packaging>aar</packaging>"; do
  grep -qF "$element" "$pom" || fault "the POM lacks $element"
done

expected=$(printf '%s\n' AndroidManifest.xml R.txt classes.jar proguard.txt \
  "${abis[@]/#/jni/}" | sed 's|^jni/.*|&/libbrenvik.so|' | LC_ALL=C sort)
entries=$(unzip -Z1 "$aar" | LC_ALL=C sort)
[ "$entries" = "$expected" ] || fault "the AAR holds:"$'\n'"$entries"$'\n'"instead of:"$'\n'"$expected"
mkdir "$work/aar" "$work/symbols"
unzip -q "$aar" -d "$work/aar"
unzip -q "$symbols" -d "$work/symbols"
echo "== sha256 of the unstripped libraries in the symbols"
(cd "$work/symbols" && sha256sum */libbrenvik.so)
grep -q 'android:minSdkVersion="21"' "$work/aar/AndroidManifest.xml" ||
  fault "the AAR's manifest does not say minSdkVersion 21"
cmp -s "$work/aar/proguard.txt" android/proguard.txt ||
  fault "the AAR's proguard.txt is not android/proguard.txt"
# unzip says "Empty zipfile." of a valid archive without entries.
classes=$(unzip -Z1 "$work/aar/classes.jar" 2>&1 || true)
[ "$classes" = "Empty zipfile." ] || fault "classes.jar is not an empty archive: $classes"

build_id() {  # library
  "$readelf" --notes "$1" | sed -n 's/.*Build ID: *//p'
}
for abi in "${abis[@]}"; do
  shipped=$work/aar/jni/$abi/libbrenvik.so
  unstripped=$work/symbols/$abi/libbrenvik.so
  cmp -s "$shipped" "$one/jniLibs/$abi/libbrenvik.so" ||
    fault "$abi: the AAR's library is not the jniLibs one"
  [ -f "$unstripped" ] || { fault "$abi: no native debug symbols"; continue; }
  [[ $("$readelf" --sections --wide "$unstripped") == *.debug_info* ]] ||
    fault "$abi: the symbols have no debug information"
  id=$(build_id "$shipped")
  [ ${#id} -eq 40 ] || fault "$abi: the shipped library has no SHA-1 build ID ($id)"
  [ "$id" = "$(build_id "$unstripped")" ] ||
    fault "$abi: the symbols' build ID is not the shipped library's"
done

if ((faults > 0)); then
  echo "check-aar.sh: $faults faults" >&2
  exit 1
fi
echo "check-aar.sh: the AAR, the POM, the symbols and the jniLibs are right, and the same from both copies"
