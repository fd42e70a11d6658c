# shellcheck shell=bash
# Sourced by the scripts that install what they need. The packages
# themselves are in packages.txt beside this file, by group.
#
#   brenvik_packages GROUP...         prints the groups' packages, once each
#   brenvik_install GROUP...          installs those that are missing
#
# brenvik_install uses apt-get as root and `sudo -n apt-get` otherwise; where
# it can do neither it names the packages and exits non-zero.

brenvik_package_list="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/packages.txt"

brenvik_packages() {
  local group found=() seen=" " pkg
  for group in "$@"; do
    local line
    line=$(sed -n "s/^$group:[[:space:]]*//p" "$brenvik_package_list")
    if [ -z "$line" ]; then
      echo "no package group '$group' in $brenvik_package_list" >&2
      return 2
    fi
    for pkg in $line; do
      [[ $seen == *" $pkg "* ]] && continue
      seen+="$pkg "
      found+=("$pkg")
    done
  done
  echo "${found[*]}"
}

brenvik_install() {
  local wanted missing=() pkg
  wanted=$(brenvik_packages "$@") || return
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "This needs Debian 12's packages ($*): $wanted" >&2
    return 1
  fi
  for pkg in $wanted; do
    [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null) == ii* ]] || missing+=("$pkg")
  done
  ((${#missing[@]} == 0)) && return 0

  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      as_root=(sudo -n)
    else
      echo "Missing packages ($*): ${missing[*]}" >&2
      echo "Install them as root, then run this again:" >&2
      echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
      return 1
    fi
  fi
  echo "== installing ($*): ${missing[*]}"
  # Waits for another apt run to finish rather than failing on its lock.
  local apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -qq
    -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
  local log start=$SECONDS
  log=$(mktemp)
  if { [ -n "${brenvik_apt_updated:-}" ] || "${apt[@]}" update; } >"$log" 2>&1 &&
    "${apt[@]}" -y --no-install-recommends install "${missing[@]}" >>"$log" 2>&1; then
    brenvik_apt_updated=1
    rm -f "$log"
    echo "   installed in $((SECONDS - start)) s"
  else
    tail -n 30 "$log" >&2
    rm -f "$log"
    echo "apt-get could not install: ${missing[*]}" >&2
    return 1
  fi
}
