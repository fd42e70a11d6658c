#!/bin/sh
# Times `brenvik --method all` against the same three kinds of result made
# with vips and with ImageMagick, on one JPEG photo, one PNG with alpha
# made from it, and a 12 MP HEIC and WebP made from four photos, and prints
# a Markdown table. Not a test: scripts/test.sh
# never runs it.
#
#   scripts/tool-bench.sh [-n RUNS] [-p PHOTO.jpg] [-b BRENVIK] [-f 'png jpg heic webp']
#   scripts/tool-bench.sh -F [-n RUNS] [-p PHOTO.jpg] [-b BRENVIK] [-B OTHER]
#                         [-f 'png jpg webp webpll tif heic avif'] [-s 'photo 12mp']
#
# Each peer's three commands run one after another, as a user would type
# them; the tools take turns in every round, and each figure is the median
# of RUNS rounds (default 5) of wall time. Bytes are what each tool wrote.
# JPEG results are written at quality 90 by all three (brenvik's default);
# HEIC and WebP results at each tool's default. Pin a run to some cores with
# `taskset -c 0,1 scripts/tool-bench.sh` (x265's thread pool, in vips and
# ImageMagick, sets its threads' affinity to every core regardless).
#
# -F: brenvik against its floor instead (bench/tool_floor.cpp): each format
# (PNG, JPEG, WebP lossy and lossless, TIFF, HEIC, AVIF) made by vips from
# the photo and from the 12 MP picture, the codecs alone at the tool's
# settings beside `brenvik -q --method all`, on the first one and two cores
# the script may run on; -B times another brenvik (an earlier build) in the
# same rounds.
set -eu

runs=5
formats=
photo=
brenvik=
other=
floor=
sizes='photo 12mp'
while getopts n:p:b:B:f:s:Fh option; do
  case $option in
    n) runs=$OPTARG ;;
    p) photo=$OPTARG ;;
    b) brenvik=$OPTARG ;;
    B) other=$OPTARG ;;
    f) formats=$OPTARG ;;
    s) sizes=$OPTARG ;;
    F) floor=1 ;;
    *) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
if [ -z "$formats" ]; then
  if [ -n "$floor" ]; then formats='png jpg webp webpll tif heic avif'; else formats='png jpg heic webp'; fi
fi
case $runs in '' | *[!0-9]* | 0) echo "tool-bench: -n wants a number of rounds" >&2; exit 2 ;; esac

root=$(cd "$(dirname "$0")/.." && pwd)
export VIPS_WARNING=1  # quiet about these photos' odd EXIF resolution units

# The peers, and photographs to run them on: the tool-bench group of the
# project's package list.
bash -c '. "$1/scripts/packages.sh" && brenvik_install tool-bench' bash "$root" >&2 || exit 1
# ImageMagick's own convert, not a wrapper earlier in PATH.
magick=/usr/bin/convert

if [ -z "$brenvik" ]; then
  brenvik=$root/build/bin/brenvik
  if [ ! -x "$brenvik" ]; then
    cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
    cmake --build "$root/build" --target brenvik_tool >/dev/null
  fi
fi
if [ -n "$floor" ] && [ ! -x "$root/build/bin/brenvik_tool_floor" ]; then
  [ -f "$root/build/CMakeCache.txt" ] || cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
  cmake --build "$root/build" --target brenvik_tool_floor >/dev/null
fi

megapixels() {
  echo $(($(vipsheader -f width "$1" 2>/dev/null) * $(vipsheader -f height "$1" 2>/dev/null) / 1000000))
}
if [ -z "$photo" ]; then
  photo=/usr/share/wallpapers/Autumn/contents/images/2560x1600.jpg
  if [ ! -f "$photo" ]; then
    photo=
    for candidate in /usr/share/wallpapers/*/contents/images/*.jpg; do
      mp=$(megapixels "$candidate")
      if [ "$mp" -ge 2 ] && [ "$mp" -le 12 ]; then photo=$candidate; break; fi
    done
  fi
  [ -n "$photo" ] || { echo "tool-bench: no JPEG of 2 to 12 MP under /usr/share/wallpapers" >&2; exit 1; }
fi

work=$(mktemp -d -t tool-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

width=$(vipsheader -f width "$photo" 2>/dev/null)
height=$(vipsheader -f height "$photo" 2>/dev/null)
cp "$photo" "$work/photo.jpg"
if [ -z "$floor" ]; then
  # The PNG: the photo with an alpha gradient, opaque at the top to a
  # quarter at the bottom.
  "$magick" "$work/photo.jpg" \( -size "${width}x${height}" gradient:white-gray25 \) \
    -alpha off -compose CopyOpacity -composite "PNG32:$work/photo.png"
fi

# The HEIC and the WebP: 4032x3024, as a phone takes it, from the middle of
# four of the wallpapers' photos side by side (the photo itself where one is
# missing); the HEIC stored at quality 90, the WebP at vips' default (75),
# as a web page would serve it.
tiles=
for name in Autumn BytheWater ColdRipple FallenLeaf; do
  tile=/usr/share/wallpapers/$name/contents/images/2560x1600.jpg
  [ -f "$tile" ] || tile=$work/photo.jpg
  tiles="${tiles:+$tiles }$tile"
done
vips arrayjoin "$tiles" "$work/joined.v" --across 2 2>/dev/null
# Enlarged when smaller photos make it less than 4032x3024.
scale=$(awk -v w="$(vipsheader -f width "$work/joined.v")" -v h="$(vipsheader -f height "$work/joined.v")" \
  'BEGIN { s = 4032 / w; if (3024 / h > s) s = 3024 / h; printf "%.4f", (s > 1 ? s * 1.001 : 1) }')
vips resize "$work/joined.v" "$work/mosaic.v" "$scale" 2>/dev/null
mosaic_width=$(vipsheader -f width "$work/mosaic.v")
mosaic_height=$(vipsheader -f height "$work/mosaic.v")
vips crop "$work/mosaic.v" "$work/photo12.v" $(((mosaic_width - 4032) / 2)) \
  $(((mosaic_height - 3024) / 2)) 4032 3024 2>/dev/null
rm -f "$work/joined.v" "$work/mosaic.v"

if [ -n "$floor" ]; then
  # Each format as a camera, a phone or an editor would store the picture:
  # the photo's own JPEG (the 12 MP one at quality 90, 4:2:0), PNG without
  # alpha, WebP at vips' default (lossy 75) and lossless, TIFF deflated with
  # the predictor, HEIC at quality 90 and AVIF at vips' default quality.
  vips copy "$work/photo.jpg" "$work/photo.v" 2>/dev/null
  files=
  for size in $sizes; do
    case $size in photo) source=$work/photo.v stem=photo ;; 12mp) source=$work/photo12.v stem=photo12 ;;
      *) echo "tool-bench: -s takes photo and 12mp" >&2; exit 2 ;; esac
    for ext in $formats; do
      case $ext in
        png) file=$stem.png; vips copy "$source" "$work/$file" ;;
        jpg) file=$stem.jpg
          [ "$size" = photo ] || vips copy "$source" "$work/${file}[Q=90,subsample-mode=on]" ;;
        webp) file=$stem.webp; vips copy "$source" "$work/$file" ;;
        webpll) file=$stem-lossless.webp; vips copy "$source" "$work/${file}[lossless]" ;;
        tif) file=$stem.tif; vips copy "$source" "$work/${file}[compression=deflate,predictor=horizontal]" ;;
        heic) file=$stem.heic; vips copy "$source" "$work/${file}[Q=90]" ;;
        avif) file=$stem.avif; vips heifsave "$source" "$work/$file" --compression av1 --effort 2 ;;
        *) echo "tool-bench: -F takes the formats png jpg webp webpll tif heic avif" >&2; exit 2 ;;
      esac 2>/dev/null
      files="$files $work/$file"
    done
  done
  rm -f "$work/photo.v" "$work/photo12.v"
  # shellcheck disable=SC2086  # the files' names, made here without spaces
  "$root/build/bin/brenvik_tool_floor" --brenvik "$brenvik" ${other:+--brenvik "$other"} \
    --rounds "$runs" --work "$work/floor" $files
  exit 0
fi

vips copy "$work/photo12.v" "$work/photo.heic[Q=90]" 2>/dev/null
vips copy "$work/photo12.v" "$work/photo.webp" 2>/dev/null
rm -f "$work/photo12.v"

# vips' sepia: the library's weights; alpha (the fourth band) kept.
printf '4 4\n0.393 0.769 0.189 0\n0.349 0.686 0.168 0\n0.272 0.534 0.131 0\n0 0 0 1\n' >"$work/sepia4.mat"
printf '3 3\n0.393 0.769 0.189\n0.349 0.686 0.168\n0.272 0.534 0.131\n' >"$work/sepia3.mat"

# The black frame as four rectangles, 11 pixels on the left and top, 10 on
# the right and bottom.
right=$((width - 1))
bottom=$((height - 1))
frame="rectangle 0,0 $right,10 rectangle 0,0 10,$bottom rectangle $((width - 10)),0 $right,$bottom rectangle 0,$((height - 10)) $right,$bottom"

run_brenvik() { # picture ext out
  "$brenvik" --method all --out "$3" "$1" >/dev/null
}
run_brenvik_serial() {
  "$brenvik" --jobs 1 --method all --out "$3" "$1" >/dev/null
}
run_vips() {
  case $2 in png) mat=$work/sepia4.mat; save= ;; heic | webp) mat=$work/sepia3.mat; save= ;;
    *) mat=$work/sepia3.mat; save='[Q=90]' ;; esac
  vips colourspace "$1" "$3/gray.$2$save" b-w &&
    vips recomb "$1" "$3/sepia.$2$save" "$mat" &&
    vips copy "$1" "$3/frame.$2$save"
}
run_magick() {
  case $2 in png | heic | webp) quality= ;; *) quality='-quality 90' ;; esac
  # shellcheck disable=SC2086
  "$magick" "$1" -colorspace gray $quality "$3/gray.$2" &&
    "$magick" "$1" -sepia-tone 80% $quality "$3/sepia.$2" &&
    "$magick" "$1" -fill black -draw "$frame" $quality "$3/frame.$2"
}

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
bytes_of() { find "$1" -type f -exec stat -c %s {} + | awk '{ s += $1 } END { print s + 0 }'; }

tools="brenvik brenvik_serial vips magick"
for ext in $formats; do
  picture=$work/photo.$ext
  for _ in $(seq "$runs"); do
    for tool in $tools; do
      out=$work/out-$tool-$ext
      rm -rf "$out" && mkdir -p "$out"
      start=$(now)
      if "run_$tool" "$picture" "$ext" "$out" 2>"$work/stderr"; then
        echo $(( ($(now) - start) / 1000000 )) >>"$work/times-$tool-$ext"
      else
        tail -n 1 "$work/stderr" >"$work/failed-$tool-$ext"
      fi
    done
    printf '.' >&2
  done
done
echo >&2

cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
family=$(grep -m1 'cpu family' /proc/cpuinfo | sed 's/.*: //')
echo "CPU: $cpu (family $family), $(nproc) cores; photo $(basename "$(dirname "$(dirname "$(dirname "$photo")")")")/$(basename "$photo"), ${width}x${height}; HEIC and WebP 4032x3024 from four wallpapers; median of $runs rounds, wall time"
echo
echo "| picture | tool | seconds | x vips | bytes written |"
echo "|---|---|---|---|---|"
result() { # tool ext -> "seconds bytes" or "failed"
  if [ -f "$work/failed-$1-$2" ] || [ ! -s "$work/times-$1-$2" ]; then echo failed; return; fi
  echo "$(median <"$work/times-$1-$2") $(bytes_of "$work/out-$1-$2")"
}
for ext in $formats; do
  case $ext in png) label="PNG with alpha" ;; heic) label="HEIC, 12 MP" ;; webp) label="WebP, 12 MP" ;;
    *) label="JPEG" ;; esac
  # shellcheck disable=SC2046  # "seconds bytes" into $1 and $2
  set -- $(result vips "$ext")
  vips_ms=${1:-}
  for tool in $tools; do
    # shellcheck disable=SC2016  # Markdown's backquotes
    case $tool in
      brenvik) name='`brenvik --method all`' ;;
      brenvik_serial) name='`brenvik --jobs 1 --method all`' ;;
      vips) name='vips (3 commands)' ;;
      magick) name='ImageMagick (3 commands)' ;;
    esac
    # shellcheck disable=SC2046
    set -- $(result "$tool" "$ext")
    if [ "$1" = failed ]; then
      echo "| $label | $name | failed: $(cat "$work/failed-$tool-$ext") | | |"
      eval "ms_${tool}_$ext=" "bytes_${tool}_$ext="
      continue
    fi
    ratio=$(awk -v a="$1" -v b="$vips_ms" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    echo "| $label | $name | $(awk -v a="$1" 'BEGIN { printf "%.2f", a / 1000 }') | $ratio | $(awk -v b="$2" 'BEGIN { printf "%.2f MB", b / 1e6 }') |"
    eval "ms_${tool}_$ext=$1" "bytes_${tool}_$ext=$2"
  done
done
echo
check() { # description condition-as-awk
  if [ -n "$2" ] && awk "BEGIN { exit !($2) }"; then echo "- $1: met"; else echo "- $1: NOT met"; fi
}
for ext in $formats; do
  case $ext in png) name=PNG ;; jpg) name=JPEG ;; heic) name=HEIC ;; webp) name=WebP ;; *) name=$ext ;; esac
  eval "a=\${ms_brenvik_$ext:-} b=\${ms_vips_$ext:-}"
  [ -n "$a" ] && [ -n "$b" ] && c="$a <= 0.8 * $b" || c=
  check "$name: brenvik at most 0.8x vips' time" "$c"
done
case " $formats " in *" png "*) ;; *) exit 0 ;; esac
eval "a=\${bytes_brenvik_png:-} b=\${bytes_magick_png:-}"
[ -n "$a" ] && [ -n "$b" ] && c="$a <= $b" || c=
check "PNG: brenvik's bytes at most ImageMagick's" "$c"
