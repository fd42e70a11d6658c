#!/usr/bin/env bash
# Checks the documentation against the tree and the tool (run by CTest as
# docs.links and docs.options):
#
#   scripts/check-docs.sh links            every relative link of the Markdown
#                                          files resolves, anchors included
#   scripts/check-docs.sh options BRENVIK  every long option BRENVIK --help
#                                          prints appears in docs/tool.md and
#                                          in the man page docs/brenvik.1
#
# Exits 1 and names each fault.
set -euo pipefail
cd "$(dirname "$0")/.."

faults=0
fault() { echo "check-docs: $*" >&2; faults=$((faults + 1)); }

# The Markdown files of the tree, build and output folders left out.
markdown_files() {
  find . \( -path ./.git -o -path './build*' -o -path ./out -o -path ./dist -o -path ./brenvik-out \) -prune \
    -o -name '*.md' -type f -print | sed 's|^\./||' | sort
}

# GitHub's anchor for a heading: lower case, punctuation but '-' and '_'
# dropped, spaces as '-'.
anchors() {  # file
  awk '/^```/ { code = !code; next } !code && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
    tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}

check_links() {
  local file dir target path fragment
  while IFS= read -r file; do
    dir=$(dirname "$file")
    # [text](target) and ![alt](target) outside code blocks and code spans.
    while IFS= read -r target; do
      target=${target%% *}  # a link title after the address
      case $target in
        '' | *://* | mailto:*) continue ;;
      esac
      path=${target%%#*}
      fragment=''
      [[ $target == *'#'* ]] && fragment=${target#*#}
      if [ -z "$path" ]; then
        path=$file
      else
        path=$dir/$path
        if [ ! -e "$path" ]; then
          fault "$file: broken link '$target' ($path does not exist)"
          continue
        fi
      fi
      if [ -n "$fragment" ] && [[ $path == *.md ]] && ! anchors "$path" | grep -qxF -- "$fragment"; then
        fault "$file: broken link '$target' (no heading '#$fragment' in $path)"
      fi
    done < <(awk '/^```/ { code = !code; next } !code { gsub(/`[^`]*`/, ""); print }' "$file" |
      grep -oE '\]\([^)]+\)' | sed -e 's/^](//' -e 's/)$//')
  done < <(markdown_files)
}

check_options() {  # the tool
  local tool=$1 help option
  help=$("$tool" --help)
  # The man page's text with roff's escaped hyphens plain.
  local man
  man=$(sed 's/\\-/-/g' docs/brenvik.1)
  local options
  options=$(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u)
  [ -n "$options" ] || fault "'$tool --help' prints no long option"
  for option in $options; do
    grep -qF -- "\`$option" docs/tool.md || fault "docs/tool.md does not describe $option"
    grep -qE -- "(^|[^a-z0-9-])$option([^a-z0-9-]|$)" <<<"$man" || fault "docs/brenvik.1 does not describe $option"
  done
}

case ${1:-} in
  links) check_links ;;
  options)
    [ $# -eq 2 ] || { echo "usage: scripts/check-docs.sh options BRENVIK" >&2; exit 2; }
    check_options "$2"
    ;;
  *) sed -n '2,10s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
esac
((faults == 0))
