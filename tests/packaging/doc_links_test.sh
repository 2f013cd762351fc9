#!/usr/bin/env bash
# packaging/doc_links.sh, which decides which documents the package ships
# and which links the package check follows, against a table of Markdown
# and the links in it. A link it missed would ship a README whose picture
# is not there; a link it made up out of code would fail the package.
#
#   doc_links_test.sh SOURCE
set -uo pipefail
doc_links=$(cd "${1:?usage: doc_links_test.sh SOURCE}" && pwd)/packaging/doc_links.sh

# Markdown (printf %b: \n is a new line), and the targets found, one per
# "|", each as LINE:TARGET.
cases=(
  'See [the manual](docs/using.md).'                                     '1:docs/using.md'
  '![The live page](docs/screenshots/live-day.png "By day")'            '1:docs/screenshots/live-day.png'
  '[a](a.md) and [b](../b.md), then\n[c](sub/c.png)'                    '1:a.md|1:../b.md|2:sub/c.png'
  '[Installing](docs/install.md#the-port) [q](x.md?raw=1)'              '1:docs/install.md|1:x.md'
  '[up](#installing) [web](https://example.org/a.md) [m](mailto:a@b.c)' ''
  '[the options](/etc/default/domectl-serve)'                           ''
  '[spaced](<docs/a b.md>)'                                             '1:docs/a b.md'
  '[manual]: docs/manual.md "The manual"\n  [x]: <x.md>'                '1:docs/manual.md|2:x.md'
  '<img src="docs/shot.png" width="400"> <a href="docs/x.md">x</a>'      '1:docs/shot.png|1:docs/x.md'
  '```cpp\nauto f = [](int) {};\n[no](fenced.md)\n```\n[yes](after.md)' '5:after.md'
  '~~~\n[no](tilde.md)\n```\n~~~\n[yes](y.md)'                          '5:y.md'
  'Text.\n\n    auto f = [](int) {};\n    v[i](j.md);\n\n[yes](y.md)'   '6:y.md'
  '- an item\n\n    [in the item](item.md)'                             '3:item.md'
  'Use `[no](span.md)` or ``[no](two.md) ` `` but [yes](y.md)'          '1:y.md'
  '| a | [b](table.md) |'                                               '1:table.md'
)

work=$(mktemp -d "${TMPDIR:-/tmp}/rotunda-links.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  printf '%b\n' "${cases[i]}" >"$work/page.md"
  expected=${cases[i + 1]}
  found=$("$doc_links" "$work/page.md" | awk -F'\t' -v page="$work/page.md" \
            '$1 != page {print "wrong file " $1} {printf "%s%s:%s", n++ ? "|" : "", $2, $3}')
  if [ "$found" = "$expected" ]; then
    echo "ok:   ${cases[i]}"
  else
    echo "FAIL: ${cases[i]}"
    echo "      expected '$expected'"
    echo "      found    '$found'"
    failures=$((failures + 1))
  fi
done
# Two files at once, each with its own line numbers.
printf 'x\n[a](a.md)\n' >"$work/one.md"
printf '[b](b.md)\n' >"$work/two.md"
found=$("$doc_links" "$work/one.md" "$work/two.md" | tr '\t\n' ' ;')
expected="$work/one.md 2 a.md;$work/two.md 1 b.md;"
[ "$found" = "$expected" ] && echo "ok:   two files" ||
  { echo "FAIL: two files: expected '$expected', found '$found'"; failures=$((failures + 1)); }
# With --fragments: the fragment as a fourth field, links within the page too.
printf '[a](a.md#part) [b](b.md) [here](#top) [q](c.md?x=1#sec)\n' >"$work/frag.md"
found=$("$doc_links" --fragments "$work/frag.md" | cut -f2- | tr '\t\n' ' ;')
expected="1 a.md part;1 b.md ;1  top;1 c.md sec;"
[ "$found" = "$expected" ] && echo "ok:   fragments" ||
  { echo "FAIL: fragments: expected '$expected', found '$found'"; failures=$((failures + 1)); }

# doc_links_resolve.sh on a small tree: each bad link is told once, on its
# line, and the good ones (a heading's anchor, a repeated heading's, an
# <a id>, a picture, a page linked from a linked page) pass.
resolve=$(dirname "$doc_links")/../tests/packaging/doc_links_resolve.sh
tree=$work/tree
mkdir -p "$tree/docs/pictures" "$tree/src" "$tree/sub"
printf 'x' >"$tree/docs/pictures/p.png"
printf 'int main() {}\n' >"$tree/src/main.cpp"
printf '# Sub\n[back](../docs/a.md#one-two) [gone](../docs/a.md#three)\n' >"$tree/sub/README.md"
cat >"$tree/README.md" <<'EOF2'
# Top

See [a](docs/a.md#one-two), [again](docs/a.md#one-two-1), [id](docs/a.md#kept),
[here](#top), [nowhere](#bottom), [sub](sub/README.md).
![p](docs/pictures/p.png) [dead](docs/gone.md) [folder](docs/pictures)
[code](src/main.cpp) [out](../elsewhere.md)
EOF2
cat >"$tree/docs/a.md" <<'EOF2'
# A page

## One, two

## One: two

<a id="kept"></a>
[bad](#not-here) [pic](pictures/p.png#x)
EOF2
expected_lines=(
  "README.md:4: the link #bottom names #bottom, which is no heading of README.md"
  "README.md:5: the link docs/gone.md leads to no file"
  "README.md:5: the link docs/pictures leads to a folder, which the package does not ship as such"
  "README.md:6: the link src/main.cpp leads to src/main.cpp, which is not a document or a picture: the package does not ship it"
  "README.md:6: the link ../elsewhere.md leads out of the source tree"
  "docs/a.md:8: the link #not-here names #not-here, which is no heading of docs/a.md"
  "docs/a.md:8: the link pictures/p.png#x names a place in docs/pictures/p.png, which is no page"
  "sub/README.md:2: the link ../docs/a.md#three names #three, which is no heading of docs/a.md"
  "8 of 15 links do not resolve"
)
found=$("$resolve" "$tree"); status=$?
expected=$(printf '%s\n' "${expected_lines[@]}")
if [ $status -eq 1 ] && [ "$(sort <<<"$found")" = "$(sort <<<"$expected")" ]; then
  echo "ok:   doc_links_resolve.sh on a tree with bad links"
else
  echo "FAIL: doc_links_resolve.sh (exit $status):"
  diff <(sort <<<"$expected") <(sort <<<"$found") | sed 's/^/      /'
  failures=$((failures + 1))
fi
[ $failures -eq 0 ] || exit 1
