#!/usr/bin/env bash
# Builds the command-line tool and makes a Debian package of what
# `cmake --install` installs (prefix /usr):
#
#   scripts/package.sh            dist/brenvik_<version>_<arch>.deb
#   scripts/package.sh --lint     the same, then lintian on it (fails on an error)
#
# Its dependencies are worked out by dpkg-shlibdeps from the libraries the
# tool and its private libraries need. The version is the project's
# (project(VERSION) in CMakeLists.txt). Builds in build-package/ unless told
# otherwise; installs the packages it needs when they are missing (the tool
# and package groups of packages.txt, and lint with --lint).
#
#   BRENVIK_PACKAGE_MAINTAINER="Name <address>"   the Maintainer field
#   BRENVIK_PACKAGE_BUILD=build                    package an existing host
#                                                  build instead
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

lint=0
case ${1:-} in
  '') ;;
  --lint) lint=1 ;;
  -h | --help) sed -n '2,16s/^# \{0,1\}//p' scripts/package.sh; exit 0 ;;
  *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
esac

groups=(tool package)
((lint)) && groups+=(lint)
brenvik_install "${groups[@]}"

jobs=${BRENVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${BRENVIK_PACKAGE_BUILD:-build-package}
if [ -n "${BRENVIK_PACKAGE_BUILD:-}" ]; then
  # Another host build, kept as it is set up (scripts/test.sh's build/).
  [ -f "$build/CMakeCache.txt" ] || { echo "package.sh: $build is not a configured build" >&2; exit 1; }
else
  generator=()
  if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DBRENVIK_BUILD_TESTS=OFF -DBRENVIK_BUILD_BENCH=OFF -DBRENVIK_BUILD_TOOL=ON >/dev/null
fi
cmake --build "$build" -j "$jobs" --target brenvik_tool >/dev/null

version=$(sed -n 's/^BRENVIK_PACKAGE_VERSION:INTERNAL=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
[ -n "$version" ] || { echo "package.sh: no version in $build/CMakeCache.txt" >&2; exit 1; }
maintainer=${BRENVIK_PACKAGE_MAINTAINER:-the libbrenvik authors <libbrenvik@users.noreply.invalid>}

# dpkg-shlibdeps reads debian/control and takes the libraries under
# debian/brenvik/ for the package's own.
work=$(mktemp -d "$PWD/$build/deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/debian/brenvik
DESTDIR=$root cmake --install "$build" --prefix /usr --strip >/dev/null

doc=$root/usr/share/doc/brenvik
# Debian's copyright file stands in for LICENSE: the licence's text is in
# /usr/share/common-licenses on every Debian system.
rm -f "$doc/LICENSE" "$doc/NOTICE"
cat >"$doc/copyright" <<'EOF'
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: libbrenvik
Upstream-Contact: the libbrenvik authors

Files: *
Copyright: 2026 the libbrenvik authors
License: Apache-2.0

License: Apache-2.0
 Licensed under the Apache License, Version 2.0 (the "License");
 you may not use this file except in compliance with the License.
 .
 Unless required by applicable law or agreed to in writing, software
 distributed under the License is distributed on an "AS IS" BASIS,
 WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
 See the License for the specific language governing permissions and
 limitations under the License.
 .
 On Debian systems, the complete text of the Apache License, Version 2.0
 can be found in "/usr/share/common-licenses/Apache-2.0".
EOF
# A native package's changelog, in Debian's format, pointing to CHANGES.md.
{
  echo "brenvik ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version; see /usr/share/doc/brenvik/CHANGES.md."
  echo
  echo " -- $maintainer  $(date -R -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)")"
} | gzip -9n >"$doc/changelog.gz"
find "$root/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +
# Ownership is set by dpkg-deb; modes as Debian expects them.
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root/usr/bin/brenvik"

cat >"$work/debian/control" <<EOF
Source: brenvik
Maintainer: $maintainer

Package: brenvik
Architecture: any
Description: gray, sepia and framed copies of pictures
EOF
# libbrenvik.so imports only the platform's four calls, as on a device: it
# needs no libc, by design.
mkdir -p "$root/usr/share/lintian/overrides"
cat >"$root/usr/share/lintian/overrides/brenvik" <<'EOF'
# The library imports only the four platform calls of libjnigraphics.so and
# liblog.so, as on an Android device; it uses nothing of libc.
brenvik: library-not-linked-against-libc [usr/lib/brenvik/libbrenvik.so]
EOF

# DEBIAN/ first: dpkg-shlibdeps finds the package's root by it (for $ORIGIN).
mkdir "$root/DEBIAN"
# The private libraries have no version in their names, which
# dpkg-shlibdeps says for each; nothing else of its output is dropped.
(cd "$work" && dpkg-shlibdeps -O -l"debian/brenvik/usr/lib/brenvik" \
  debian/brenvik/usr/bin/brenvik debian/brenvik/usr/lib/brenvik/*.so) \
  2> >(grep -v "can't extract name and version from library name" >&2) >"$work/substvars"
depends=$(sed -n 's/^shlibs:Depends=//p' "$work/substvars")

cat >"$root/DEBIAN/control" <<EOF
Package: brenvik
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Section: graphics
Priority: optional
Description: gray, sepia and framed copies of pictures
 brenvik runs libbrenvik, the native image-filter library of the Brenvik
 Android photo app, on PNG, JPEG, HEIC, AVIF, WebP and TIFF files: it
 writes gray, sepia-toned and black-framed copies, many pictures at once on
 all cores, in the original's format or another of these, and keeps each
 original's colour profile, EXIF and XMP. Inputs are never replaced and
 results appear whole or not at all.
EOF
(cd "$root" && find usr -type f -exec md5sum {} + | sort -k2) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

mkdir -p dist
deb=dist/brenvik_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "wrote $deb (Depends: $depends)"

if ((lint)); then
  # Errors fail the run; warnings are listed.
  lintian --fail-on error --display-info "$deb"
fi
