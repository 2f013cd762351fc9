#!/usr/bin/env bash
# The relative links of Markdown documents, one line per link:
#
#   FILE<TAB>LINE<TAB>TARGET
#
# TARGET is the link's destination as written, without its #fragment or
# ?query. Inline links and pictures ([text](target), ![alt](target "title")),
# reference definitions ([name]: target) and the src= and href= of inline
# HTML count. Links with a scheme (https:, mailto:), to a place in the same
# page (#...) and absolute paths are left out, and so is code: fenced
# blocks, indented blocks outside lists, and `code spans`.
#
#   packaging/doc_links.sh README.md docs/*.md
#
# With --fragments each line has a fourth field, the #fragment without its
# "#" (empty when there is none), and links to a place in the same page
# count too (their TARGET is empty):
#
#   FILE<TAB>LINE<TAB>TARGET<TAB>FRAGMENT
#
# The build installs the documents the README links (packaging/CMakeLists.txt)
# and tests/packaging/check_package.sh checks that each link resolves in the
# package, both with this list.
set -euo pipefail
fragments=0
if [ "${1:-}" = --fragments ]; then fragments=1; shift; fi
[ $# -gt 0 ] || { echo "usage: doc_links.sh [--fragments] FILE.md..." >&2; exit 2; }
exec awk -v fragments=$fragments '
function emit(target) {
  sub(/^[ \t]+/, "", target)
  if (target ~ /^</) {                       # <a path with spaces>
    sub(/^</, "", target); sub(/>.*$/, "", target)
  } else {
    sub(/[ \t].*$/, "", target)                # drops a "title"
  }
  fragment = ""
  hash = index(target, "#")                  # index(), not match(): the
  if (hash) {                                # callers loop on RSTART
    fragment = substr(target, hash + 1)
    target = substr(target, 1, hash - 1)
  }
  sub(/\?.*$/, "", target)
  sub(/\?.*$/, "", fragment)
  if (target ~ /^[A-Za-z][A-Za-z0-9+.-]*:/ || target ~ /^\//) return
  if (fragments) {
    if (target == "" && fragment == "") return
    printf "%s\t%d\t%s\t%s\n", FILENAME, FNR, target, fragment
  } else {
    if (target == "") return
    printf "%s\t%d\t%s\n", FILENAME, FNR, target
  }
}
FNR == 1 { fence = ""; blank = 1; code = 0; list = 0 }
{
  line = $0
  # Fenced blocks: from ``` or ~~~ to the next fence of the same kind.
  if (fence != "") {
    if (line ~ ("^ ? ? ?" fence)) fence = ""
    next
  }
  if (line ~ /^ ? ? ?```/) { fence = "```"; blank = 0; next }
  if (line ~ /^ ? ? ?~~~/) { fence = "~~~"; blank = 0; next }
  if (line ~ /^[ \t]*$/) { blank = 1; next }
  # A list item, and what is indented under it, is text; indented lines
  # after a blank line elsewhere are a code block.
  if (line ~ /^ ? ? ?([-*+]|[0-9]+[.)])([ \t]|$)/) list = 1
  else if (line !~ /^[ \t]/) list = 0
  indented = (line ~ /^(    |\t)/)
  if (indented && !list && (blank || code)) { code = 1; blank = 0; next }
  code = 0; blank = 0
  gsub(/``([^`]|`[^`])*``/, "", line)
  gsub(/`[^`]*`/, "", line)
  if (line ~ /^ ? ? ?\[[^]]+\]:/) {          # [name]: target "title"
    rest = line; sub(/^ ? ? ?\[[^]]+\]:/, "", rest); emit(rest); next
  }
  rest = line
  while (match(rest, /\]\([^)]*\)/)) {
    emit(substr(rest, RSTART + 2, RLENGTH - 3))
    rest = substr(rest, RSTART + RLENGTH)
  }
  rest = line
  while (match(rest, /(src|href)="[^"]*"/)) {
    target = substr(rest, RSTART, RLENGTH)
    sub(/^[a-z]*="/, "", target); sub(/"$/, "", target)
    emit(target)
    rest = substr(rest, RSTART + RLENGTH)
  }
}' "$@"
