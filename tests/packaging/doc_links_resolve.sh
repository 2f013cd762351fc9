#!/usr/bin/env bash
# Every relative link of the README and the manual (docs/*.md), and of the
# documents these link in turn, leads to a file the package ships, and to a
# heading of it when the link names one:
#
#   doc_links_resolve.sh SOURCE
#
# A link fails when it leads out of SOURCE, to nothing, to a folder, or to
# a file that is not a document or a picture (the package ships only those:
# packaging/CMakeLists.txt), and when its #fragment is no heading (nor
# <a id=...>) of the page it leads to. The links are packaging/doc_links.sh's,
# the list the package is built from. Each failure is one line, FILE:LINE.
set -uo pipefail
source=$(cd "${1:?usage: doc_links_resolve.sh SOURCE}" && pwd)
doc_links=${DOC_LINKS:-$(dirname "$0")/../../packaging/doc_links.sh}
doc_links=$(cd "$(dirname "$doc_links")" && pwd)/$(basename "$doc_links")
cd "$source" || exit 2

# The anchors of a page as a Markdown renderer makes them from its headings:
# lower case, every character but letters, digits, blanks, "-" and "_"
# dropped, each blank a "-", and a repeated one numbered (-1, -2, ...).
anchors() {
  awk '
    /^ ? ? ?(```|~~~)/ { fenced = !fenced; next }
    fenced { next }
    /^ ? ? ?#+[ \t]/ {
      text = $0
      sub(/^ *#+[ \t]+/, "", text); sub(/[ \t]+#*[ \t]*$/, "", text)
      text = tolower(text)
      gsub(/[^a-z0-9 _-]/, "", text)
      gsub(/ /, "-", text)
      n = seen[text]++
      print (n ? text "-" n : text)
    }
    {
      rest = $0
      while (match(rest, /<a (id|name)="[^"]+"/)) {
        anchor = substr(rest, RSTART, RLENGTH)
        sub(/^<a (id|name)="/, "", anchor); sub(/"$/, "", anchor)
        print anchor
        rest = substr(rest, RSTART + RLENGTH)
      }
    }' "$1"
}

queue=(README.md)
for page in docs/*.md; do [ -f "$page" ] && queue+=("$page"); done
declare -A done=()
failures=0 links=0
while [ ${#queue[@]} -gt 0 ]; do
  page=${queue[0]}
  queue=("${queue[@]:1}")
  [ -z "${done[$page]:-}" ] || continue
  done[$page]=1
  [ -f "$page" ] || continue
  # The fields apart by a unit separator: read would run empty tab-separated
  # fields (a link to a place in the same page has no target) together.
  while IFS=$'\037' read -r _ line target fragment; do
    links=$((links + 1))
    if [ -z "$target" ]; then
      linked=$page
    else
      linked=$(realpath -m --relative-to="$source" "$(dirname "$page")/$target")
    fi
    where="$page:$line: the link ${target}${fragment:+#$fragment}"
    if [[ $linked == ../* || $linked == .. ]]; then
      echo "$where leads out of the source tree"; failures=$((failures + 1)); continue
    elif [ -d "$linked" ]; then
      echo "$where leads to a folder, which the package does not ship as such"; failures=$((failures + 1)); continue
    elif [ ! -f "$linked" ]; then
      echo "$where leads to no file"; failures=$((failures + 1)); continue
    elif ! [[ $linked =~ \.(md|txt|png|jpg|jpeg|gif|svg)$ ]]; then
      echo "$where leads to $linked, which is not a document or a picture: the package does not ship it"
      failures=$((failures + 1)); continue
    fi
    if [ -n "$fragment" ]; then
      if [[ $linked != *.md ]]; then
        echo "$where names a place in $linked, which is no page"; failures=$((failures + 1))
      elif ! anchors "$linked" | grep -qxF -- "$fragment"; then
        echo "$where names #$fragment, which is no heading of $linked"; failures=$((failures + 1))
      fi
    fi
    [[ $linked == *.md ]] && queue+=("$linked")
  done < <("$doc_links" --fragments "$page" | tr '\t' '\037')
done
if [ $failures -gt 0 ]; then
  echo "$failures of $links links do not resolve"
  exit 1
fi
echo "all $links links of ${#done[@]} documents resolve"
