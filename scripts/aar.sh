#!/usr/bin/env bash
# Writes the library as an Android library (AAR) into a Maven repository
# folder, for an app to depend on as com.korvath.brenvik:brenvik:<version>
# (the version of project() in CMakeLists.txt):
#
#   scripts/aar.sh DIR
#
#   DIR/com/korvath/brenvik/brenvik/<version>/
#     brenvik-<version>.aar       jni/<abi>/libbrenvik.so for the four ABIs
#                                 (scripts/jnilibs.sh's), AndroidManifest.xml
#                                 (minSdkVersion 21), proguard.txt (the
#                                 consumer rules that keep the app's class
#                                 and its native methods), an empty
#                                 classes.jar and R.txt: no class, the app
#                                 declares Vuduv_oduze itself
#     brenvik-<version>.pom
#     native-debug-symbols.zip    <abi>/libbrenvik.so with debug information,
#                                 as Play Console takes them
#
# The files are the same bytes whatever the checkout's path, the build
# folders and the time: entries in a fixed order, with fixed times
# (SOURCE_DATE_EPOCH, by default 1980-02-01) and modes. Needs what
# scripts/jnilibs.sh needs, and zip.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: scripts/aar.sh DIR" >&2
  exit 2
fi
mkdir -p -- "$1"
repository=$(cd -- "$1" && pwd)
cd "$(dirname "$0")/.."
if ! command -v zip >/dev/null 2>&1; then
  echo "aar.sh: zip not installed (apt-get install zip)" >&2
  exit 1
fi

group=com.korvath.brenvik
artifact=brenvik
version=$(sed -n 's/^project(brenvik VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "aar.sh: no version in CMakeLists.txt's project()" >&2
  exit 1
fi
epoch=${SOURCE_DATE_EPOCH:-318211200}  # 1980-02-01 00:00:00 UTC

stage=$(mktemp -d)
trap 'rm -rf -- "$stage"' EXIT
scripts/jnilibs.sh "$stage/aar/jni" "$stage/symbols" >/dev/null

cp android/AndroidManifest.xml android/proguard.txt "$stage/aar/"
: >"$stage/aar/R.txt"
# A zip archive without entries: its end-of-central-directory record alone.
{ printf 'PK\005\006'; head -c 18 /dev/zero; } >"$stage/aar/classes.jar"

# A reproducible zip of the files under a folder: sorted names, no folder
# entries, no owner or extra times (-X), one mode and one time for all.
pack() {  # folder, archive
  find "$1" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
  find "$1" -exec touch -h -d "@$epoch" {} +
  rm -f -- "$2"
  (cd -- "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort |
    TZ=UTC zip -q -X -D -@ "$2")
}

folder=$repository/${group//.//}/$artifact/$version
mkdir -p "$folder"
pack "$stage/aar" "$folder/$artifact-$version.aar"
pack "$stage/symbols" "$folder/native-debug-symbols.zip"
cat >"$folder/$artifact-$version.pom" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xsi:schemaLocation="http://maven.apache.org/POM/4.0.0 http://maven.apache.org/xsd/maven-4.0.0.xsd">
  <modelVersion>4.0.0</modelVersion>
  <groupId>$group</groupId>
  <artifactId>$artifact</artifactId>
  <version>$version</version>
  <packaging>aar</packaging>
  <name>libbrenvik</name>
  <description>Gray, sepia and framed copies of Android bitmaps, in native code</description>
  <licenses>
    <license>
      <name>Apache-2.0</name>
      <url>https://www.apache.org/licenses/LICENSE-2.0.txt</url>
    </license>
  </licenses>
</project>
EOF
for file in "$artifact-$version.aar" "$artifact-$version.pom" native-debug-symbols.zip; do
  printf '%-28s %8d bytes\n' "$file" "$(stat -c %s "$folder/$file")"
done
echo "$folder"
