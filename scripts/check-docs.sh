#!/usr/bin/env bash
# Checks the documentation against the tree and the tool (run by CTest as
# docs.links and docs.options):
#
#   scripts/check-docs.sh links            every relative link of the Markdown
#                                          files resolves, anchors included
#   scripts/check-docs.sh options BRENVIK  docs/tool.md's Options table and
#                                          the man page's OPTIONS list the
#                                          options BRENVIK --help prints, no
#                                          more, with their letters and values;
#                                          the Debian package's description
#                                          names the formats it writes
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

# Each option as "-m --method LIST", "--sample": its letter, its name and
# its value's name, one a line, sorted.
help_options() {  # the --help text
  sed -nE 's/^  (-[a-zA-Z]), (--[a-z][a-z0-9-]*)( [A-Z]+)?( .*)?$/\1 \2\3/p;
           s/^      (--[a-z][a-z0-9-]*)( [A-Z]+)?( .*)?$/\1\2/p' <<<"$1" | sort
}
# The first cell of each row of docs/tool.md's Options table.
tool_md_options() {
  awk '/^## Options/ { on = 1; next } /^## / { on = 0 } on && /^\| `-/' docs/tool.md |
    sed -E 's/^\| ([^|]*) \|.*/\1/; s/[`,]//g' | grep -vx -- '--' | sort
}
# The .TP items of the man page's OPTIONS section.
man_options() {
  sed 's/\\-/-/g' docs/brenvik.1 |
    awk '/^\.SH OPTIONS/ { on = 1; next } /^\.SH/ { on = 0 } on && prev == ".TP" { print } { prev = $0 }' |
    sed -E 's/^\.BR? //; s/\\fI([A-Z]+)\\fR/\1/; s/"[ ,]*"/ /g; s/  +/ /g; s/ +$//' |
    grep -vx -- '--' | sort
}

check_options() {  # the tool
  local tool=$1 help listed
  help=$("$tool" --help)
  listed=$(help_options "$help")
  [ -n "$listed" ] || fault "'$tool --help' prints no option"
  # Both documents list exactly the options --help prints, with their
  # letters and values: a new option, or one gone, shows here.
  diff <(echo "$listed") <(tool_md_options) >/dev/null ||
    fault "docs/tool.md's Options table and --help differ:
$(diff <(echo "$listed") <(tool_md_options) | grep '^[<>]')"
  diff <(echo "$listed") <(man_options) >/dev/null ||
    fault "docs/brenvik.1's OPTIONS and --help differ:
$(diff <(echo "$listed") <(man_options) | grep '^[<>]')"
  # The Debian package's description names every format the tool writes.
  local formats format description
  formats=$(sed -nE 's/.*format of the results: (.*)$/\1/p' <<<"$help" | tr -d ',')
  description=$(sed -n '/^Description:/,/^EOF/p' scripts/package.sh)
  for format in $formats; do
    grep -qiw -- "$format" <<<"$description" ||
      fault "scripts/package.sh's description does not name $format"
  done
}

case ${1:-} in
  links) check_links ;;
  options)
    [ $# -eq 2 ] || { echo "usage: scripts/check-docs.sh options BRENVIK" >&2; exit 2; }
    check_options "$2"
    ;;
  *) sed -n '2,13s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
esac
((faults == 0))
