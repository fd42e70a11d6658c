#!/usr/bin/env bash
# Proves that the README's two commands set up a bare Debian 12 machine: in
# a new root with only build-essential, cmake, git and ca-certificates (on
# mmdebstrap's apt variant) it runs the commands of the README's opening
# code block, as root and exactly as written, in a fresh clone of main. Then
# it makes the Debian package there (scripts/package.sh), installs it with
# apt-get on a second bare root, which gets the package's dependencies from
# the archive, and converts a picture with it. It fails if any of that fails,
# if the first command writes no pictures or if the second skips a suite.
# Needs root (it mounts and chroots); installs mmdebstrap.
#
#   scripts/fresh-machine-check.sh
#   BRENVIK_CHECK_REF=my-branch scripts/fresh-machine-check.sh   another commit
#   BRENVIK_FRESH_CACHE=off ...                    a new base root, not cached
#
# The base root (nothing the README's commands install) is cached as a
# tarball in /var/cache/brenvik-fresh-machine/, keyed by its packages, the
# apt sources and the date, so a day's runs share it. Logs go to
# build-fresh-machine/. The apt sources are this machine's own Debian 12
# entries, read at run time.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
source scripts/packages.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-machine check: needs root (it mounts /proc, /sys and /dev in a chroot)" >&2
  exit 1
fi

check_start=$SECONDS
timings=()
phase_name='' phase_start=0
phase() {  # ends the phase under way, starts the named one
  if [ -n "$phase_name" ]; then
    timings+=("$(printf '  %-36s %5d s' "$phase_name" $((SECONDS - phase_start)))")
  fi
  phase_name=$1 phase_start=$SECONDS
  [ -n "$1" ] && echo "== [$(date -u +%H:%M:%S)] $1"
  return 0
}

# Long steps run in the background, each in its own process group, so that
# a signal is handled at once and ends the whole step.
set -m
child=''
background() {
  "$@" &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=''
  return "$status"
}

root='' cache='' tarball='' base='' list=''
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$child" ]; then
    # The whole step, and its own clean-up, ends before anything is removed.
    kill -TERM -- "-$child" 2>/dev/null || true
    local waited=0
    while kill -0 -- "-$child" 2>/dev/null && ((waited++ < 150)); do sleep 0.2; done
    kill -KILL -- "-$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  remove_root || status=1
  [ "$cache" = off ] && rm -f "$tarball"
  [ -z "$base" ] || [ "$base" = "$tarball" ] || rm -f "$base"
  [ -z "$list" ] || rm -f "$list"
  exit "$status"
}
mounts_under() {
  findmnt -rn -o TARGET | awk -v r="$1" '$0 == r || index($0, r "/") == 1'
}
remove_root() {
  if [ -n "$root" ] && [ -d "$root" ]; then
    # The commands run in their own mount namespace, so nothing should be
    # mounted here; if something is, it is unmounted before anything is
    # removed, and the root is kept rather than deleted through a mount.
    if [ -n "$(mounts_under "$root")" ]; then
      mounts_under "$root" | sort -r | xargs -r -n1 umount -l || true
    fi
    if [ -n "$(mounts_under "$root")" ]; then
      echo "fresh-machine check: still mounted under $root, left in place" >&2
      return 1
    fi
    rm -rf --one-file-system "$root"
  fi
  root=''
}
trap cleanup EXIT
trap 'echo "fresh-machine check: interrupted" >&2; exit 130' INT
trap 'echo "fresh-machine check: terminated" >&2; exit 143' TERM

logs=$repo/build-fresh-machine
mkdir -p "$logs"

# --- what to check -----------------------------------------------------------

ref=${BRENVIK_CHECK_REF:-main}
if ! commit=$(git rev-parse -q --verify "$ref^{commit}"); then
  if [ -z "${BRENVIK_CHECK_REF:-}" ]; then
    # A clone whose main is only its checked-out commit (a detached CI clone).
    ref=HEAD
    commit=$(git rev-parse --verify HEAD)
  else
    echo "fresh-machine check: no commit '$ref' in this repository" >&2
    exit 2
  fi
fi

# The opening code block of the README of the commit checked: its first
# ``` block.
mapfile -t commands < <(git show "$commit:README.md" |
  awk '/^```/ { if (inside) exit; inside = 1; next } inside')
if [ ${#commands[@]} -ne 2 ]; then
  echo "fresh-machine check: the README's opening code block has ${#commands[@]} lines, not 2:" >&2
  printf '  %s\n' "${commands[@]}" >&2
  exit 1
fi
# A command without its comment, for messages.
bare() { local c=${1%%#*}; echo "${c%"${c##*[! ]}"}"; }
echo "== checking $ref ($(git log -1 --format='%h %s' "$commit"))"
echo "   README commands: $(bare "${commands[0]}"), $(bare "${commands[1]}")"

# --- the base root -------------------------------------------------------------

# This machine's Debian 12 apt sources (one-line and deb822 files), as deb822.
host_sources() {
  local files=() f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && files+=("$f")
  done
  ((${#files[@]} > 0)) && awk '
    $1 == "deb" {
      line = $0; options = ""
      if (match(line, /\[[^]]*\]/)) {
        options = substr(line, RSTART, RLENGTH)
        line = substr(line, 1, RSTART - 1) substr(line, RSTART + RLENGTH)
      }
      n = split(line, f, " ")
      if (f[3] !~ /^bookworm(-updates|-security)?$/) next
      printf "Types: deb\nURIs: %s\nSuites: %s\nComponents:", f[2], f[3]
      for (i = 4; i <= n; i++) printf " %s", f[i]
      printf "\n"
      if (match(options, /signed-by=[^] ]+/)) printf "Signed-By: %s\n", substr(options, RSTART + 10, RLENGTH - 10)
      printf "\n"
    }' "${files[@]}"
  files=()
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  ((${#files[@]} > 0)) && awk '
    function flush(   s, n, i, suites) {
      if (fields["types"] ~ /(^| )deb( |$)/ && tolower(fields["enabled"]) != "no") {
        n = split(fields["suites"], s, " ")
        suites = ""
        for (i = 1; i <= n; i++) if (s[i] ~ /^bookworm(-updates|-security)?$/) suites = suites " " s[i]
        if (suites != "") {
          printf "Types: deb\nURIs: %s\nSuites:%s\nComponents: %s\n", fields["uris"], suites, fields["components"]
          if (fields["signed-by"] != "") printf "Signed-By: %s\n", fields["signed-by"]
          printf "\n"
        }
      }
      delete fields
    }
    /^[[:space:]]*#/ { next }
    /^[[:space:]]*$/ { flush(); next }
    /^[A-Za-z-]+:/ { key = tolower(substr($0, 1, index($0, ":") - 1)); value = substr($0, index($0, ":") + 1)
                     gsub(/^[[:space:]]+|[[:space:]]+$/, "", value); fields[key] = value; next }
    END { flush() }' "${files[@]}"
  return 0
}
sources=$(host_sources)
if [ -z "$sources" ]; then
  echo "fresh-machine check: this machine's apt has no Debian 12 (bookworm) source" >&2
  exit 1
fi
# The host's settings for reaching that mirror (proxies, an archive
# snapshot's old Release dates), for apt in the root too.
mapfile -t apt_options < <(apt-config dump |
  grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy(::[^ ]+)?) ' || true)

base_packages=$(brenvik_packages fresh-root)
phase "packages for the check"
brenvik_install fresh-machine

cache=${BRENVIK_FRESH_CACHE:-/var/cache/brenvik-fresh-machine}
key=$(printf '%s\n' "$base_packages" "$sources" "${apt_options[@]}" "$(mmdebstrap --version)" |
  sha256sum | cut -c1-12)
tarball=$cache/bookworm-$key-$(date -u +%Y%m%d).tar
if [ "$cache" = off ]; then
  tarball=$(mktemp -u /var/tmp/brenvik-fresh-base.XXXXXX).tar
fi

list=$(mktemp --suffix=.sources)
make_base() {
  local out=$1
  printf '%s\n' "$sources" >"$list"
  local aptopts=()
  for option in "${apt_options[@]}"; do aptopts+=("--aptopt=$option"); done
  # Its own mount namespace: whatever it mounts goes when it ends.
  unshare --mount --propagation private -- mmdebstrap --mode=root --variant=apt --include="${base_packages// /,}" \
    "${aptopts[@]}" bookworm "$out" "$list" >"$logs/mmdebstrap.log" 2>&1 || {
    tail -n 30 "$logs/mmdebstrap.log" >&2
    rm -f "$out"
    return 1
  }
}

if [ "$cache" != off ]; then
  # One check at a time makes or reads the cached root.
  mkdir -p "$cache"
  exec 9>"$cache/lock"
  flock 9
fi
if [ -f "$tarball" ]; then
  phase "base root: cached"
  echo "   $tarball"
else
  phase "base root: mmdebstrap"
  echo "   bookworm, apt variant + $base_packages"
  if [ "$cache" = off ]; then
    background make_base "$tarball"
  else
    # Older roots (another day, other packages or sources) are stale.
    find "$cache" -maxdepth 1 -name '*.tar' -delete
    find "$cache" -maxdepth 1 -name '.base.*' -mtime +0 -delete
    # mmdebstrap takes the format from the name's end.
    background make_base "$cache/incomplete.tar"
    mv "$cache/incomplete.tar" "$tarball"
  fi
fi

new_root() {  # a bare root from the base tarball, in $root
  root=$(mktemp -d /var/tmp/brenvik-fresh-root.XXXXXX)
  tar -C "$root" -xf "$base"
  # Name lookups as on this machine, so that the root reaches the same mirror.
  cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  cp -L /etc/hosts "$root/etc/hosts"
}

phase "unpacking the root, cloning"
base=$tarball
if [ "$cache" != off ]; then
  # A link of this run's own, for the package's root: another check may
  # replace the cached tarball once the lock is released.
  base=$(mktemp -u "$cache/.base.XXXXXX")
  ln "$tarball" "$base"
fi
new_root
[ "$cache" = off ] || exec 9>&-
work=/srv/libbrenvik  # inside the root
git clone -q --no-hardlinks --no-checkout "$repo" "$root$work"
git -C "$root$work" checkout -q -B main "$commit"

# One README command in the root: as root, from the clone, with a login's
# bare environment and no input, in its own mount and process namespaces so
# that its mounts and processes end with it whatever happens.
in_root() {  # command line
  unshare --mount --propagation private --pid --fork --kill-child -- bash -c '
    set -e
    root=$1
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -c "cd $2 && $3"' _ "$root" "$work" "$1" </dev/null 2>&1
}

# A README command's progress lines, live; its whole output goes to the log.
logged() {  # command line, log file
  in_root "$1" | tee "$2" |
    { grep --line-buffered -E '^(== |   installed in |wrote |  sample|brenvik [0-9]|kernels: |suites: |  [a-z0-9_-]+ +(passed|skipped|FAILED|not run))' || true; }
  return "${PIPESTATUS[0]}"
}

failures=()
run_readme() {  # index of the command, its log name
  local line=${commands[$1]} log=$logs/$2.log status=0
  phase "README: $(bare "$line")"
  background logged "$line" "$log" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "-- exit status $status; the end of $log:"
    tail -n 40 "$log"
    failures+=("'$(bare "$line")' failed (exit status $status)")
  fi
  return 0
}

run_readme 0 demo
pictures=("$root$work"/brenvik-out/*.png)
if [ ! -f "${pictures[0]}" ]; then
  failures+=("'$(bare "${commands[0]}")' wrote no brenvik-out/*.png")
else
  echo "   pictures: $(cd "$root$work/brenvik-out" && echo *.png)"
fi

run_readme 1 test
closing=$(grep -E '^suites: ' "$logs/test.log" | tail -n 1 || true)
if [ -z "$closing" ]; then
  failures+=("'$(bare "${commands[1]}")' printed no summary")
elif [[ $closing != *" 0 failed, 0 skipped" ]]; then
  failures+=("'$(bare "${commands[1]}")': $closing")
fi

# The Debian package, made from the tests' build in this root, then
# installed on a second bare root, where apt-get must find its dependencies.
phase "package: scripts/package.sh"
rm -f "$logs"/brenvik_*.deb
status=0
background logged "BRENVIK_PACKAGE_BUILD=build scripts/package.sh" "$logs/package.log" || status=$?
debs=("$root$work"/dist/brenvik_*.deb)
if [ "$status" -ne 0 ] || [ ! -f "${debs[0]}" ]; then
  tail -n 40 "$logs/package.log"
  failures+=("scripts/package.sh failed (exit status $status)")
else
  cp "${debs[0]}" "$logs/"
fi

phase "removing the root"
remove_root || failures+=("a mount was left under the root")

debs=("$logs"/brenvik_*.deb)
if [ -f "${debs[0]}" ]; then
  phase "package: apt-get install, bare root"
  new_root
  work=/srv/check
  mkdir -p "$root$work"
  cp "${debs[0]}" "$repo/docs/images/sample.png" "$root$work/"
  status=0
  # A JPEG photo made from the sample, then its three copies.
  background logged "apt-get -qq update && apt-get install -y --no-install-recommends ./${debs[0]##*/} &&
    brenvik --version && brenvik -q -m sepia -o photo.jpg sample.png && brenvik -o out/ photo.jpg &&
    echo \"wrote \$(cd out && echo *.jpg)\"" "$logs/package-install.log" || status=$?
  results=("$root$work"/out/*.jpg)
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$logs/package-install.log"
    failures+=("the package did not install or run on a bare root (exit status $status)")
  elif [ ${#results[@]} -ne 3 ] || [ ! -s "${results[0]}" ]; then
    failures+=("the installed package wrote ${#results[@]} pictures, not 3")
  fi
  phase "removing the second root"
  remove_root || failures+=("a mount was left under the package's root")
fi
phase ''

echo "== times ($(nproc) cores)"
printf '%s\n' "${timings[@]}"
printf '  %-36s %5d s\n' total $((SECONDS - check_start))
if ((${#failures[@]} > 0)); then
  printf 'fresh-machine check FAILED: %s\n' "${failures[@]}"
  exit 1
fi
echo "fresh-machine check passed: both README commands, every suite, on a bare Debian 12 root; the package installs and runs on another"
